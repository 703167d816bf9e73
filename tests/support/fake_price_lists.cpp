/*
 * Serves canned AWS offer files and Azure retail prices to tests over loopback HTTP. Tests store
 * answers under a mutex, and each Serve looks up its answer by what the request names (a region in
 * the path, or a size and region in the filter), copies it and replies after unlocking. The AWS
 * side can also park requests on a condition variable until they are released.
 */
#include "support/fake_price_lists.h"

#include <boost/json/parse.hpp>
#include <fmt/format.h>

namespace halcyra::testing {
namespace {

constexpr std::string_view kOfferPrefix = "/offers/v1.0/aws/AmazonEC2/current/";
constexpr std::string_view kOfferSuffix = "/index.json";

// Takes the part between prefix and suffix: ".../current/us-east-1/index.json" gives "us-east-1".
// Other paths give "", which finds an answer only if one was set for the empty region.
std::string RegionOf(const std::string& path) {
  if (!path.starts_with(kOfferPrefix) || !path.ends_with(kOfferSuffix)) return "";
  return path.substr(kOfferPrefix.size(), path.size() - kOfferPrefix.size() - kOfferSuffix.size());
}

}  // namespace

FakeAwsPriceList::FakeAwsPriceList()
    : server_(std::make_unique<MiniHttpServer>([this](const MiniRequest& req, MiniResponse& resp) { Serve(req, resp); })) {}

FakeAwsPriceList::~FakeAwsPriceList() {
  // Must come before Stop(): a handler parked in Serve needs the notification to wake, since the
  // server's stopping flag by itself signals nobody.
  Release();
  server_->Stop();
}

void FakeAwsPriceList::SetOffer(const std::string& region, std::string body, std::optional<size_t> cut_at) {
  std::lock_guard lock(mu_);
  answers_[region] = Answer{200, std::move(body), cut_at};
}

void FakeAwsPriceList::SetStatus(const std::string& region, int status) {
  std::lock_guard lock(mu_);
  answers_[region] = Answer{status, fmt::format(R"(<Error><Code>{}</Code></Error>)", status), std::nullopt};
}

void FakeAwsPriceList::Hold() {
  std::lock_guard lock(mu_);
  held_ = true;
}

void FakeAwsPriceList::Release() {
  {
    std::lock_guard lock(mu_);
    held_ = false;
  }
  // Notified after unlocking, so woken handlers can take the mutex at once; all are woken because
  // several requests may be held.
  released_.notify_all();
}

size_t FakeAwsPriceList::RequestsFor(const std::string& region) const {
  size_t n = 0;
  for (const auto& r : server_->requests()) n += RegionOf(r.path) == region;
  return n;
}

void FakeAwsPriceList::Serve(const MiniRequest& req, MiniResponse& resp) {
  Answer answer{404, R"(<Error><Code>NoSuchKey</Code></Error>)", std::nullopt};
  {
    std::unique_lock lock(mu_);
    // The hold comes before the lookup, so an offer or status set while a request waits is the one
    // it gets.
    released_.wait(lock, [&] { return !held_ || server_->stopping(); });
    if (auto it = answers_.find(RegionOf(req.path)); it != answers_.end()) answer = it->second;
  }
  if (answer.status != 200) {
    resp.Reply(answer.status, answer.body, "application/xml");
    return;
  }
  if (answer.cut_at) {
    // With a 1000-byte body and cut_at 400, the client is promised 1000 bytes, gets 400 and then
    // sees the connection close. Raw writes are used so the announced length can differ from what
    // is sent. A cut_at beyond the body sends all of it.
    std::string head = fmt::format("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: {}\r\n\r\n",
                                   answer.body.size());
    resp.WriteRaw(head);
    resp.WriteRaw(std::string_view(answer.body).substr(0, *answer.cut_at));
    resp.Close();
    return;
  }
  resp.Begin(200, "application/json");
  constexpr size_t kChunk = 64 * 1024;
  // A 150000-byte body goes out as 65536, 65536 and 18928 bytes. A failed write ends the answer
  // without End().
  for (size_t at = 0; at < answer.body.size(); at += kChunk) {
    if (!resp.Chunk(std::string_view(answer.body).substr(at, kChunk))) return;
  }
  resp.End();
}

FakeAzureRetailPrices::FakeAzureRetailPrices()
    : server_(std::make_unique<MiniHttpServer>([this](const MiniRequest& req, MiniResponse& resp) { Serve(req, resp); })) {}

FakeAzureRetailPrices::~FakeAzureRetailPrices() { server_->Stop(); }

void FakeAzureRetailPrices::SetItems(const std::string& sku, const std::string& region, std::string items_json) {
  std::lock_guard lock(mu_);
  items_[{sku, region}] = std::move(items_json);
}

void FakeAzureRetailPrices::SetStatus(int status) {
  std::lock_guard lock(mu_);
  status_ = status;
}

// Copies from the opening quote to the next single one, so "armSkuName eq 'a''b'" yields "a'b". A
// missing closing quote takes the rest of the filter.
std::string FakeAzureRetailPrices::FilterValue(const std::string& filter, const std::string& field) {
  std::string marker = field + " eq '";
  size_t at = filter.find(marker);
  if (at == std::string::npos) return "";
  std::string value;
  for (size_t i = at + marker.size(); i < filter.size(); ++i) {
    if (filter[i] == '\'') {
      if (i + 1 < filter.size() && filter[i + 1] == '\'') {
        value += '\'';
        ++i;
        continue;
      }
      break;
    }
    value += filter[i];
  }
  return value;
}

void FakeAzureRetailPrices::Serve(const MiniRequest& req, MiniResponse& resp) {
  if (req.path != "/api/retail/prices") {
    resp.Reply(404, R"({"Error":{"Code":"NotFound"}})");
    return;
  }
  std::string filter = req.Query("$filter");
  std::string items = "[]";
  int status = 0;
  {
    std::lock_guard lock(mu_);
    status = status_;
    auto it = items_.find({FilterValue(filter, "armSkuName"), FilterValue(filter, "armRegionName")});
    if (it != items_.end()) items = it->second;
  }
  // Checked after the path, so a forced status does not replace the 404 for other paths.
  if (status != 0) {
    resp.Reply(status, R"({"Error":{"Code":"BadRequest","Message":"Invalid OData parameters supplied"}})");
    return;
  }
  boost::system::error_code ec;
  auto parsed = boost::json::parse(items, ec);
  // Parsed only to count the elements; the stored text is sent as it was set, and text that is not
  // a JSON array counts as 0.
  size_t count = !ec && parsed.is_array() ? parsed.get_array().size() : 0;
  resp.Reply(200, fmt::format(R"({{"BillingCurrency":"USD","CustomerEntityId":"Default","CustomerEntityType":"Retail",)"
                              R"("Items":{},"NextPageLink":null,"Count":{}}})",
                              items, count));
}

}  // namespace halcyra::testing
