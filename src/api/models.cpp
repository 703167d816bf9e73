/*
 * Writes one resource type as JSON and reads it back from a request, taking the typed fields
 * through a RecordReader and then checking the raw value for a count.
 */
#include "api/models.h"

#include <boost/json.hpp>

#include "api/binding.h"

namespace halcyra::api {

void Resource::ToJson(JsonWriter& w) const {
  w.BeginObject();
  w.Field("name", name);
  w.Field("group", group);
  w.Field("version", version);
  w.Field("kind", kind);
  w.Field("namespaced", namespaced);
  if (count) w.Field("count", *count);
  w.EndObject();
}

Result<Resource> Resource::FromJson(const boost::json::value& v, const std::string& where) {
  Resource r;
  int64_t count = 0;
  RecordReader reader(v, where);
  reader.String("name", r.name)
      .String("group", r.group)
      .String("version", r.version)
      .String("kind", r.kind)
      .Bool("namespaced", r.namespaced)
      .Int("count", count);
  if (auto st = reader.Done(); !st) return Fail(st.error());
  // The reader's 0 default cannot show whether a count was given: {"count":0} sets 0, while null
  // or no key leaves it unset.
  if (const auto* o = v.if_object()) {
    if (const auto* c = o->if_contains("count"); c && !c->is_null()) r.count = count;
  }
  return r;
}

}  // namespace halcyra::api
