// Loopback stand-ins for the two public price lists, over plain HTTP on
// 127.0.0.1 (port 0). Every request is recorded.
//
// FakeAwsPriceList serves GET /offers/v1.0/aws/AmazonEC2/current/REGION/
// index.json: an offer file set per region (sent in chunks), a status, or a
// body cut off part-way. Hold() keeps answers waiting until Release(), so
// tests can count the requests made while a download runs.
//
// FakeAzureRetailPrices serves GET /api/retail/prices: it reads the size and
// region out of the OData "$filter" (undoing doubled quotes) and answers
// the items set for them in the documented envelope (BillingCurrency,
// CustomerEntityId, CustomerEntityType, Items, NextPageLink, Count).
//
// Thread-safe; the destructor stops the server.
#pragma once

#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "support/mini_http_server.h"

namespace halcyra::testing {

class FakeAwsPriceList {
 public:
  FakeAwsPriceList();
  ~FakeAwsPriceList();

  std::string url() const { return server_->url(); }

  // REGION answers 200 with `body`; `cut_at` bytes of it are sent before the
  // connection closes (with the whole length announced) when given.
  void SetOffer(const std::string& region, std::string body, std::optional<size_t> cut_at = std::nullopt);
  // REGION answers `status` (other regions: 404 unless set).
  void SetStatus(const std::string& region, int status);
  // Answers wait until Release().
  void Hold();
  void Release();

  std::vector<MiniRequest> requests() const { return server_->requests(); }
  // Requests for REGION's offer file.
  size_t RequestsFor(const std::string& region) const;

 private:
  struct Answer {
    int status = 200;
    std::string body;
    std::optional<size_t> cut_at;
  };
  void Serve(const MiniRequest& req, MiniResponse& resp);

  mutable std::mutex mu_;
  std::condition_variable released_;
  bool held_ = false;
  std::map<std::string, Answer> answers_;
  std::unique_ptr<MiniHttpServer> server_;
};

class FakeAzureRetailPrices {
 public:
  FakeAzureRetailPrices();
  ~FakeAzureRetailPrices();

  std::string url() const { return server_->url(); }

  // The "Items" (a JSON array text) for `sku` in `region`; any other pair
  // gets an empty list.
  void SetItems(const std::string& sku, const std::string& region, std::string items_json);
  // Every request answers `status` from now on (0: back to the items).
  void SetStatus(int status);

  std::vector<MiniRequest> requests() const { return server_->requests(); }

  // The value of `field eq '...'` in an OData filter, quotes undone; empty
  // when absent.
  static std::string FilterValue(const std::string& filter, const std::string& field);

 private:
  void Serve(const MiniRequest& req, MiniResponse& resp);

  mutable std::mutex mu_;
  int status_ = 0;
  std::map<std::pair<std::string, std::string>, std::string> items_;
  std::unique_ptr<MiniHttpServer> server_;
};

}  // namespace halcyra::testing
