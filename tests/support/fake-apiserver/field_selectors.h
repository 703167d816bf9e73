// Field selectors as the API server parses and applies them: the fields
// each built-in kind supports and the server's texts for the rest. (Label
// selectors are the client library's, k8s/labels.h.) Plain values;
// thread-compatible.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/object.hpp>

namespace halcyra::fake {

class FieldSelector {
 public:
  // Parses "a=b,c==d,e!=f" for objects of `kind`; fields the kind does not
  // support are refused with the server's text.
  static std::optional<FieldSelector> Parse(std::string_view text, std::string_view kind, bool custom,
                                            std::string* error);
  bool Matches(const boost::json::object& obj) const;
  bool Empty() const { return terms_.empty(); }
  // The value required by "metadata.name=X", if any (watch on one object).
  std::optional<std::string> RequiredName() const;

 private:
  struct Term {
    std::string field;
    bool negate;
    std::string value;
  };
  std::vector<Term> terms_;
};

// The value a field selector compares for `field` of `obj` ("" when absent).
std::string FieldValue(const boost::json::object& obj, std::string_view field);

}  // namespace halcyra::fake
