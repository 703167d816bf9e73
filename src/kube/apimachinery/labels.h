// Label selectors: their text form, the conversion from a LabelSelector
// object, and matching of a label set.
//
// The text form is the API machinery's: requirements sorted by key and
// joined by ",", each written "k=v", "k==v", "k!=v", "k in (a,b)",
// "k notin (a,b)", "k" (exists), "!k" (does not exist), "k>n" or "k<n"
// (integers compared), set values sorted. Keys must be qualified names ("[prefix/]name") and values valid
// label values, checked as the API machinery checks them. A LabelSelector is
// an immutable value once built; safe to share between threads.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/fwd.hpp>

#include "common/error.h"

namespace halcyra::kube {

enum class SelectorOperator {
  kEquals,        // "="
  kDoubleEquals,  // "=="
  kNotEquals,     // "!="
  kIn,
  kNotIn,
  kExists,
  kDoesNotExist,
  kGreaterThan,  // ">": the label, read as an integer, is greater than the value
  kLessThan,     // "<"
};

struct LabelRequirement {
  std::string key;
  SelectorOperator op = SelectorOperator::kExists;
  std::vector<std::string> values;  // one for the equality and Gt/Lt forms, none for (does not) exist

  std::string String() const;
};

class LabelSelector {
 public:
  // The empty selector: no requirements, matches every label set.
  LabelSelector() = default;

  // Parses selector text ("app=web,tier!=db,env in (a,b),!legacy,n>3").
  // Errors read like the API machinery's, e.g.
  //   "unable to parse requirement: found '', expected: identifier".
  static Result<LabelSelector> Parse(std::string_view text);

  // Builds a selector from requirements (validated; sorted by key, stable).
  static Result<LabelSelector> FromRequirements(std::vector<LabelRequirement> requirements);

  // True when every requirement holds for `labels`. A missing label
  // satisfies "!=", "notin" and "!k" and fails the others; ">" and "<" fail
  // for a label that is no integer.
  bool Matches(const std::map<std::string, std::string>& labels) const;
  // The same for a JSON object of labels (metadata.labels); a null pointer
  // is an empty label set. Values that are not strings never match.
  bool Matches(const boost::json::object* labels) const;

  bool Empty() const { return requirements_.empty(); }
  const std::vector<LabelRequirement>& requirements() const { return requirements_; }
  // The text form ("" for the empty selector).
  std::string String() const;

 private:
  std::vector<LabelRequirement> requirements_;
};

// The text of a metav1.LabelSelector given as JSON ({"matchLabels": {...},
// "matchExpressions": [{"key", "operator", "values"}]}), as the API client
// library's FormatLabelSelector writes it: "<none>" for a null or absent
// selector and for one without requirements, "<error>" for one that does not
// convert (unknown operator, invalid key or value, wrong value counts).
std::string FormatLabelSelector(const boost::json::value* selector);

// The same conversion with the cause of a failure. A null or absent selector
// selects nothing and an empty one everything; both give the empty selector
// here, so callers that must tell them apart look at the JSON.
Result<LabelSelector> LabelSelectorFromJson(const boost::json::value* selector);

// "a=b,c=d": one equality per entry, sorted by key; "" for an empty set.
// Keys and values are not validated (as the client library's
// SelectorFromSet does not).
std::string SelectorFromSet(const std::map<std::string, std::string>& labels);

// Validation of label keys and values, with the API machinery's messages
// (empty when valid).
std::vector<std::string> IsQualifiedName(std::string_view value);
std::vector<std::string> IsValidLabelValue(std::string_view value);

}  // namespace halcyra::kube
