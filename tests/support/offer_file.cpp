/*
 * Writes AWS EC2 price-list JSON by appending text, with braces and commas placed by hand. The
 * Append functions add their piece to the string they are given without a trailing comma, so the
 * caller separates the pieces. OfferFile assembles given products, while GenerateOfferFile invents
 * products until the text is large enough and counts them. The sku ties a product to its terms.
 * Values go in without escaping, so the fields must already be fit for JSON.
 */
#include "support/offer_file.h"

#include <fmt/format.h>

namespace halcyra::testing {
namespace {

constexpr const char* kOnDemandCode = "JRTCKXETXF";
constexpr const char* kRateCode = "6YS6EN2CT7";

void AppendProduct(std::string& out, const OfferProduct& p) {
  fmt::format_to(std::back_inserter(out),
                 R"("{0}":{{"sku":"{0}","productFamily":"Compute Instance","attributes":{{)"
                 R"("servicecode":"AmazonEC2","location":"{1}","locationType":"AWS Region","instanceType":"{2}",)"
                 R"("currentGeneration":"Yes","instanceFamily":"General purpose",)",
                 p.sku, p.location, p.instanceType);
  // vcpu and memory go in raw, so the caller supplies any quotes: a quoted "4" gives a JSON
  // string, a bare 4 a number. Empty leaves the attribute out.
  if (!p.vcpu.empty()) fmt::format_to(std::back_inserter(out), R"("vcpu":{},)", p.vcpu);
  out += R"("physicalProcessor":"Intel Xeon Platinum 8175","clockSpeed":"3.1 GHz",)";
  if (!p.memory.empty()) fmt::format_to(std::back_inserter(out), R"("memory":{},)", p.memory);
  fmt::format_to(std::back_inserter(out),
                 R"("storage":"EBS only","networkPerformance":"Up to 10 Gigabit","processorArchitecture":"64-bit",)"
                 R"("tenancy":"{0}","operatingSystem":"{1}","licenseModel":"No License required",)"
                 R"("usagetype":"BoxUsage:{2}","operation":"RunInstances","capacitystatus":"{3}",)"
                 R"("preInstalledSw":"{4}","regionCode":"us-east-1","servicename":"Amazon Elastic Compute Cloud"}}}})",
                 p.tenancy, p.operatingSystem, p.instanceType, p.capacitystatus, p.preInstalledSw);
}

void AppendDimension(std::string& out, const std::string& code, const std::string& unit, const std::string& usd,
                     const std::string& description) {
  fmt::format_to(std::back_inserter(out),
                 R"("{0}":{{"rateCode":"{0}","description":"{1}","beginRange":"0","endRange":"Inf",)"
                 R"("unit":"{2}","pricePerUnit":{{"USD":"{3}"}},"appliesTo":[]}})",
                 code, description, unit, usd);
}

// Writes one term for each price. A sku S with two prices gets the keys S.JRTCKXETXF and
// S.JRTCKXETXF1; the index suffix keeps them distinct.
void AppendOnDemand(std::string& out, const OfferProduct& p) {
  fmt::format_to(std::back_inserter(out), R"("{}":{{)", p.sku);
  for (size_t i = 0; i < p.onDemandUSD.size(); ++i) {
    if (i) out += ",";
    std::string code = i == 0 ? kOnDemandCode : fmt::format("{}{}", kOnDemandCode, i);
    std::string term = fmt::format("{}.{}", p.sku, code);
    fmt::format_to(std::back_inserter(out),
                   R"("{0}":{{"offerTermCode":"{1}","sku":"{2}","effectiveDate":"2026-12-01T00:00:00Z",)"
                   R"("priceDimensions":{{)",
                   term, code, p.sku);
    AppendDimension(out, term + "." + kRateCode, "Hrs", p.onDemandUSD[i],
                    fmt::format("${} per On Demand {} {} Instance Hour", p.onDemandUSD[i], p.operatingSystem,
                                p.instanceType));
    // Closes priceDimensions and the term. This text does not pass through fmt, so its braces are
    // single.
    out += R"(},"termAttributes":{}})";
  }
  out += "}";
}

// Keep terms at 4 or below: the codes repeat after that and would give duplicate keys. Terms 0 and
// 1 run one year, 2 and 3 three years. Each holds two dimensions, told apart by unit: a fixed
// Quantity and the hourly Hrs rate.
void AppendReserved(std::string& out, const OfferProduct& p, int terms) {
  static const char* kCodes[] = {"4NA7Y494T4", "6QCMYABX3D", "HU7G6KETJZ", "38NPMPTW36"};
  static const char* kOptions[] = {"No Upfront", "All Upfront", "Partial Upfront", "Partial Upfront"};
  fmt::format_to(std::back_inserter(out), R"("{}":{{)", p.sku);
  for (int i = 0; i < terms; ++i) {
    if (i) out += ",";
    std::string term = fmt::format("{}.{}", p.sku, kCodes[i % 4]);
    fmt::format_to(std::back_inserter(out),
                   R"("{0}":{{"offerTermCode":"{1}","sku":"{2}","effectiveDate":"2026-12-01T00:00:00Z",)"
                   R"("priceDimensions":{{)",
                   term, kCodes[i % 4], p.sku);
    AppendDimension(out, term + ".2TG2D8R56U", "Quantity", "512", "Upfront Fee");
    out += ",";
    AppendDimension(out, term + "." + kRateCode, "Hrs", p.reservedUSD,
                    fmt::format("{} {} reserved instance applied", p.operatingSystem, p.instanceType));
    fmt::format_to(std::back_inserter(out),
                   R"(}},"termAttributes":{{"LeaseContractLength":"{}","OfferingClass":"standard",)"
                   R"("PurchaseOption":"{}"}}}})",
                   i < 2 ? "1yr" : "3yr", kOptions[i % 4]);
  }
  out += "}";
}

// Opens the root object and ends in a comma, so a member must follow and the caller must close the
// brace.
std::string Header() {
  return R"({"formatVersion":"v1.0","disclaimer":"This pricing list is for informational purposes only.",)"
         R"("offerCode":"AmazonEC2","version":"20261201000000","publicationDate":"2026-12-01T00:00:00Z",)";
}

void AppendProducts(std::string& out, const std::vector<OfferProduct>& products) {
  out += R"("products":{)";
  for (size_t i = 0; i < products.size(); ++i) {
    if (i) out += ",";
    AppendProduct(out, products[i]);
  }
  out += "}";
}

void AppendTerms(std::string& out, const std::vector<OfferProduct>& products, int reserved_terms) {
  out += R"("terms":{"OnDemand":{)";
  bool first = true;
  for (const auto& p : products) {
    // A product without prices is left out of OnDemand, so the index cannot decide the comma: if
    // the first product is skipped, the second must not start with one. Reserved below lists all
    // products and can use the index.
    if (p.onDemandUSD.empty()) continue;
    if (!first) out += ",";
    first = false;
    AppendOnDemand(out, p);
  }
  out += R"(},"Reserved":{)";
  for (size_t i = 0; i < products.size(); ++i) {
    if (i) out += ",";
    AppendReserved(out, products[i], reserved_terms);
  }
  out += "}}";
}

}  // namespace

// With terms_first, a reader that streams meets a sku's prices before its attributes. Products get
// one reserved term here.
std::string OfferFile(const std::vector<OfferProduct>& products, bool terms_first) {
  std::string out = Header();
  if (terms_first) {
    AppendTerms(out, products, 1);
    out += ",";
    AppendProducts(out, products);
  } else {
    AppendProducts(out, products);
    out += ",";
    AppendTerms(out, products, 1);
  }
  out += "}";
  return out;
}

GeneratedOffer GenerateOfferFile(size_t min_bytes, const std::string& location) {
  static const char* kFamilies[] = {"m5", "m6i", "c5", "c6i", "r5", "r6i", "t3", "m7g", "c7g", "r7g", "x2idn", "i4i"};
  static const char* kSizes[] = {"large", "xlarge", "2xlarge", "4xlarge", "8xlarge", "12xlarge", "16xlarge",
                                 "24xlarge"};
  static const char* kSystems[] = {"Linux", "Windows", "RHEL", "SUSE"};
  static const char* kTenancies[] = {"Shared", "Dedicated"};
  static const char* kSoftware[] = {"NA", "SQL Web", "SQL Std"};
  static const char* kCapacity[] = {"Used", "UnusedCapacityReservation", "AllocatedCapacityReservation"};
  GeneratedOffer out;
  // Products in full, then their terms; grown by instance types (a generation
  // number makes more type names) until the text is large enough.
  std::string products = R"("products":{)";
  std::string on_demand = R"("terms":{"OnDemand":{)";
  std::string reserved = R"("Reserved":{)";
  size_t sku_number = 0;
  // The size is checked only between generations, and one generation adds 12 * 8 * 4 * 2 * 3 * 3 =
  // 6912 products, so the text can go well past min_bytes. A min_bytes of 0 gives no products.
  for (int generation = 0; products.size() + on_demand.size() + reserved.size() < min_bytes; ++generation) {
    for (size_t f = 0; f < std::size(kFamilies); ++f) {
      for (size_t s = 0; s < std::size(kSizes); ++s) {
        // Doubles with the size: 2 for large, 256 for 24xlarge. Memory per core follows the
        // family's position in the list, not its name; m5.large gets 2 * 4 = 8.
        int cores = 2 << s;
        int memory = cores * (f % 3 == 0 ? 4 : f % 3 == 1 ? 2 : 8);
        // Later generations get new names, m5.large becoming m5g1.large, so types do not repeat.
        std::string type = generation == 0 ? fmt::format("{}.{}", kFamilies[f], kSizes[s])
                                           : fmt::format("{}g{}.{}", kFamilies[f], generation, kSizes[s]);
        for (const char* os : kSystems) {
          for (const char* tenancy : kTenancies) {
            for (const char* sw : kSoftware) {
              for (const char* capacity : kCapacity) {
                OfferProduct p;
                // The multiplier is odd, so the results modulo 2^64 differ for different
                // sku_number values and no sku repeats.
                p.sku = fmt::format("{:016X}", 0x9E3779B97F4A7C15ull * ++sku_number);
                p.instanceType = type;
                p.location = location;
                p.operatingSystem = os;
                p.tenancy = tenancy;
                p.preInstalledSw = sw;
                p.capacitystatus = capacity;
                p.vcpu = fmt::format("\"{}\"", cores);
                // Sets a comma at the thousands: 1024 becomes 1,024 GiB, with the remainder 24
                // padded to 024.
                p.memory = fmt::format("\"{} GiB\"", memory >= 1000 ? fmt::format("{},{:03}", memory / 1000,
                                                                                  memory % 1000)
                                                                    : std::to_string(memory));
                // For m5.large, 0.012 * 2 + 0.004 * 8 = 0.056, written as 0.0560000000.
                p.onDemandUSD = {fmt::format("{:.10f}", 0.012 * cores + 0.004 * memory)};
                // A last character of { means the object is still empty; after an entry it is }.
                if (products.back() != '{') products += ",";
                AppendProduct(products, p);
                if (on_demand.back() != '{') on_demand += ",";
                AppendOnDemand(on_demand, p);
                if (reserved.back() != '{') reserved += ",";
                AppendReserved(reserved, p, 4);
                ++out.products;
                // Adds 1 for a single one of the 72 variants of a type, so 96 per generation.
                out.matching += std::string_view(os) == "Linux" && std::string_view(tenancy) == "Shared" &&
                                std::string_view(sw) == "NA" && std::string_view(capacity) == "Used";
              }
            }
          }
        }
      }
    }
  }
  out.text = Header();
  out.text.reserve(out.text.size() + products.size() + on_demand.size() + reserved.size() + 16);
  out.text += products;
  out.text += "},";
  out.text += on_demand;
  out.text += "},";
  out.text += reserved;
  // Closes Reserved, terms and the root object.
  out.text += "}}}";
  return out;
}

}  // namespace halcyra::testing
