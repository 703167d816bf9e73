#include "k8s/watcher/messages.h"

#include <type_traits>

#include "common/json_writer.h"

namespace halcyra::watcher {

namespace {

// An object in insertion order, without copying it into a json::value.
void WriteObject(JsonWriter& w, const boost::json::object& object) {
  w.BeginObject();
  for (const auto& kv : object) {
    w.Key(kv.key());
    w.Value(kv.value());
  }
  w.EndObject();
}

void WriteRow(JsonWriter& w, const ItemRef& row) {
  if (row == nullptr) {
    w.Null();
  } else {
    WriteObject(w, *row);
  }
}

void WriteRows(JsonWriter& w, const ItemList& rows) {
  if (rows == nullptr) {
    w.Null();
    return;
  }
  w.BeginArray();
  for (const ItemRef& row : *rows) WriteRow(w, row);
  w.EndArray();
}

void WriteUint(JsonWriter& w, std::string_view key, uint64_t v) {
  w.Key(key);
  w.Uint(v);
}

}  // namespace

std::string EncodeWireMap(const WireMap& data) {
  JsonWriter w(JsonMode::kChannel);
  w.BeginObject();
  for (const auto& [key, value] : data) {
    w.Key(key);
    std::visit(
        [&w](const auto& v) {
          using V = std::decay_t<decltype(v)>;
          if constexpr (std::is_same_v<V, std::string>) {
            w.String(v);
          } else if constexpr (std::is_same_v<V, int64_t>) {
            w.Int(v);
          } else if constexpr (std::is_same_v<V, uint64_t>) {
            w.Uint(v);
          } else if constexpr (std::is_same_v<V, bool>) {
            w.Bool(v);
          } else if constexpr (std::is_same_v<V, ItemRef>) {
            WriteRow(w, v);
          } else {
            WriteRows(w, v);
          }
        },
        value);
  }
  w.EndObject();
  return w.Take();
}

WireMap BulkListMessage::GetData() const {
  WireMap data{
      {"type", message_type}, {"channel", channel}, {"topic", topic}, {"items", items}, {"count", count},
  };
  if (is_minimal) data.emplace("isMinimal", true);
  if (epoch != 0) data.emplace("epoch", epoch);
  return data;
}

Result<std::string> BulkListMessage::Marshal() const {
  JsonWriter w(JsonMode::kChannel);
  w.BeginObject();
  WriteEnvelope(w);
  w.Field("channel", channel);
  w.Field("topic", topic);
  w.Key("items");
  WriteRows(w, items);
  w.Field("count", count);
  if (is_minimal) w.Field("isMinimal", true);
  if (epoch != 0) WriteUint(w, "epoch", epoch);
  w.EndObject();
  return w.Take();
}

WireMap ResourceEventMessage::GetData() const {
  return WireMap{
      {"type", message_type}, {"channel", channel}, {"topic", topic}, {"action", action}, {"item", item},
  };
}

Result<std::string> ResourceEventMessage::Marshal() const {
  JsonWriter w(JsonMode::kChannel);
  w.BeginObject();
  WriteEnvelope(w);
  w.Field("channel", channel);
  w.Field("topic", topic);
  w.Field("action", action);
  w.Key("item");
  WriteRow(w, item);
  w.EndObject();
  return w.Take();
}

WireMap InitialSyncMessage::GetData() const {
  WireMap data{
      {"type", message_type}, {"channel", channel}, {"topic", topic}, {"itemCount", item_count},
  };
  if (epoch != 0) data.emplace("epoch", epoch);
  return data;
}

Result<std::string> InitialSyncMessage::Marshal() const {
  JsonWriter w(JsonMode::kChannel);
  w.BeginObject();
  WriteEnvelope(w);
  w.Field("channel", channel);
  w.Field("topic", topic);
  w.Field("itemCount", item_count);
  if (epoch != 0) WriteUint(w, "epoch", epoch);
  w.EndObject();
  return w.Take();
}

WireMap CountUpdateMessage::GetData() const {
  return WireMap{
      {"type", message_type}, {"channel", channel}, {"topic", topic},
      {"group", group},       {"resource", resource}, {"count", count},
  };
}

Result<std::string> CountUpdateMessage::Marshal() const {
  JsonWriter w(JsonMode::kChannel);
  w.BeginObject();
  WriteEnvelope(w);
  w.Field("channel", channel);
  w.Field("topic", topic);
  w.Field("group", group);
  w.Field("resource", resource);
  w.Field("count", count);
  w.EndObject();
  return w.Take();
}

WireMap ClusterErrorMessage::GetData() const {
  return WireMap{
      {"type", message_type},       {"cluster", cluster}, {"errorCode", error_code},
      {"errorMessage", error_message}, {"details", details}, {"recoverable", recoverable},
  };
}

Result<std::string> ClusterErrorMessage::Marshal() const {
  JsonWriter w(JsonMode::kChannel);
  w.BeginObject();
  WriteEnvelope(w);
  w.Field("cluster", cluster);
  w.Field("errorCode", error_code);
  w.Field("errorMessage", error_message);
  if (!details.empty()) w.Field("details", details);
  w.Field("recoverable", recoverable);
  w.EndObject();
  return w.Take();
}

WireMap VClusterStatusMessage::GetData() const {
  return WireMap{
      {"type", message_type},     {"cluster", cluster},       {"state", state},
      {"generation", generation}, {"localPort", local_port}, {"detail", detail},
  };
}

Result<std::string> VClusterStatusMessage::Marshal() const {
  JsonWriter w(JsonMode::kChannel);
  w.BeginObject();
  WriteEnvelope(w);
  w.Field("cluster", cluster);
  w.Field("state", state);
  WriteUint(w, "generation", generation);
  if (local_port != 0) w.Field("localPort", local_port);
  if (!detail.empty()) w.Field("detail", detail);
  w.EndObject();
  return w.Take();
}

}  // namespace halcyra::watcher
