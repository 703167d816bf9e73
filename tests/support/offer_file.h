// Offer files of the EC2 price list, in the published layout: formatVersion,
// disclaimer, offerCode, version, publicationDate; "products" by SKU with
// "sku", "productFamily" and "attributes"; "terms" by term type (OnDemand,
// Reserved), SKU and offer term code, each term with "priceDimensions" by
// rate code, each with "unit" and "pricePerUnit" {"USD": decimal text}.
//
// OfferFile writes the products a test lists; GenerateOfferFile writes a
// large one of realistic proportions for benchmarks. Pure functions; no
// test framework, so benchmarks use them too.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace halcyra::testing {

struct OfferProduct {
  std::string sku;
  std::string instanceType;
  std::string location = "US East (N. Virginia)";
  std::string operatingSystem = "Linux";
  std::string tenancy = "Shared";
  std::string preInstalledSw = "NA";
  std::string capacitystatus = "Used";
  std::string vcpu = "\"2\"";            // JSON text: "\"2\"", "2", or empty for none
  std::string memory = "\"8 GiB\"";      // JSON text, or empty for none
  std::vector<std::string> onDemandUSD;  // one on-demand term per price, in order
  std::string reservedUSD = "0.0600000000";
};

// The whole file; `terms_first` writes "terms" before "products".
std::string OfferFile(const std::vector<OfferProduct>& products, bool terms_first = false);

struct GeneratedOffer {
  std::string text;
  size_t products = 0;
  size_t matching = 0;  // Linux, Shared, NA, Used in `location`
};

// At least `min_bytes` of offer file for `location`: instance types times
// four operating systems, two tenancies, three pre-installed software
// choices and three capacity statuses (1 product in 72 matches), each with
// one on-demand term and four reserved terms.
GeneratedOffer GenerateOfferFile(size_t min_bytes, const std::string& location);

}  // namespace halcyra::testing
