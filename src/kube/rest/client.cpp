/*
 * Turns calls on a cluster's resources into HTTP requests and parses the answers into JSON or
 * metadata lists. A ResourceClient builds a path and a RestRequest and passes it to DoJson or
 * DoMetadataList; both run ParseBody, which opens a Stream and feeds the parser chunk by chunk.
 * Stream and DoRaw take a token from the client's one limiter before Prepare converts the request
 * and the transport sends it. Stream turns an unsuccessful status into an error, so the parsers
 * see bodies of successful answers only, while DoRaw hands the answer back without looking at its
 * status.
 */
#include "kube/rest/client.h"

#include <cmath>

#include <boost/json.hpp>
#include <fmt/format.h>

#include "kube/apimachinery/paths.h"

namespace halcyra::kube {
namespace {

namespace json = boost::json;

// Bound of 4 MiB for the body of a failed answer, which Stream reads whole to build the error.
constexpr size_t kMaxErrorBody = 4 << 20;

// client-go's text for a body that broke off.
Error BodyReadError(const Error& cause) {
  return Error::Wrap("unexpected error when reading response body. Please retry. Original error", cause);
}

json::parse_options KubeParseOptions() {
  json::parse_options opts;
  // Boost.JSON stops at 32 levels by default, which deeply nested objects such as custom resource
  // schemas can exceed.
  opts.max_depth = 10000;
  opts.allow_invalid_utf8 = true;  // as Go's decoder, which substitutes U+FFFD
  return opts;
}

// The view points into `v`, so copy it before `v` changes or goes away. An absent field, a field
// that is not a string and an empty string all give an empty view.
std::string_view StringAt(const json::value& v, std::string_view key) {
  if (const auto* o = v.if_object()) {
    if (const auto* f = o->if_contains(key); f && f->is_string()) return f->get_string();
  }
  return {};
}

// Go's encoding/json text for a byte that cannot start a value.
std::string InvalidStartText(unsigned char c) {
  // Printable ASCII is shown as itself, so an HTML page gives '<'. Other bytes and the single
  // quote are shown in hex, so 0xef gives '\xef'.
  std::string shown = c >= 0x20 && c < 0x7f && c != '\'' ? fmt::format("'{}'", static_cast<char>(c))
                                                           : fmt::format("'\\x{:02x}'", c);
  return fmt::format("invalid character {} looking for beginning of value", shown);
}

// Looks at one byte only: "nope" passes here because of its n, and it is the parser that refuses
// it.
bool CanStartValue(unsigned char c) {
  return c == '{' || c == '[' || c == '"' || c == '-' || (c >= '0' && c <= '9') || c == 't' || c == 'f' ||
         c == 'n';
}

bool IsJsonSpace(unsigned char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// remainingItemCount when it is a non-negative integer that still fits in
// 64 bits once the `listed` items are added.
std::optional<int64_t> RemainingCount(const json::value& v, size_t listed) {
  int64_t n = 0;
  if (v.is_int64()) {
    n = v.get_int64();
  } else if (v.is_uint64() && v.get_uint64() <= static_cast<uint64_t>(INT64_MAX)) {
    n = static_cast<int64_t>(v.get_uint64());
  } else {
    return std::nullopt;
  }
  // Subtracting from the maximum, rather than adding to n, keeps the check itself from
  // overflowing: with 5 items listed the largest n accepted is INT64_MAX - 5.
  if (n < 0 || static_cast<uint64_t>(n) > static_cast<uint64_t>(INT64_MAX) - listed) return std::nullopt;
  return n;
}

// A non-null result is known to be an object, so callers use as_object on it without another
// check. It points into `v`.
const json::value* MetadataOf(const json::value& v) {
  if (const auto* o = v.if_object()) {
    if (const auto* m = o->if_contains("metadata"); m && m->is_object()) return m;
  }
  return nullptr;
}

}  // namespace

// ---------------------------------------------------------------------------
// TokenBucket

TokenBucket::TokenBucket(double qps, int burst, Clock& clock)
    : qps_(qps), burst_(burst < 1 ? 1 : burst), clock_(clock), tokens_(burst_), last_(clock.SteadyNow()) {}

// Refills by the time since the last call, then takes a token even when none is left; the negative
// balance is the debt that later callers queue behind. At 50 qps with an empty bucket, the first
// caller goes to -1 and waits 1/50 s = 20 ms, and a second one at the same instant goes to -2 and
// waits 40 ms. The sleeping is left to the caller, so the mutex is never held through it.
Clock::Duration TokenBucket::Reserve() {
  // Also keeps the division by qps_ below away from zero.
  if (qps_ <= 0) return Clock::Duration::zero();
  std::lock_guard lock(mu_);
  auto now = clock_.SteadyNow();
  double elapsed = std::chrono::duration<double>(now - last_).count();
  last_ = now;
  // The cap keeps an idle client from saving up more than one burst.
  tokens_ = std::min(burst_, tokens_ + elapsed * qps_);
  tokens_ -= 1;
  if (tokens_ >= 0) return Clock::Duration::zero();
  return std::chrono::duration_cast<Clock::Duration>(std::chrono::duration<double>(-tokens_ / qps_));
}

Status TokenBucket::Wait(const Context& ctx) {
  auto wait = Reserve();
  if (wait <= Clock::Duration::zero()) {
    // A context that has already ended fails here even though no wait was due, so no request is
    // opened for it.
    if (auto err = ctx.Err()) return std::unexpected(Error::Wrap("client rate limiter Wait returned an error", *err));
    return {};
  }
  if (auto st = clock_.SleepFor(ctx, wait); !st) {
    // Reserve released the mutex before the sleep, so it is taken again to pay the token back.
    // Waits already handed to other callers do not get shorter; only later reservations profit.
    std::lock_guard lock(mu_);
    tokens_ = std::min(burst_, tokens_ + 1);
    return std::unexpected(Error::Wrap("client rate limiter Wait returned an error", st.error()));
  }
  return {};
}

// ---------------------------------------------------------------------------
// Client

Client::Client(std::shared_ptr<ClusterTransport> transport, Clock& clock)
    : transport_(std::move(transport)),
      limiter_(transport_->config().qps, transport_->config().burst, clock) {}

Result<std::shared_ptr<Client>> Client::New(const RestConfig& config, ClientOptions options) {
  TransportOptions topts;
  topts.pool = options.pool;
  topts.credentials = std::move(options.credentials);
  topts.engine = options.engine;
  auto transport = ClusterTransport::New(config, std::move(topts));
  if (!transport) return std::unexpected(transport.error());
  // The client must be owned by a shared_ptr, because Resource and MetadataResource call
  // shared_from_this. A clock from the options is kept by reference and has to outlive the client.
  return std::make_shared<Client>(std::move(*transport), options.clock ? *options.clock : SystemClock());
}

// Moves the body out of `req`, so a request can be prepared only once. The target stays in place,
// because Stream still needs it for the error of a failed answer.
HttpRequest Client::Prepare(RestRequest& req) const {
  HttpRequest http;
  http.method = req.method;
  http.url = req.path;
  if (!req.query.empty()) http.url += "?" + EncodeQuery(req.query);
  if (!req.accept.empty()) http.headers.Add("Accept", req.accept);
  if (!req.body.empty()) http.headers.Add("Content-Type", req.content_type);
  http.body = std::move(req.body);
  http.max_buffered = req.max_buffered;
  // DoRaw and ParseBody fill in their own bound beforehand, so only a direct call of Stream gets
  // here without one.
  http.max_body = req.max_body.value_or(kUnboundedBody);
  if (req.target.verb.empty()) req.target.verb = req.method;
  return http;
}

// A timeout of zero or less means none. Callers derive the context before they ask the limiter, so
// the time spent waiting for a token counts against the timeout.
Context Client::CallContext(const Context& ctx) const {
  auto timeout = transport_->config().timeout;
  return timeout > std::chrono::milliseconds::zero() ? Context::WithTimeout(ctx, timeout) : ctx;
}

Result<HttpResponse> Client::DoRaw(const Context& parent, RestRequest req) {
  Context ctx = CallContext(parent);
  if (auto st = limiter_.Wait(ctx); !st) return std::unexpected(st.error());
  if (!req.max_body) req.max_body = kMaxListBodyBytes;
  return transport_->Do(ctx, Prepare(req));
}

// Uses the caller's context as it is: a configured timeout would cut off a long-lived watch or log
// stream.
Result<std::unique_ptr<ResponseStream>> Client::Stream(const Context& ctx, RestRequest req) {
  if (auto st = limiter_.Wait(ctx); !st) return std::unexpected(st.error());
  auto stream = transport_->Open(ctx, Prepare(req));
  if (!stream) return std::unexpected(stream.error());
  int status = (*stream)->status();
  // The success range of client-go. Anything else, redirects and 207 included, is an error.
  if (status >= 200 && status <= 206) return stream;
  auto body = (*stream)->ReadAll(ctx, kMaxErrorBody);
  if (!body) {
    // Without its body the answer cannot be told apart from the code's
    // generic text: say what broke, as client-go does.
    return std::unexpected(BodyReadError(body.error()));
  }
  return std::unexpected(ErrorFromResponse(status, (*stream)->headers().Get("Content-Type"), *body, req.target));
}

// Feeds the body to `parser` as it arrives (the parser works while the next
// bytes are on their way, and the text is never held whole) and finishes
// it; the body's size.
template <typename Parser>
Result<size_t> Client::ParseBody(const Context& parent, RestRequest req, Parser& parser) {
  Context ctx = CallContext(parent);
  // Must be set before Stream, where an unset bound means an unbounded body.
  if (!req.max_body) req.max_body = kMaxObjectBodyBytes;
  auto stream = Stream(ctx, std::move(req));
  if (!stream) return std::unexpected(stream.error());
  size_t total = 0;
  bool started = false;  // a byte other than white space came
  for (;;) {
    auto chunk = (*stream)->Read(ctx);
    if (!chunk) {
      // Past the bound: the error names the URL and the bound already.
      if ((*stream)->body_limit_exceeded()) return std::unexpected(chunk.error());
      return std::unexpected(BodyReadError(chunk.error()));
    }
    // An empty chunk marks the end of the body.
    if (chunk->empty()) break;
    total += chunk->size();
    if (!started) {
      // Finds the first byte that is not white space, in whichever chunk it comes, to report a
      // non-JSON answer in Go's words instead of the parser's. If the first chunk is "\n" and the
      // second "<html>", `started` stays false after the first and the second is refused at '<'.
      for (unsigned char c : *chunk) {
        if (IsJsonSpace(c)) continue;
        started = true;
        if (!CanStartValue(c)) {
          (*stream)->Cancel();
          return Failf("failed to decode response body: {}", InvalidStartText(c));
        }
        break;
      }
    }
    boost::system::error_code ec;
    parser.write(chunk->data(), chunk->size(), ec);
    if (ec) {
      (*stream)->Cancel();
      return Failf("failed to decode response body: {}", ec.message());
    }
  }
  // With no bytes at all, finish would report an incomplete document. The callers decide instead:
  // DoJson returns null, DoMetadataList an error.
  if (total == 0) return total;
  boost::system::error_code ec;
  // Catches a body that ended too early, such as one that stops inside an array; each write
  // succeeds on such a text.
  parser.finish(ec);
  if (ec) return Failf("failed to decode response body: {}", ec.message());
  return total;
}

Result<json::value> Client::DoJson(const Context& ctx, RestRequest req, json::storage_ptr storage) {
  // First buffer for the parser's temporary data, to spare heap allocations. It is declared before
  // the parser because it has to outlive it.
  unsigned char temp[8192];
  json::stream_parser parser(json::storage_ptr(), KubeParseOptions(), temp);
  // The storage given to the constructor serves the parser's temporary data, the one given to
  // reset the resulting value. Keeping them apart leaves a caller's arena free of parsing scraps.
  parser.reset(std::move(storage));
  auto read = ParseBody(ctx, std::move(req), parser);
  if (!read) return std::unexpected(read.error());
  // The parser holds no finished value in this case, so release must not be reached.
  if (*read == 0) return json::value(nullptr);
  return parser.release();
}

Result<MetadataList> Client::DoMetadataList(const Context& ctx, RestRequest req, bool annotations) {
  MetadataListParser parser(annotations);
  auto read = ParseBody(ctx, std::move(req), parser);
  if (!read) return std::unexpected(read.error());
  if (*read == 0) return Fail("failed to decode response body: the list is not a JSON object");
  return parser.release();
}

ResourceClient Client::Resource(GroupVersionResource gvr) {
  // The returned value shares ownership of the client and stays usable after the caller drops its
  // own pointer.
  return ResourceClient(shared_from_this(), std::move(gvr), false);
}

ResourceClient Client::MetadataResource(GroupVersionResource gvr) {
  return ResourceClient(shared_from_this(), std::move(gvr), true);
}

// ---------------------------------------------------------------------------
// ObjectList

json::array& ObjectList::items() {
  // Requires `list` to be an object. Unlike the const overload, this one may change the list:
  // absent or non-array items are replaced by an empty array, made in the object's own storage so
  // that added items land in the same arena.
  auto& o = list.as_object();
  auto* items = o.if_contains("items");
  if (!items || !items->is_array()) items = &(o["items"] = json::array(o.storage()));
  return items->as_array();
}

const json::array& ObjectList::items() const {
  // One shared empty array, so that a reference can be returned without touching the list.
  static const json::array empty;
  const auto* o = list.if_object();
  if (!o) return empty;
  const auto* items = o->if_contains("items");
  return items && items->is_array() ? items->get_array() : empty;
}

std::string_view PatchContentType(PatchType type) {
  switch (type) {
    case PatchType::kMerge: return "application/merge-patch+json";
    case PatchType::kJson: return "application/json-patch+json";
    case PatchType::kStrategicMerge: return "application/strategic-merge-patch+json";
    case PatchType::kApply: return "application/apply-patch+yaml";
  }
  // Reached only by a value outside the enumerators.
  return "application/merge-patch+json";
}

// ---------------------------------------------------------------------------
// ResourceClient

ResourceClient ResourceClient::Namespace(std::string ns) const {
  ResourceClient copy = *this;
  copy.namespace__ = std::move(ns);
  return copy;
}

// Serves error texts only and has no effect on the URL. The name is empty for calls on the
// collection.
RequestTarget ResourceClient::Target(std::string_view verb, const std::string& name) const {
  return RequestTarget{std::string(verb), gvr_.group, gvr_.resource, name};
}

Result<std::string> ResourceClient::Path(const std::string& name, const std::string& subresource) const {
  ApiPath p;
  p.group = gvr_.group;
  p.version = gvr_.version;
  p.resource = gvr_.resource;
  p.namespace_ = namespace__;
  p.name = name;
  p.subresource = subresource;
  return BuildApiPath(p);
}

Result<json::value> ResourceClient::Get(const Context& ctx, const std::string& name,
                                        const std::string& subresource) const {
  // An empty name would give the path of the collection, and the answer would be a list instead of
  // an object.
  if (name.empty()) return Fail("resource name may not be empty", ErrorKind::kInvalid);
  auto path = Path(name, subresource);
  if (!path) return std::unexpected(path.error());
  RestRequest req;
  req.path = *path;
  req.accept = std::string(metadata_only_ ? kAcceptMetadata : kAcceptJson);
  req.target = Target("GET", name);
  return client_->DoJson(ctx, std::move(req));
}

// Shared by List and ListMetadata, so both send the same query under the same bounds. Options left
// unset are not sent, which leaves the choice to the server.
Result<RestRequest> ResourceClient::ListRequest(const ListOptions& opts) const {
  auto path = Path();
  if (!path) return std::unexpected(path.error());
  RestRequest req;
  req.path = *path;
  req.accept = std::string(metadata_only_ ? kAcceptMetadataList : kAcceptJson);
  req.target = Target("GET");
  if (!opts.label_selector.empty()) req.query.emplace_back("labelSelector", opts.label_selector);
  if (!opts.field_selector.empty()) req.query.emplace_back("fieldSelector", opts.field_selector);
  if (opts.limit > 0) req.query.emplace_back("limit", std::to_string(opts.limit));
  if (!opts.continue_token.empty()) req.query.emplace_back("continue", opts.continue_token);
  if (!opts.resource_version.empty()) req.query.emplace_back("resourceVersion", opts.resource_version);
  if (!opts.resource_version_match.empty()) {
    req.query.emplace_back("resourceVersionMatch", opts.resource_version_match);
  }
  // An explicit 0 is sent here, whereas a limit of 0 is left out.
  if (opts.timeout_seconds) req.query.emplace_back("timeoutSeconds", std::to_string(*opts.timeout_seconds));
  // The engine keeps at most 1 MiB ahead of the parser.
  req.max_buffered = 1 << 20;
  // Without a bound set here, ParseBody would apply the one meant for single objects.
  req.max_body = opts.max_bytes > 0 ? opts.max_bytes : kMaxListBodyBytes;
  return req;
}

Result<MetadataList> ResourceClient::ListMetadata(const Context& ctx, const ListOptions& opts, bool annotations) const {
  // What the server sends still depends on metadata_only_: on a plain ResourceClient this asks for
  // full objects, and the saving is in parsing only.
  auto req = ListRequest(opts);
  if (!req) return std::unexpected(req.error());
  return client_->DoMetadataList(ctx, std::move(*req), annotations);
}

Result<ObjectList> ResourceClient::List(const Context& ctx, const ListOptions& opts) const {
  auto req = ListRequest(opts);
  if (!req) return std::unexpected(req.error());
  // The list lives in one arena (a quarter less memory than the heap, and
  // faster to build).
  auto body = client_->DoJson(ctx, std::move(*req), json::make_shared_resource<json::monotonic_resource>());
  if (!body) return std::unexpected(body.error());
  // An empty body arrives here as null and is refused as well.
  if (!body->is_object()) return Fail("failed to decode response body: the list is not a JSON object");
  // Absent or null items are an empty list; any other non-array is broken.
  if (const auto* items = body->as_object().if_contains("items"); items && !items->is_array() && !items->is_null()) {
    return Failf("failed to decode response body: the list's items is {}, not an array",
                 items->is_object() ? "an object" : items->is_string() ? "a string" : items->is_bool() ? "a bool" : "a number");
  }
  // Constructed, not assigned: assigning across memory resources copies.
  ObjectList out{.list = std::move(*body)};
  if (const auto* meta = MetadataOf(out.list)) {
    out.resource_version = std::string(StringAt(*meta, "resourceVersion"));
    out.continue_token = std::string(StringAt(*meta, "continue"));
    if (const auto* rem = meta->as_object().if_contains("remainingItemCount")) {
      // items() may insert the missing array into the outer object and move its members, `meta`
      // included, so read everything needed through `meta` before this call. `rem` stays valid,
      // since it points into the metadata object's own table.
      out.remaining_item_count = RemainingCount(*rem, out.items().size());
    }
  }
  return out;
}

Result<json::value> ResourceClient::Create(const Context& ctx, const json::value& obj) const {
  auto path = Path();
  if (!path) return std::unexpected(path.error());
  std::string name;
  // The name is used for error texts only, so an object without one, such as one that relies on
  // generateName, is sent all the same.
  if (const auto* meta = MetadataOf(obj)) name = std::string(StringAt(*meta, "name"));
  RestRequest req;
  req.method = "POST";
  req.path = *path;
  req.body = json::serialize(obj);
  req.target = Target("POST", name);
  return client_->DoJson(ctx, std::move(req));
}

Result<json::value> ResourceClient::Update(const Context& ctx, const json::value& obj,
                                           const std::string& subresource) const {
  std::string name;
  // Taking the name from the object keeps the path and the body in agreement. A resourceVersion in
  // the object is sent along, and the API server answers with a conflict when it is out of date.
  if (const auto* meta = MetadataOf(obj)) name = std::string(StringAt(*meta, "name"));
  if (name.empty()) return Fail("name is required", ErrorKind::kInvalid);
  auto path = Path(name, subresource);
  if (!path) return std::unexpected(path.error());
  RestRequest req;
  req.method = "PUT";
  req.path = *path;
  req.body = json::serialize(obj);
  req.target = Target("PUT", name);
  return client_->DoJson(ctx, std::move(req));
}

Result<json::value> ResourceClient::Delete(const Context& ctx, const std::string& name,
                                           const DeleteOptions& opts) const {
  // This check matters most here: DELETE on the collection path removes every object in it.
  if (name.empty()) return Fail("resource name may not be empty", ErrorKind::kInvalid);
  auto path = Path(name);
  if (!path) return std::unexpected(path.error());
  json::object body{{"kind", "DeleteOptions"}, {"apiVersion", "v1"}};
  // A grace period of 0 is sent and asks for immediate deletion, while an unset one leaves the
  // resource's default in force.
  if (opts.grace_period_seconds) body["gracePeriodSeconds"] = *opts.grace_period_seconds;
  if (!opts.propagation_policy.empty()) body["propagationPolicy"] = opts.propagation_policy;
  RestRequest req;
  req.method = "DELETE";
  req.path = *path;
  req.body = json::serialize(body);
  req.target = Target("DELETE", name);
  return client_->DoJson(ctx, std::move(req));
}

Result<json::value> ResourceClient::Patch(const Context& ctx, const std::string& name, PatchType type,
                                          std::string_view body, const PatchOptions& opts,
                                          const std::string& subresource) const {
  if (name.empty()) return Fail("resource name may not be empty", ErrorKind::kInvalid);
  // Server-side apply records which manager owns each field, so the server needs a name; checking
  // here saves the round trip.
  if (type == PatchType::kApply && opts.field_manager.empty()) {
    return Fail("PatchOptions.fieldManager is required for apply requests", ErrorKind::kInvalid);
  }
  auto path = Path(name, subresource);
  if (!path) return std::unexpected(path.error());
  RestRequest req;
  req.method = "PATCH";
  req.path = *path;
  req.body = std::string(body);
  // Tells the server how to read the patch; the body itself is passed through unchecked.
  req.content_type = std::string(PatchContentType(type));
  req.target = Target("PATCH", name);
  if (!opts.field_manager.empty()) req.query.emplace_back("fieldManager", opts.field_manager);
  // Dropped for the other patch types, for which the API server rejects the parameter.
  if (opts.force && type == PatchType::kApply) req.query.emplace_back("force", "true");
  return client_->DoJson(ctx, std::move(req));
}

Result<std::string> ServiceProxyPath(const std::string& ns, const std::string& scheme, const std::string& name,
                                     const std::string& port, const std::string& path) {
  if (name.empty()) return Fail("service name may not be empty", ErrorKind::kInvalid);
  // The API server expects scheme, name and port joined in one path segment: "https", "web" and
  // "8443" give "https:web:8443", and a name alone stays "web".
  std::string target = scheme.empty() ? name : scheme + ":" + name;
  if (!port.empty()) target += ":" + port;
  ApiPath p;
  p.version = "v1";
  p.resource = "services";
  p.namespace_ = ns;
  p.name = target;
  p.subresource = "proxy";
  p.suffix = path;
  return BuildApiPath(p);
}

}  // namespace halcyra::kube
