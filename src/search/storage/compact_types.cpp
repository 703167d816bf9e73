/*
 * Turns search documents into JSON and into a small record of pool numbers, and rebuilds a
 * document from such a record. Compacting interns each field in its own pool and hands the
 * resulting numbers to the identifier pool; expanding reads them back, so it needs the same pools.
 * The round trip loses detail: fields outside the record come back at their defaults, and times
 * keep whole seconds.
 */
#include "search/storage/compact_types.h"

#include <array>

namespace halcyra::search {

namespace {

// The position in this list is the category's code, so the order must match the values of
// CategoryType.
constexpr std::array<std::string_view, 10> kCategoryNames{
    "Other", "Workloads", "Networking", "Configuration", "Storage",
    "Cluster", "Security", "Autoscaling", "Policy", "Kind"};

void WriteStringTable(JsonWriter& w, std::string_view key,
                      const std::optional<std::map<std::string, std::string>>& t) {
  w.Key(key);
  // An absent table is written as null, while a present but empty one becomes an empty object, so
  // readers can tell them apart.
  if (!t) return w.Null();
  w.BeginObject();
  for (const auto& [k, v] : *t) w.Field(k, std::string_view(v));
  w.EndObject();
}

}  // namespace

std::string_view String(CategoryType c) {
  auto code = static_cast<size_t>(c);
  return code < kCategoryNames.size() ? kCategoryNames[code] : kCategoryNames[0];
}

CategoryType CategoryFromName(std::string_view name) {
  for (size_t i = 0; i < kCategoryNames.size(); ++i)
    if (kCategoryNames[i] == name) return static_cast<CategoryType>(i);
  // An unknown name is not kept: a document with category "workloads" in lower case is compacted
  // to code 0 and comes back as "Other".
  return CategoryType::Other;
}

void WriteJson(JsonWriter& w, const SearchableResource& r) {
  w.BeginObject();
  w.Field("id", std::string_view(r.ID));
  w.Field("cluster", std::string_view(r.Cluster));
  w.Field("kind", std::string_view(r.Kind));
  w.Field("apiVersion", std::string_view(r.APIVersion));
  w.Field("name", std::string_view(r.Name));
  w.Field("namespace", std::string_view(r.Namespace));
  w.Field("description", std::string_view(r.Description));
  w.Field("category", std::string_view(r.Category));
  w.Field("group", std::string_view(r.Group));
  w.Field("version", std::string_view(r.Version));
  WriteStringTable(w, "labels", r.Labels);
  WriteStringTable(w, "annotations", r.Annotations);
  w.Key("keywords");
  if (r.Keywords) {
    w.BeginArray();
    for (const auto& k : *r.Keywords) w.String(k);
    w.EndArray();
  } else {
    w.Null();
  }
  w.Field("createdAt", std::string_view(r.CreatedAt.FormatRFC3339Nano()));
  w.Field("updatedAt", std::string_view(r.UpdatedAt.FormatRFC3339Nano()));
  w.EndObject();
}

void WriteJson(JsonWriter& w, const SearchResult& r) {
  w.BeginObject();
  w.Key("resource");
  WriteJson(w, r.Resource);
  w.Field("score", r.Score);
  w.Key("matches");
  if (r.Matches) {
    w.BeginArray();
    for (const auto& m : *r.Matches) {
      w.BeginObject();
      w.Field("field", std::string_view(m.Field));
      w.Field("value", std::string_view(m.Value));
      w.EndObject();
    }
    w.EndArray();
  } else {
    w.Null();
  }
  w.EndObject();
}

CompactResource CompactFromSearchable(InternPools& pools, const SearchableResource& r) {
  CompactResource c;
  // Each pool numbers its own strings, so the identifier can come last: it
  // is kept as the numbers of the fields it is made of when it spells them.
  c.Cluster = pools.Clusters.Intern(r.Cluster);
  c.Kind = pools.Kinds.Intern(r.Kind);
  c.Namespace = pools.Namespaces.Intern(r.Namespace);
  c.Name = pools.Names.Intern(r.Name);
  c.Group = pools.Groups.Intern(r.Group);
  c.Version = pools.Versions.Intern(r.Version);
  // IdParts is filled by position and its members are all plain 32-bit numbers, so a swapped pair
  // would still compile. Identifiers would then fail to match their fields and be kept as bytes
  // instead.
  c.ID = pools.IDs.Intern(r.ID, IdParts{c.Cluster, c.Kind, c.Namespace, c.Name, c.Group, c.Version});
  c.Category = CategoryFromName(r.Category);
  c.UpdatedAt = r.UpdatedAt.Unix();
  return c;
}

// APIVersion, Description, Labels, Annotations, Keywords and CreatedAt are not in the record and
// stay at their defaults; in JSON the absent tables and keywords therefore appear as null.
SearchableResource CompactResource::ToSearchable(const InternPools& pools) const {
  SearchableResource r;
  r.ID = pools.IDs.Get(ID);
  r.Cluster = pools.Clusters.Get(Cluster);
  r.Kind = pools.Kinds.Get(Kind);
  r.Namespace = pools.Namespaces.Get(Namespace);
  r.Name = pools.Names.Get(Name);
  r.Group = pools.Groups.Get(Group);
  r.Version = pools.Versions.Get(Version);
  r.Category = std::string(String(Category));
  r.UpdatedAt = Time::FromUnix(UpdatedAt).Local();
  return r;
}

}  // namespace halcyra::search
