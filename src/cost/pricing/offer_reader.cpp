/*
 * Filters a JSON price list while it streams through an event parser. Write feeds chunks to the
 * parser, whose callbacks in Handler track the nesting depth and the key at each level, and so
 * recognise a value by its path. Products that pass the filter and on-demand prices gather in two
 * maps keyed by SKU, which Prices joins at the end. Call Write for each chunk, then Finish, then
 * the result methods; the first failure is kept and returned by every later Write or Finish.
 */
#include "cost/pricing/offer_reader.h"

#include <map>
#include <unordered_map>

#include <boost/json/basic_parser_impl.hpp>

#include "common/json_writer.h"
#include "cost/pricing/parse.h"

namespace halcyra::cost {
namespace {

// Containers nested deeper than the USD price (depth 8) hold nothing we read.
constexpr size_t kDeepestKey = 8;

// "1,952 GiB" -> 1952; 0 when the rest is no number.
double ParseMemory(std::string_view text) {
  if (text.ends_with(" GiB")) text.remove_suffix(4);
  std::string digits;
  // Commas must go because number parsing stops at the first one: "1,952" would be rejected after
  // the 1.
  for (char c : text) {
    if (c != ',') digits += c;
  }
  double v = 0;
  return ParseDecimalFloat(digits, v) ? v : 0;
}

// An attribute value as it is read: text, or the text of a number.
struct Attribute {
  // Stays false when the product lacks the attribute, which differs from an empty text.
  bool present = false;
  bool is_text = false;
  std::string value;
};

// Scratch space for the product being read; it is reset when the next one opens, so only one is
// held at a time.
struct Product {
  bool attributes_object = false;
  Attribute location, operatingSystem, tenancy, preInstalledSw, capacitystatus, instanceType, vcpu, memory;

  Attribute* Slot(std::string_view name) {
    if (name == "location") return &location;
    if (name == "operatingSystem") return &operatingSystem;
    if (name == "tenancy") return &tenancy;
    if (name == "preInstalledSw") return &preInstalledSw;
    if (name == "capacitystatus") return &capacitystatus;
    if (name == "instanceType") return &instanceType;
    if (name == "vcpu") return &vcpu;
    if (name == "memory") return &memory;
    return nullptr;
  }
};

// A number or null never matches, even when its text form is equal.
bool TextIs(const Attribute& a, std::string_view want) { return a.present && a.is_text && a.value == want; }

}  // namespace

// The parser's callbacks. Depth counts the open containers; keys_[d] is the
// key of the member now being read inside the object at depth d.
struct OfferReader::Handler {
  // The parser requires these four limits; the largest size_t lifts them.
  static constexpr size_t max_object_size = size_t(-1);
  static constexpr size_t max_array_size = size_t(-1);
  static constexpr size_t max_key_size = size_t(-1);
  static constexpr size_t max_string_size = size_t(-1);

  explicit Handler(std::string loc) : location(std::move(loc)) {}

  std::string location;
  size_t depth = 0;
  size_t arrays_open = 0;  // nothing we read lives inside an array
  std::vector<bool> is_array;
  // Indexed by depth 1 to 8, with slot 0 unused. Entries below the current depth go stale, so each
  // path test checks the depth as well.
  std::string keys[kDeepestKey + 1];
  std::string key_buf, string_buf;
  std::string failure;  // our own reason to stop (not a syntax error)

  bool has_products = false, has_terms = false, products_done = false;
  Product product;
  bool in_product = false;
  std::map<std::string, OfferPrice> matched;           // by SKU
  std::unordered_map<std::string, double> sku_prices;  // on-demand USD price by SKU
  bool term_priced = false;                            // the current term gave its price

  bool InProducts() const { return arrays_open == 0 && depth >= 1 && keys[1] == "products"; }
  bool InOnDemand() const { return arrays_open == 0 && depth >= 2 && keys[1] == "terms" && keys[2] == "OnDemand"; }

  // A value begins as a member of the object at `depth` (or the root).
  bool ValueBegins(std::string_view kind, boost::system::error_code& ec) {
    if (depth == 0 && kind != "object") {
      failure = fmt::format("json: cannot unmarshal {} into Go value of type map[string]interface {{}}", kind);
      ec = boost::json::error::syntax;
      return false;
    }
    return true;
  }

  // The tests run before depth grows, so depth is still that of the enclosing object. The root
  // opens at 0, "products" at 1, a SKU at 2 and its "attributes" at 3; on the other side, a single
  // term opens at 4.
  bool Open(bool array, boost::system::error_code& ec) {
    if (!ValueBegins(array ? "array" : "object", ec)) return false;
    if (!array && arrays_open == 0) {
      if (depth == 1 && keys[1] == "products") has_products = true;
      if (depth == 1 && keys[1] == "terms") has_terms = true;
      if (depth == 2 && InProducts()) {
        product = Product{};
        in_product = true;
      }
      if (depth == 3 && InProducts() && keys[3] == "attributes") product.attributes_object = true;
      // Each term may give one price; when a SKU has several terms, the last one priced stands.
      if (depth == 4 && InOnDemand()) term_priced = false;
    }
    ++depth;
    is_array.push_back(array);
    if (array) ++arrays_open;
    return true;
  }

