// The records of the search index: the full search document
// (SearchableResource), a hit (SearchResult, SearchMatch), a resource type
// present in a cluster (KindInfo), a document with its terms computed
// (PreparedResource), and the compact form in which a shard keeps a document
// (CompactResource: seven pool numbers, a category code and a Unix second),
// with the two conversions between the full and the compact form.
// Plain values; thread-compatible.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <boost/unordered/unordered_flat_map.hpp>

#include "common/json_writer.h"
#include "common/time.h"
#include "search/storage/intern_pool.h"

namespace halcyra::search {

enum class CategoryType : uint8_t {
  Other = 0,
  Workloads = 1,
  Networking = 2,
  Configuration = 3,
  Storage = 4,
  Cluster = 5,
  Security = 6,
  Autoscaling = 7,
  Policy = 8,
  Kind = 9,
};

// The category's name; "Other" for every code from 10 up.
std::string_view String(CategoryType c);
// The code whose name equals `name` exactly (case matters); 0 otherwise.
CategoryType CategoryFromName(std::string_view name);

inline constexpr std::string_view kKindDefinition = "KindDefinition";

struct SearchableResource {
  std::string ID;
  std::string Cluster;
  std::string Kind;
  std::string APIVersion;
  std::string Name;
  std::string Namespace;
  std::string Description;
  std::string Category;
  std::string Group;
  std::string Version;
  std::optional<std::map<std::string, std::string>> Labels;
  std::optional<std::map<std::string, std::string>> Annotations;
  std::optional<std::vector<std::string>> Keywords;
  Time CreatedAt;
  Time UpdatedAt;

  friend bool operator==(const SearchableResource&, const SearchableResource&) = default;
};

// Every key in declared order; absent tables and lists are null.
void WriteJson(JsonWriter& w, const SearchableResource& r);

struct SearchMatch {
  std::string Field;
  std::string Value;
  friend bool operator==(const SearchMatch&, const SearchMatch&) = default;
};

struct SearchResult {
  SearchableResource Resource;
  double Score = 0;
  std::optional<std::vector<SearchMatch>> Matches;  // null when not set
};

void WriteJson(JsonWriter& w, const SearchResult& r);

struct KindInfo {
  std::string Cluster;
  std::string Kind;
  std::string Group;
  std::string Version;
  bool Namespaced = false;
  friend bool operator==(const KindInfo&, const KindInfo&) = default;
};

struct PreparedResource {
  SearchableResource Resource;
  // A flat table: one block per document, walked in order when indexed.
  boost::unordered_flat_map<std::string, double> Tokens;
  std::vector<std::string> TermList;
};

struct CompactResource {
  uint32_t ID = 0;
  uint32_t Cluster = 0;
  uint32_t Kind = 0;
  uint32_t Namespace = 0;
  uint32_t Name = 0;
  uint32_t Group = 0;
  uint32_t Version = 0;
  CategoryType Category = CategoryType::Other;
  int64_t UpdatedAt = 0;

  friend bool operator==(const CompactResource&, const CompactResource&) = default;

  // The document rebuilt from the pools: identifier, cluster, kind,
  // namespace, name, group, version, category and the update second in the
  // local zone; nothing else.
  SearchableResource ToSearchable(const InternPools& pools) const;
};

// Interns the seven strings (ID, Cluster, Kind, Namespace, Name, Group,
// Version, in that order) and keeps the category code and update second.
CompactResource CompactFromSearchable(InternPools& pools, const SearchableResource& r);

}  // namespace halcyra::search
