/*
 * Turns client text into message records and records back into JSON text. Decoding parses the text
 * once and sorts its top-level keys into a record, leaving the payload unread until a handler asks
 * for it as an object. Encoding opens one object, writes the shared envelope first and then the
 * record's own keys. Failures travel as Result values, and the channel's error values are
 * recognised by their text.
 */
#include "websocket/core/message.h"

#include <boost/json.hpp>

#include "common/json_reader.h"
#include "common/json_writer.h"

namespace halcyra::websocket::core {

// A function-local static is built on the first call, so the error values here can be used even
// while other globals are still being initialised; callers share one object by reference.
const Error& ErrConnectionClosed() {
  static const Error err("connection is closed", ErrorKind::kClosed);
  return err;
}

const Error& ErrInvalidMessage() {
  static const Error err("invalid message format", ErrorKind::kInvalid);
  return err;
}

const Error& ErrHandlerNotFound() {
  static const Error err("handler not found", ErrorKind::kNotFound);
  return err;
}

const Error& ErrRateLimitExceeded() {
  static const Error err("rate limit exceeded");
  return err;
}

// Matches on the text, not on kind or address, so the texts of the error values must stay
// distinct.
bool IsError(const Error& err, const Error& sentinel) { return err.HasMessage(sentinel.message()); }

// Moves the encoded text into the buffer, so it is built once however many queues end up holding
// the pointer.
Result<SharedBuffer> Message::MarshalShared() const {
  auto bytes = Marshal();
  if (!bytes) return std::unexpected(bytes.error());
  return std::make_shared<const std::string>(std::move(*bytes));
}

BaseMessage::BaseMessage(std::string_view type) : message_type(type), timestamp(Time::NowLocal()) {}

void BaseMessage::WriteEnvelope(JsonWriter& w) const {
  w.Field("type", message_type);
  if (!id.empty()) w.Field("id", id);
  w.Field("timestamp", timestamp.FormatRFC3339Nano());
  if (!metadata.empty()) {
    w.Key("metadata");
    w.Value(metadata);
  }
}

Result<boost::json::object> IncomingMessage::PayloadObject() const {
  if (!payload) return Fail("unexpected end of JSON input", ErrorKind::kInvalid);
  // With null read as an object without keys, a handler sees each key as missing instead of a
  // decoding failure.
  if (payload->is_null()) return boost::json::object();
  if (!payload->is_object()) {
    return Fail(fmt::format("json: cannot unmarshal {} into Go value of type map[string]interface {{}}",
                            JsonKindName(*payload)),
                ErrorKind::kInvalid);
  }
  return payload->as_object();
}

Result<std::string> OutgoingMessage::Marshal() const {
  JsonWriter w(JsonMode::kChannel);
  w.BeginObject();
  WriteEnvelope(w);
  if (payload) w.Field("payload", *payload);
  w.EndObject();
  return w.Take();
}

Result<std::string> ErrorMessage::Marshal() const {
  JsonWriter w(JsonMode::kChannel);
  w.BeginObject();
  WriteEnvelope(w);
  w.Field("error", error);
  if (!code.empty()) w.Field("code", code);
  if (details) w.Field("details", *details);
  w.EndObject();
  return w.Take();
}

OutgoingMessage NewOutgoingMessage(std::string_view type, std::optional<boost::json::value> payload) {
  OutgoingMessage m(type);
  m.payload = std::move(payload);
  return m;
}

ErrorMessage NewErrorMessage(const Error& err, std::string_view code) {
  ErrorMessage m("error");
  m.error = err.message();
  m.code = std::string(code);
  return m;
}

std::string MarshalMessage(const boost::json::value& value) { return EncodeJson(value, JsonMode::kChannel); }

Result<IncomingMessage> DecodeIncomingMessage(std::string_view text) {
  boost::json::value doc;
  std::string parse_error;
  if (!ParseJson(text, doc, &parse_error)) return Fail(parse_error, ErrorKind::kInvalid);
  IncomingMessage msg;
  if (doc.is_null()) return msg;
  if (!doc.is_object()) {
    return Fail(fmt::format("json: cannot unmarshal {} into Go value of type core.IncomingMessage", JsonKindName(doc)),
                ErrorKind::kInvalid);
  }
  // The first field of a wrong kind ends the decoding; the half-filled message is dropped with it.
  auto wrong = [](std::string_view key, const boost::json::value& v) {
    return Fail(fmt::format("json: cannot unmarshal {} into Go struct field IncomingMessage.{}", JsonKindName(v), key),
                ErrorKind::kInvalid);
  };
  for (const auto& kv : doc.as_object()) {
    std::string_view key = kv.key();
    const boost::json::value& v = kv.value();
    if (key == "type" || key == "id") {
      // A null leaves the field at its default, as if the key were missing:
      // {"type":"subscribe","id":null,"x":1} gives message_type "subscribe", an empty id and no
      // payload.
      if (v.is_null()) continue;
      if (!v.is_string()) return wrong(key, v);
      (key == "type" ? msg.message_type : msg.id) = std::string(v.as_string());
    } else if (key == "timestamp") {
      if (v.is_null()) continue;
      if (!v.is_string()) return wrong(key, v);
      auto t = Time::ParseRFC3339(std::string_view(v.as_string()));
      if (!t) return Fail(fmt::format("parsing time \"{}\" as RFC 3339: cannot parse", std::string_view(v.as_string())),
                          ErrorKind::kInvalid);
      msg.timestamp = *t;
    } else if (key == "metadata") {
      if (v.is_null()) continue;
      if (!v.is_object()) return wrong(key, v);
      msg.metadata = v.as_object();
    } else if (key == "payload") {
      // Stored without a check of its kind; PayloadObject does that check when a handler needs an
      // object.
      msg.payload = v;
    }
  }
  return msg;
}

}  // namespace halcyra::websocket::core
