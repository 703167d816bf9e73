// OfferReader: reads an EC2 offer file (the price list of one region) as it
// arrives, chunk by chunk, and keeps only what pricing needs: the products
// of one location that run Linux on shared tenancy with no pre-installed
// software and capacity status "Used", and each SKU's on-demand USD price.
// Neither the text nor a tree of it is ever held; memory grows with the
// matching products and the on-demand SKUs only.
//
// "products" and "terms" may come in either order: while the products are
// not yet read, the price of every on-demand SKU is kept; once they are,
// only the prices of matching SKUs.
//
// One reader reads one file; not thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace halcyra::cost {

// One priced instance type of the offer file.
struct OfferPrice {
  std::string instanceType;
  int64_t cores = 0;
  double memoryGB = 0;
  double price = 0;  // USD per hour
};

class OfferReader {
 public:
  // `location` is the offer file's name of the region ("US East (Ohio)").
  explicit OfferReader(std::string location);
  ~OfferReader();
  OfferReader(const OfferReader&) = delete;
  OfferReader& operator=(const OfferReader&) = delete;

  // Reads the next bytes of the file. Fails with the parser's text when they
  // are not JSON (or the file is not one object); the reader is then done.
  Status Write(std::string_view bytes);
  // The end of the file: fails with "unexpected end of JSON input" when the
  // document is incomplete.
  Status Finish();

  // Bytes given to Write so far.
  size_t bytes() const { return bytes_; }
  // After Finish: whether "products" / "terms" were objects.
  bool has_products() const;
  bool has_terms() const;

  // After Finish: every matching product with cores and a price above 0, in
  // SKU order. A product without an on-demand USD price is left out.
  std::vector<OfferPrice> Prices() const;

 private:
  struct Handler;
  struct Parser;
  std::unique_ptr<Parser> parser_;
  size_t bytes_ = 0;
  std::string failed_;  // set once parsing failed
};

}  // namespace halcyra::cost