  void Close() {
    // Lowered first, so that the tests below see the same depth as Open did for this container.
    --depth;
    bool array = is_array.back();
    is_array.pop_back();
    if (array) {
      --arrays_open;
      return;
    }
    if (arrays_open != 0) return;
    // The SKU object has just closed, and keys[2] still holds its name because deeper members
    // write only to deeper slots.
    if (depth == 2 && in_product && InProducts()) {
      in_product = false;
      EndProduct(keys[2]);
    }
    if (depth == 1 && keys[1] == "products") products_done = true;
  }

  void EndProduct(const std::string& sku) {
    const Product& p = product;
    // An absent instance type fails here too, as is_text starts out false.
    if (!p.attributes_object || !TextIs(p.location, location) || !TextIs(p.operatingSystem, "Linux") ||
        !TextIs(p.tenancy, "Shared") || !TextIs(p.preInstalledSw, "NA") || !TextIs(p.capacitystatus, "Used") ||
        !p.instanceType.is_text || p.instanceType.value.empty()) {
      return;
    }
    OfferPrice out;
    out.instanceType = p.instanceType.value;
    int64_t cores = 0;
    // An unreadable count leaves cores at 0, and Prices then drops the product.
    if (p.vcpu.present && ParseDecimalInt(p.vcpu.value, cores)) out.cores = cores;
    if (p.memory.present) out.memoryGB = ParseMemory(p.memory.value);
    matched[sku] = std::move(out);
  }

  // A scalar member: `text` is its plain text form.
  void Scalar(bool is_text, std::string_view text) {
    if (arrays_open != 0) return;
    if (depth == 4 && in_product && InProducts() && keys[3] == "attributes" && product.attributes_object) {
      if (Attribute* slot = product.Slot(keys[4])) {
        slot->present = true;
        slot->is_text = is_text;
        slot->value.assign(text);
      }
      return;
    }
    // The full path is terms, OnDemand, SKU, term, priceDimensions, rate, pricePerUnit, USD: eight
    // keys, hence depth 8. Only the first such text in a term counts.
    if (depth == 8 && is_text && InOnDemand() && keys[5] == "priceDimensions" && keys[7] == "pricePerUnit" &&
        keys[8] == "USD" && !term_priced) {
      term_priced = true;
      const std::string& sku = keys[3];
      // With the products complete, a SKU that did not match can no longer do so, and its price
      // would only take memory.
      if (products_done && !matched.contains(sku)) return;
      double price = 0;
      // 0 marks an unreadable price, which Prices leaves out.
      if (!ParseDecimalFloat(text, price)) price = 0;
      sku_prices[sku] = price;
    }
  }

  // Keeps long texts elsewhere in the file from being copied. Depth does not change within a
  // string, so all its parts get the same answer.
  bool WantsString() const {
    if (arrays_open != 0) return false;
    return (depth == 4 && in_product) || (depth == 8 && InOnDemand());
  }

