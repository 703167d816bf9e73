// The application channel's messages: the envelope every message starts
// with, the three records of the channel core (incoming, outgoing, error),
// the one JSON encoding they share, and the four error values of the channel.
//
// Encoding is the channel mode of JsonWriter: keys in declared order, no
// HTML escaping. Records are built by one task and not changed after they
// are handed to a send or broadcast; encoding is then safe from any task.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "common/error.h"
#include "common/time.h"

namespace halcyra {
class JsonWriter;
}

namespace halcyra::websocket::core {

// The name of a message type ("subscribe", "heartbeat", "batch", ...).
using MessageType = std::string;
// The name of one connection: a random version-4 UUID in its 36-character
// lower-case form, given by the hub.
using ConnectionID = std::string;
// One encoded message, shared (never copied, never changed) between the send
// queues of every connection it goes to.
using SharedBuffer = std::shared_ptr<const std::string>;

// --- the four error values ---------------------------------------------------
//
// Each is one Error with a text of its own; `IsError` tells whether an error
// is that value, also when it was wrapped.

// "connection is closed": sending on a connection that is not open.
const Error& ErrConnectionClosed();
// "invalid message format": a send over the size limit, an undecodable client
// message, a handler crash caught by the recovery stage.
const Error& ErrInvalidMessage();
// "handler not found": the router has no handler for the message type.
const Error& ErrHandlerNotFound();
// "rate limit exceeded": the rate-limit stage refused a message, a send queue
// is full, or the hub is at its connection limit.
const Error& ErrRateLimitExceeded();

// True when `err` or an error it wraps is the error value `sentinel`.
bool IsError(const Error& err, const Error& sentinel);

// --- contract ------------------------------------------------------------------

// Everything that can be sent on the channel.
class Message {
 public:
  virtual ~Message() = default;
  // The message's JSON text, or the encoder's error.
  virtual Result<std::string> Marshal() const = 0;
  virtual const MessageType& Type() const = 0;
  // Marshal's bytes as one shared buffer. Messages that keep their encoding
  // override it to hand out the kept buffer without a copy.
  virtual Result<SharedBuffer> MarshalShared() const;
};

// The envelope. JSON keys in this order: "type" (always), "id" (left out
// when empty), "timestamp" (always), "metadata" (left out when empty).
struct BaseMessage {
  BaseMessage() = default;
  // Type `type`, timestamp now (local clock).
  explicit BaseMessage(std::string_view type);

  MessageType message_type;
  std::string id;
  Time timestamp;
  boost::json::object metadata;

  // Writes the four envelope keys into the object `w` has open.
  void WriteEnvelope(JsonWriter& w) const;
};

// A message read from a client. Each handler reads the payload itself.
struct IncomingMessage : BaseMessage {
  // The "payload" value; empty when the key was missing (a JSON null is kept
  // as a null value).
  std::optional<boost::json::value> payload;

  // The payload as a JSON object, as a handler that expects an object reads
  // it: a missing payload fails ("unexpected end of JSON input"), null gives
  // an empty object, any other kind fails with the decoder's text.
  Result<boost::json::object> PayloadObject() const;
};

// A reply or notice to one connection or to all (heartbeat, log, terminal,
// metrics and discovery replies).
struct OutgoingMessage final : Message, BaseMessage {
  using BaseMessage::BaseMessage;
  // "payload", left out when absent.
  std::optional<boost::json::value> payload;

  Result<std::string> Marshal() const override;
  const MessageType& Type() const override { return message_type; }
};

// The reply to a client message that cannot be decoded.
struct ErrorMessage final : Message, BaseMessage {
  using BaseMessage::BaseMessage;
  std::string error;                        // "error", always written
  std::string code;                         // "code", left out when empty
  std::optional<boost::json::value> details;  // "details", left out when absent

  Result<std::string> Marshal() const override;
  const MessageType& Type() const override { return message_type; }
};

// An OutgoingMessage of `type` stamped now, with `payload`, no id or metadata.
OutgoingMessage NewOutgoingMessage(std::string_view type, std::optional<boost::json::value> payload = std::nullopt);
// An ErrorMessage of type "error" stamped now, with the text of `err` and `code`.
ErrorMessage NewErrorMessage(const Error& err, std::string_view code);

// --- codec ---------------------------------------------------------------------

// Any JSON value in the channel encoding.
std::string MarshalMessage(const boost::json::value& value);

// Decodes one client message. The text must be a JSON object (or null, which
// decodes to an empty message); "type" and "id" must be strings, "timestamp"
// RFC 3339 text, "metadata" an object, each also null; "payload" may be any
// value; unknown keys are ignored. The timestamp read is returned as sent:
// the hub replaces it by the time of receipt.
Result<IncomingMessage> DecodeIncomingMessage(std::string_view text);

}  // namespace halcyra::websocket::core
