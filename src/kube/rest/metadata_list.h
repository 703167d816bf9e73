// MetadataListParser: reads a list answer (PartialObjectMetadataList or any
// list) as it streams and keeps only what a listing by metadata needs of
// each item: name, namespace, labels and (optionally) annotations, and the
// list's resourceVersion and continue token. No JSON tree is built.
//
// What it keeps is what the tree would give (Boost.JSON's rules, the last
// of duplicate keys winning): a field that is not a string reads "", labels
// or annotations that are not an object are absent and their non-string
// values are left out, items that are not objects or have no object
// "metadata" are left out. Its syntax errors are the stream parser's, with
// the same options; a body that is no object, or whose items are neither an
// array nor null, fails once it is read whole, as ResourceClient::List does.
#pragma once

#include <cstddef>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/json/error.hpp>

#include "common/error.h"

namespace halcyra::kube {

// One listed object's metadata.
struct ListedMeta {
  std::string name;
  std::string namespace_;
  std::optional<std::map<std::string, std::string>> labels;
  std::optional<std::map<std::string, std::string>> annotations;

  friend bool operator==(const ListedMeta&, const ListedMeta&) = default;
};

// One page of a list, by metadata.
struct MetadataList {
  std::vector<ListedMeta> items;
  std::string resource_version;
  std::string continue_token;  // empty on the last page
};

class MetadataListParser {
 public:
  // With `annotations` false no item's annotations are kept.
  explicit MetadataListParser(bool annotations = true);
  ~MetadataListParser();
  MetadataListParser(const MetadataListParser&) = delete;
  MetadataListParser& operator=(const MetadataListParser&) = delete;

  // As boost::json::stream_parser::write and finish: the next bytes of the
  // body, then its end.
  void write(const char* data, size_t size, boost::system::error_code& ec);
  void finish(boost::system::error_code& ec);
  // After finish: the page, or List's error for a body that is no list
  // ("failed to decode response body: ...").
  Result<MetadataList> release();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace halcyra::kube