  bool on_document_begin(boost::system::error_code&) { return true; }
  bool on_document_end(boost::system::error_code&) { return true; }
  bool on_array_begin(boost::system::error_code& ec) { return Open(true, ec); }
  bool on_array_end(size_t, boost::system::error_code&) {
    Close();
    return true;
  }
  bool on_object_begin(boost::system::error_code& ec) { return Open(false, ec); }
  bool on_object_end(size_t, boost::system::error_code&) {
    Close();
    return true;
  }
  // A string arrives in parts when it crosses a chunk or holds escapes; the last part comes
  // through on_string.
  bool on_string_part(boost::json::string_view s, size_t, boost::system::error_code&) {
    if (WantsString()) string_buf.append(s.data(), s.size());
    return true;
  }
  bool on_string(boost::json::string_view s, size_t, boost::system::error_code& ec) {
    if (!ValueBegins("string", ec)) return false;
    if (WantsString()) {
      string_buf.append(s.data(), s.size());
      Scalar(true, string_buf);
    }
    string_buf.clear();
    return true;
  }
  bool on_key_part(boost::json::string_view s, size_t, boost::system::error_code&) {
    // Deeper keys are dropped, which also keeps the index into keys within its bounds.
    if (depth <= kDeepestKey) key_buf.append(s.data(), s.size());
    return true;
  }
  bool on_key(boost::json::string_view s, size_t, boost::system::error_code&) {
    if (depth <= kDeepestKey) {
      key_buf.append(s.data(), s.size());
      // Swapping reuses both buffers; key_buf then holds the previous key and must be cleared.
      keys[depth].swap(key_buf);
      key_buf.clear();
    }
    return true;
  }
  bool on_number_part(boost::json::string_view, boost::system::error_code&) { return true; }
  bool on_int64(int64_t v, boost::json::string_view, boost::system::error_code& ec) {
    if (!ValueBegins("number", ec)) return false;
    if (WantsString()) Scalar(false, std::to_string(v));
    return true;
  }
  bool on_uint64(uint64_t v, boost::json::string_view, boost::system::error_code& ec) {
    if (!ValueBegins("number", ec)) return false;
    if (WantsString()) Scalar(false, std::to_string(v));
    return true;
  }
  bool on_double(double v, boost::json::string_view, boost::system::error_code& ec) {
    if (!ValueBegins("number", ec)) return false;
    if (WantsString()) Scalar(false, FormatGoFloat(v));
    return true;
  }
  bool on_bool(bool v, boost::system::error_code& ec) {
    if (!ValueBegins("bool", ec)) return false;
    if (WantsString()) Scalar(false, v ? "true" : "false");
    return true;
  }
  bool on_null(boost::system::error_code&) {
    // A null document decodes to no map at all: products and terms missing.
    if (WantsString()) Scalar(false, "<nil>");
    return true;
  }
  bool on_comment_part(boost::json::string_view, boost::system::error_code&) { return true; }
  bool on_comment(boost::json::string_view, boost::system::error_code&) { return true; }
};

struct OfferReader::Parser {
  explicit Parser(std::string location) : parser(Options(), std::move(location)) {}
  static boost::json::parse_options Options() {
    boost::json::parse_options o;
    // The library's default limit of 32 levels is raised; deeper nesting than this is a parse
    // error.
    o.max_depth = 10000;
    return o;
  }
  boost::json::basic_parser<Handler> parser;
};

OfferReader::OfferReader(std::string location) : parser_(std::make_unique<Parser>(std::move(location))) {}
// Defined here because destroying parser_ needs the complete Parser type.
OfferReader::~OfferReader() = default;

Status OfferReader::Write(std::string_view bytes) {
  if (!failed_.empty()) return Fail(failed_);
  size_t offset = 0;
  while (offset < bytes.size()) {
    if (parser_->parser.done()) {
      // Only white space may follow the document.
      char c = bytes[offset];
      if (c != ' ' && c != '\t' && c != '\r' && c != '\n') {
        failed_ = fmt::format("invalid character '{}' after top-level value", c);
        return Fail(failed_);
      }
      ++bytes_;
      ++offset;
      continue;
    }
    boost::system::error_code ec;
    // true says that more input may follow, so a value cut off by the chunk is resumed in the next
    // call. The parser stops at the end of the document, and the loop then checks the remaining
    // bytes as trailing text.
    size_t used = parser_->parser.write_some(true, bytes.data() + offset, bytes.size() - offset, ec);
    if (ec) {
      // Counted across chunks: an error 10 bytes into the second chunk after one of 4096 is
      // reported at offset 4106.
      bytes_ += used;
      // A handler that stops the parser sets a generic syntax code, so its own text takes
      // precedence.
      const std::string& own = parser_->parser.handler().failure;
      failed_ = !own.empty() ? own : fmt::format("{} at offset {}", ec.message(), bytes_);
      return Fail(failed_);
    }
    bytes_ += used;
    offset += used;
    // Without progress the loop would never end.
    if (used == 0 && !parser_->parser.done()) break;
  }
  return {};
}

Status OfferReader::Finish() {
  if (!failed_.empty()) return Fail(failed_);
  if (!parser_->parser.done()) {
    boost::system::error_code ec;
    // No bytes and false for more tell the parser that the input has ended, so an open document
    // becomes an error.
    parser_->parser.write_some(false, nullptr, 0, ec);
    if (ec || !parser_->parser.done()) {
      const std::string& own = parser_->parser.handler().failure;
      failed_ = !own.empty() ? own : "unexpected end of JSON input";
      return Fail(failed_);
    }
  }
  return {};
}

bool OfferReader::has_products() const { return parser_->parser.handler().has_products; }
bool OfferReader::has_terms() const { return parser_->parser.handler().has_terms; }

std::vector<OfferPrice> OfferReader::Prices() const {
  const Handler& h = parser_->parser.handler();
  std::vector<OfferPrice> out;
  // matched is an ordered map, which gives the SKU order of the result.
  for (const auto& [sku, product] : h.matched) {
    auto it = h.sku_prices.find(sku);
    if (it == h.sku_prices.end() || it->second == 0 || product.cores == 0) continue;
    OfferPrice p = product;
    p.price = it->second;
    out.push_back(std::move(p));
  }
  return out;
}

}  // namespace halcyra::cost
