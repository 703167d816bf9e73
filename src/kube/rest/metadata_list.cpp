#include "kube/rest/metadata_list.h"

#include <cstdint>
#include <string_view>

#include <boost/json/array.hpp>
#include <boost/json/basic_parser_impl.hpp>
#include <boost/json/object.hpp>
#include <boost/json/string.hpp>

namespace halcyra::kube {
namespace {

namespace json = boost::json;
using boost::system::error_code;

// What the value being read is to the list.
enum class Slot : uint8_t {
  kNone,         // nothing kept
  kItems,        // the list's items
  kListMeta,     // the list's metadata
  kVersion,      // its resourceVersion
  kContinue,     // its continue token
  kItem,         // one element of items
  kMeta,         // an item's metadata
  kName,         // its name
  kNamespace,    // its namespace
  kLabels,       // its labels
  kAnnotations,  // its annotations
  kTableValue,   // one value of labels or annotations
};

// The object or array being read, as far as the list cares.
enum class Frame : uint8_t { kList, kListMeta, kItems, kItem, kMeta, kTable };

// What the items value was, for the error on a list whose items is no
// array.
enum class ItemsForm : uint8_t { kAbsent, kArray, kNull, kObject, kString, kBool, kNumber };

struct Handler {
  // The stream parser's bounds, so that its errors come alike.
  static constexpr size_t max_object_size = json::object::max_size();
  static constexpr size_t max_array_size = json::array::max_size();
  static constexpr size_t max_key_size = json::string::max_size();
  static constexpr size_t max_string_size = json::string::max_size();

  explicit Handler(bool keep_annotations) : annotations(keep_annotations) {}

  const bool annotations;
  MetadataList out;
  bool is_object = false;  // the body is an object
  ItemsForm items = ItemsForm::kAbsent;

  std::vector<Frame> frames;
  size_t skipping = 0;  // depth inside a value nothing is kept of
  bool item_has_meta = false;
  std::optional<std::map<std::string, std::string>>* table = nullptr;  // the one being read
  Slot slot = Slot::kNone;
  std::string key;   // the last key, when its parts came apart
  std::string text;  // the string being read, when its parts came apart
  std::string table_key;

  ListedMeta& Item() { return out.items.back(); }

  // The slot of the value after `k` in the current object.
  Slot SlotOf(std::string_view k) const {
    switch (frames.back()) {
      case Frame::kList:
        if (k == "items") return Slot::kItems;
        if (k == "metadata") return Slot::kListMeta;
        return Slot::kNone;
      case Frame::kListMeta:
        if (k == "resourceVersion") return Slot::kVersion;
        if (k == "continue") return Slot::kContinue;
        return Slot::kNone;
      case Frame::kItem:
        return k == "metadata" ? Slot::kMeta : Slot::kNone;
      case Frame::kMeta:
        if (k == "name") return Slot::kName;
        if (k == "namespace") return Slot::kNamespace;
        if (k == "labels") return Slot::kLabels;
        if (k == "annotations" && annotations) return Slot::kAnnotations;
        return Slot::kNone;
      case Frame::kTable:
        return Slot::kTableValue;
      case Frame::kItems:
        return Slot::kItem;
    }
    return Slot::kNone;
  }

  // The slot of the value that begins now; the next element of items gets
  // its own again.
  Slot Take() {
    if (!frames.empty() && frames.back() == Frame::kItems) return Slot::kItem;
    const Slot s = slot;
    slot = Slot::kNone;
    return s;
  }

  // A value that is no string (or a container, begun): the slot's "not
  // there" reading.
  void Other(Slot s, ItemsForm form) {
    switch (s) {
      case Slot::kItems:
        out.items.clear();
        items = form;
        break;
      case Slot::kListMeta:
        out.resource_version.clear();
        out.continue_token.clear();
        break;
      case Slot::kVersion:
        out.resource_version.clear();
        break;
      case Slot::kContinue:
        out.continue_token.clear();
        break;
      case Slot::kMeta:
        item_has_meta = false;
        break;
      case Slot::kName:
        Item().name.clear();
        break;
      case Slot::kNamespace:
        Item().namespace_.clear();
        break;
      case Slot::kLabels:
        Item().labels.reset();
        break;
      case Slot::kAnnotations:
        Item().annotations.reset();
        break;
      case Slot::kTableValue:
        (*table)->erase(table_key);
        break;
      case Slot::kNone:
      case Slot::kItem:
        break;
    }
  }

  void String(std::string_view s) {
    const Slot at = Take();
    switch (at) {
      case Slot::kVersion:
        out.resource_version.assign(s);
        break;
      case Slot::kContinue:
        out.continue_token.assign(s);
        break;
      case Slot::kName:
        Item().name.assign(s);
        break;
      case Slot::kNamespace:
        Item().namespace_.assign(s);
        break;
      case Slot::kTableValue:
        (**table).insert_or_assign(table_key, std::string(s));
        break;
      default:
        Other(at, ItemsForm::kString);
    }
  }

  void Scalar(ItemsForm form) {
    if (skipping) return;
    if (frames.empty()) return;  // a body that is no object
    Other(Take(), form);
  }

