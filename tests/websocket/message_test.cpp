/*
 * Pins down the JSON text of channel messages in both directions, with no socket or server
 * involved. On the way out, a message is built, marshalled and parsed again, so key order can be
 * checked as well as values. On the way in, raw text goes through DecodeIncomingMessage, which
 * yields a message or refuses the shape. Error identity and the adapter from a lambda to a handler
 * are covered too.
 */
#include "websocket/core/message.h"

#include <gtest/gtest.h>

#include "channel_fixtures.h"
#include "websocket/core/handler.h"

namespace halcyra::websocket::core {
namespace {

using testing::Json;

// Boost.JSON objects iterate in insertion order, so after a parse this gives the keys in the order
// they had in the text.
std::vector<std::string> Keys(const boost::json::object& o) {
  std::vector<std::string> keys;
  for (const auto& kv : o) keys.emplace_back(kv.key());
  return keys;
}

TEST(ChannelMessage, OutgoingWithoutPayloadHasTypeAndTimestampOnly) {
  auto text = NewOutgoingMessage("heartbeat").Marshal();
  ASSERT_TRUE(text);
  auto v = Json(*text).as_object();
  EXPECT_EQ(Keys(v), (std::vector<std::string>{"type", "timestamp"}));
  EXPECT_EQ(v.at("type"), "heartbeat");
  EXPECT_TRUE(Time::ParseRFC3339(std::string_view(v.at("timestamp").as_string())));
}

TEST(ChannelMessage, EnvelopeKeysComeFirstInOrder) {
  OutgoingMessage m = NewOutgoingMessage("logs", Json(R"({"line":"x"})"));
  // The payload was set first and the id and metadata after it, yet the payload must come out
  // last: the order belongs to Marshal, not to the assignments.
  m.id = "abc";
  m.metadata["k"] = 1;
  auto v = Json(*m.Marshal()).as_object();
  EXPECT_EQ(Keys(v), (std::vector<std::string>{"type", "id", "timestamp", "metadata", "payload"}));
}

TEST(ChannelMessage, ErrorReplyForUndecodableMessage) {
  auto text = NewErrorMessage(ErrInvalidMessage(), "INVALID_FORMAT").Marshal();
  ASSERT_TRUE(text);
  auto v = Json(*text).as_object();
  EXPECT_EQ(Keys(v), (std::vector<std::string>{"type", "timestamp", "error", "code"}));
  EXPECT_EQ(v.at("type"), "error");
  EXPECT_EQ(v.at("error"), "invalid message format");
  EXPECT_EQ(v.at("code"), "INVALID_FORMAT");
}

TEST(ChannelMessage, NoHtmlEscaping) {
  auto text = NewOutgoingMessage("x", boost::json::value("<a> & <b>")).Marshal();
  EXPECT_NE(text->find(R"("payload":"<a> & <b>")"), std::string::npos) << *text;
}

TEST(ChannelMessage, ErrorValuesAreDistinctAndSurviveWrapping) {
  const Error* all[] = {&ErrConnectionClosed(), &ErrInvalidMessage(), &ErrHandlerNotFound(), &ErrRateLimitExceeded()};
  for (const Error* a : all) {
    // Compares all 16 ordered pairs; a match is expected just on the diagonal, where both pointers
    // name the same error object.
    for (const Error* b : all) EXPECT_EQ(IsError(*a, *b), a == b) << a->message() << " vs " << b->message();
  }
  Error wrapped = Error::Wrap("sending log line", ErrRateLimitExceeded());
  EXPECT_TRUE(IsError(wrapped, ErrRateLimitExceeded()));
  EXPECT_FALSE(IsError(wrapped, ErrConnectionClosed()));
  EXPECT_FALSE(IsError(Error("some other failure"), ErrConnectionClosed()));
}

TEST(ChannelMessage, DecodeAcceptsWhatClientsSend) {
  // Covers a fractional second with a zone offset, and an unknown key ("extra"), which must not
  // make decoding fail.
  auto m = DecodeIncomingMessage(
      R"({"type":"subscribe","id":"7","timestamp":"2024-05-01T10:00:00.5+02:00","metadata":{"a":1},)"
      R"("payload":{"topic":"counts:c1"},"extra":[1,2]})");
  ASSERT_TRUE(m) << m.error().message();
  EXPECT_EQ(m->message_type, "subscribe");
  EXPECT_EQ(m->id, "7");
  EXPECT_EQ(m->metadata.at("a"), 1);
  EXPECT_EQ(m->payload->at("topic"), "counts:c1");

  // An explicit null is accepted for these fields. For the payload it stays visible: the optional
  // is set and holds a JSON null, which PayloadObject treats differently from a missing payload.
  auto nulls = DecodeIncomingMessage(R"({"type":"x","timestamp":null,"id":null,"metadata":null,"payload":null})");
  ASSERT_TRUE(nulls);
  ASSERT_TRUE(nulls->payload);
  EXPECT_TRUE(nulls->payload->is_null());
  EXPECT_TRUE(DecodeIncomingMessage("null"));  // an empty message, routed nowhere
}

TEST(ChannelMessage, DecodeRefusesWrongShapes) {
  const char* bad[] = {
      "not json",
      R"({"type":"x")",
      R"([1,2])",
      R"("text")",
      R"({"type":"x","timestamp":1714557600})",
      R"({"type":"x","timestamp":"yesterday"})",
      R"({"type":"x","timestamp":"2024-05-01 10:00:00"})",
      R"({"type":7})",
      R"({"type":"x","id":1})",
      R"({"type":"x","metadata":[1]})",
  };
  for (const char* text : bad) EXPECT_FALSE(DecodeIncomingMessage(text)) << text;
}

TEST(ChannelMessage, PayloadObjectAsHandlersReadIt) {
  // Four states are told apart: missing fails, null reads as an empty object, a string fails, and
  // an object is returned as it is.
  IncomingMessage m;
  EXPECT_FALSE(m.PayloadObject());  // missing
  m.payload = boost::json::value(nullptr);
  ASSERT_TRUE(m.PayloadObject());
  EXPECT_TRUE(m.PayloadObject()->empty());
  m.payload = boost::json::value("text");
  EXPECT_FALSE(m.PayloadObject());
  m.payload = Json(R"({"topic":"t"})");
  EXPECT_EQ(m.PayloadObject()->at("topic"), "t");
}

TEST(ChannelMessage, FuncHandlerDeclaresNoTypes) {
  auto h = HandlerFromFunc([](const Context&, const ConnectionPtr&, const IncomingMessage&) { return Status{}; });
  EXPECT_TRUE(h->MessageTypes().empty());
}

}  // namespace
}  // namespace halcyra::websocket::core
