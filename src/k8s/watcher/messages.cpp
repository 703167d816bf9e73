/*
 * Encodes wire values and whole wire maps as channel JSON, straight into a JsonWriter.
 * EncodeWireMap hands each value to the overload for its type, and the list overload calls the row
 * overload in turn.
 */
#include "k8s/watcher/messages.h"

#include "common/json_writer.h"

namespace halcyra::watcher {

void WriteWireValue(JsonWriter& w, const std::string& v) { w.String(v); }
void WriteWireValue(JsonWriter& w, int64_t v) { w.Int(v); }
void WriteWireValue(JsonWriter& w, uint64_t v) { w.Uint(v); }
void WriteWireValue(JsonWriter& w, bool v) { w.Bool(v); }

// An object in insertion order, without copying it into a json::value.
void WriteWireValue(JsonWriter& w, const ItemRef& row) {
  if (row == nullptr) {
    w.Null();
    return;
  }
  w.BeginObject();
  for (const auto& kv : *row) {
    w.Key(kv.key());
    w.Value(kv.value());
  }
  w.EndObject();
}

void WriteWireValue(JsonWriter& w, const ItemList& rows) {
  if (rows == nullptr) {
    w.Null();
    return;
  }
  w.BeginArray();
  // A null row inside a list becomes a null element, so positions and length are kept.
  for (const ItemRef& row : *rows) WriteWireValue(w, row);
  w.EndArray();
}

std::string EncodeWireMap(const WireMap& data) {
  JsonWriter w(JsonMode::kChannel);
  w.BeginObject();
  for (const auto& [key, value] : data) {
    w.Key(key);
    // Each type the map's variant can hold needs a fitting overload. Zero values are written too,
    // as leaving them out is GetData's job.
    std::visit([&w](const auto& v) { WriteWireValue(w, v); }, value);
  }
  w.EndObject();
  return w.Take();
}

}  // namespace halcyra::watcher