  void Begin(bool object) {
    if (skipping) {
      ++skipping;
      return;
    }
    if (frames.empty()) {
      is_object = object;
      if (object) frames.push_back(Frame::kList);
      else skipping = 1;
      return;
    }
    const Slot at = Take();
    Frame next;
    bool kept = true;
    switch (at) {
      case Slot::kItems:
        out.items.clear();
        items = object ? ItemsForm::kObject : ItemsForm::kArray;
        kept = !object;
        next = Frame::kItems;
        break;
      case Slot::kListMeta:
        Other(at, ItemsForm::kObject);
        kept = object;
        next = Frame::kListMeta;
        break;
      case Slot::kItem:
        kept = object;
        if (object) {
          out.items.emplace_back();
          item_has_meta = false;
        }
        next = Frame::kItem;
        break;
      case Slot::kMeta:
        // The last metadata of an item is the one kept.
        Item() = ListedMeta{};
        item_has_meta = object;
        kept = object;
        next = Frame::kMeta;
        break;
      case Slot::kLabels:
      case Slot::kAnnotations: {
        auto& t = at == Slot::kLabels ? Item().labels : Item().annotations;
        if (object) {
          t.emplace();
          table = &t;
        } else {
          t.reset();
        }
        kept = object;
        next = Frame::kTable;
        break;
      }
      default:
        Other(at, ItemsForm::kObject);
        kept = false;
        next = Frame::kList;
    }
    if (kept) frames.push_back(next);
    else skipping = 1;
  }

  void End() {
    if (skipping) {
      --skipping;
      return;
    }
    const Frame f = frames.back();
    frames.pop_back();
    if (f == Frame::kItem && !item_has_meta) out.items.pop_back();
  }

  // ----- the parser's calls
  bool on_document_begin(error_code&) { return true; }
  bool on_document_end(error_code&) { return true; }
  bool on_object_begin(error_code&) {
    Begin(true);
    return true;
  }
  bool on_object_end(size_t, error_code&) {
    End();
    return true;
  }
  bool on_array_begin(error_code&) {
    Begin(false);
    return true;
  }
  bool on_array_end(size_t, error_code&) {
    End();
    return true;
  }
  bool on_key_part(std::string_view s, size_t, error_code&) {
    if (!skipping) key.append(s);
    return true;
  }
  bool on_key(std::string_view s, size_t, error_code&) {
    if (skipping) return true;
    std::string_view k = s;
    if (!key.empty()) {
      key.append(s);
      k = key;
    }
    slot = SlotOf(k);
    if (slot == Slot::kTableValue) table_key.assign(k);
    key.clear();
    return true;
  }
  bool on_string_part(std::string_view s, size_t, error_code&) {
    if (!skipping && !frames.empty()) text.append(s);
    return true;
  }
  bool on_string(std::string_view s, size_t, error_code&) {
    if (skipping || frames.empty()) return true;
    if (text.empty()) {
      String(s);
    } else {
      text.append(s);
      String(text);
      text.clear();
    }
    return true;
  }
  bool on_number_part(std::string_view, error_code&) { return true; }
  bool on_int64(int64_t, std::string_view, error_code&) {
    Scalar(ItemsForm::kNumber);
    return true;
  }
  bool on_uint64(uint64_t, std::string_view, error_code&) {
    Scalar(ItemsForm::kNumber);
    return true;
  }
  bool on_double(double, std::string_view, error_code&) {
    Scalar(ItemsForm::kNumber);
    return true;
  }
  bool on_bool(bool, error_code&) {
    Scalar(ItemsForm::kBool);
    return true;
  }
  bool on_null(error_code&) {
    Scalar(ItemsForm::kNull);
    return true;
  }
  bool on_comment_part(std::string_view, error_code&) { return true; }
  bool on_comment(std::string_view, error_code&) { return true; }
};

json::parse_options Options() {
  json::parse_options opts;
  opts.max_depth = 10000;
  opts.allow_invalid_utf8 = true;  // as Go's decoder, which substitutes U+FFFD
  return opts;
}

}  // namespace

struct MetadataListParser::Impl {
  explicit Impl(bool annotations) : parser(Options(), annotations) {}
  json::basic_parser<Handler> parser;
};

MetadataListParser::MetadataListParser(bool annotations) : impl_(std::make_unique<Impl>(annotations)) {}
MetadataListParser::~MetadataListParser() = default;

void MetadataListParser::write(const char* data, size_t size, error_code& ec) {
  const size_t n = impl_->parser.write_some(true, data, size, ec);
  if (!ec && n < size) {
    ec = json::error::extra_data;
    impl_->parser.fail(ec);
  }
}

void MetadataListParser::finish(error_code& ec) { impl_->parser.write_some(false, nullptr, 0, ec); }

Result<MetadataList> MetadataListParser::release() {
  Handler& h = impl_->parser.handler();
  if (!h.is_object) return Fail("failed to decode response body: the list is not a JSON object");
  const char* form = nullptr;
  switch (h.items) {
    case ItemsForm::kObject: form = "an object"; break;
    case ItemsForm::kString: form = "a string"; break;
    case ItemsForm::kBool: form = "a bool"; break;
    case ItemsForm::kNumber: form = "a number"; break;
    default: break;
  }
  if (form) return Failf("failed to decode response body: the list's items is {}, not an array", form);
  return std::move(h.out);
}

}  // namespace halcyra::kube
