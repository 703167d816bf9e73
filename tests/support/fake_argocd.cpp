/*
 * Runs an HTTPS server that plays Argo CD's login, application, sync and rollback calls, and
 * checks JSON bodies against swagger definitions. A request first uses up a queued scripted answer
 * if its path matches one; otherwise a login mints a session token, and other requests must carry
 * that token as a cookie before HandleAuthenticated sees them. SwaggerShapes walks a body and its
 * schema side by side and reports the first mismatch as text, which goes out in a 400 answer.
 * Applications, tokens, managed resources and scripts are shared with the server's handler and
 * guarded by one non-recursive mutex.
 */
#include "support/fake_argocd.h"

#include <fstream>
#include <sstream>

#include <fmt/format.h>

#include "common/json_writer.h"
#include "common/process.h"

namespace halcyra::testing {

namespace json = boost::json;

namespace {

// Argo CD's error body (grpc-gateway's runtimeError).
std::string ErrorBody(int grpc_code, const std::string& message) {
  // The code in the body is a gRPC status (3 invalid argument, 5 not found, 7 permission denied,
  // 16 unauthenticated); callers pass the matching HTTP status separately.
  return json::serialize(json::object{{"error", message}, {"code", grpc_code}, {"message", message}});
}

// Walks the "a=1; b=2" pairs and returns the first value under that exact name, or "" when there
// is none.
std::string Cookie(const MiniRequest& req, std::string_view name) {
  std::string header = req.Header("Cookie");
  std::string_view rest = header;
  while (!rest.empty()) {
    size_t semi = rest.find(';');
    std::string_view part = rest.substr(0, semi);
    while (!part.empty() && part.front() == ' ') part.remove_prefix(1);
    // The '=' must follow the name directly, so "argocd.tokens=x" does not pass for
    // "argocd.token"; the size test keeps the index in range.
    if (part.starts_with(name) && part.size() > name.size() && part[name.size()] == '=') {
      return std::string(part.substr(name.size() + 1));
    }
    // Needed to end the loop: npos + 1 wraps to 0, so the last part would be read again forever.
    if (semi == std::string_view::npos) break;
    rest.remove_prefix(semi + 1);
  }
  return "";
}

// "v1alpha1SyncStrategyApply" -> "syncStrategyApply": the JSON name Argo
// CD's generated swagger gives a struct embedded in another.
std::string EmbeddedName(std::string_view definition) {
  // Skips the lower-case and digit package prefix. A name without a capital gives an empty string,
  // which matches no ordinary property.
  size_t i = 0;
  while (i < definition.size() && !std::isupper(static_cast<unsigned char>(definition[i]))) ++i;
  std::string out(definition.substr(i));
  if (!out.empty()) out[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(out[0])));
  return out;
}

}  // namespace

const DeliveryModules& GetDeliveryModules() {
  // The static's initializer runs once even with concurrent callers, and a failure is kept too:
  // later calls get the same message without another try.
  static const DeliveryModules modules = [] {
    DeliveryModules m;
    ProcessOptions opts;
    opts.argv = {"/bin/bash", std::string(HALCYRA_SOURCE_DIR) + "/tests/support/delivery-modules/fetch.sh"};
    auto r = RunProcess(Context::WithTimeout(Context::Background(), std::chrono::minutes(20)), opts);
    if (!r) {
      m.message = "delivery-modules/fetch.sh did not run: " + r.error().message();
      return m;
    }
    // The script reports each directory as a KEY=path line on stdout; other lines are ignored. 14
    // and 18 are the lengths of the two keys with their '='.
    std::istringstream lines(r->stdout_data);
    for (std::string line; std::getline(lines, line);) {
      if (line.starts_with("ARGOCD_MODULE=")) m.argocd_dir = line.substr(14);
      if (line.starts_with("CROSSPLANE_MODULE=")) m.crossplane_dir = line.substr(18);
    }
    // Success means that both directories were printed; if either is missing, the script's whole
    // output becomes the reason.
    if (!m.ok()) m.message = "delivery-modules/fetch.sh gave no modules:\n" + r->stdout_data + r->stderr_data;
    return m;
  }();
  return modules;
}

// `error` may be null. The parser's detail in the message stays empty when the file could not be
// opened or has no "definitions".
std::optional<SwaggerShapes> SwaggerShapes::Load(const std::string& path, std::string* error) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  json::value doc;
  std::string err;
  if (!in || !ParseJson(text.str(), doc, &err) || !doc.is_object() || !doc.get_object().contains("definitions")) {
    if (error) *error = "cannot read " + path + ": " + err;
    return std::nullopt;
  }
  SwaggerShapes s;
  // Copied out because `doc` ends with this call, while the checks need the definitions as long as
  // the object lives.
  s.definitions_ = doc.get_object()["definitions"].as_object();
  return s;
}

bool SwaggerShapes::Has(const std::string& definition) const { return definitions_.contains(definition); }

// A schema without "$ref" resolves to itself. A reference outside "#/definitions/", or to a
// missing definition, gives null. One step is followed, and the result may point into
// definitions_, so it must not outlive this object.
const json::object* SwaggerShapes::Resolve(const json::object& schema) const {
  const json::value* ref = schema.if_contains("$ref");
  if (!ref || !ref->is_string()) return &schema;
  std::string_view r = ref->get_string();
  constexpr std::string_view kPrefix = "#/definitions/";
  if (!r.starts_with(kPrefix)) return nullptr;
  const json::value* def = definitions_.if_contains(r.substr(kPrefix.size()));
  return def && def->is_object() ? &def->get_object() : nullptr;
}

// Starts the path at the definition's name, so errors read like
// "sessionSessionCreateRequest.username: want a string". An unknown definition is an error, not a
// pass.
std::string SwaggerShapes::Check(const json::value& value, const std::string& definition) const {
  const json::value* def = definitions_.if_contains(definition);
  if (!def || !def->is_object()) return "no definition " + definition;
  return CheckSchema(value, def->get_object(), definition, 0);
}

// Calls itself for each field and array element, extending `where` so that the message names the
// exact spot. The first mismatch ends the walk; "" means the value fits.
std::string SwaggerShapes::CheckSchema(const json::value& v, const json::object& raw, const std::string& where,
                                       int depth) const {
  // Bounds the recursion: anything nested deeper than 32 levels is accepted unchecked.
  if (depth > 32) return "";
  const json::object* schema = Resolve(raw);
  if (!schema) return where + ": unresolvable $ref";
  // A schema with "properties" but no "type" counts as an object; with neither, the type stays
  // empty and any value passes at the end.
  std::string type = schema->contains("type") && (*schema).at("type").is_string()
                         ? std::string((*schema).at("type").get_string())
                         : (schema->contains("properties") ? "object" : "");
  if (type == "object") {
    if (!v.is_object()) return where + ": want an object";
    const json::value* props = schema->if_contains("properties");
    if (!props || !props->is_object()) return "";  // a free-form map
    // The keys an object may have: its properties, and the properties of
    // the structs embedded in it (inlined by Argo CD's JSON).
    std::map<std::string, const json::object*> allowed;
    for (const auto& p : props->get_object()) {
      if (!p.value().is_object()) continue;
      const json::object& ps = p.value().get_object();
      allowed[p.key()] = &ps;
      if (const json::value* ref = ps.if_contains("$ref"); ref && ref->is_string()) {
        std::string_view name = ref->get_string();
        name.remove_prefix(name.rfind('/') + 1);
        // Property "syncStrategyApply" referring to "v1alpha1SyncStrategyApply" counts as
        // embedded, so the inner struct's properties are also allowed directly in the outer
        // object. The nested form stays allowed as well, and inlining goes one level deep.
        if (EmbeddedName(name) == p.key()) {
          if (const json::object* inner = Resolve(ps); inner && inner->contains("properties")) {
            for (const auto& ip : inner->at("properties").as_object()) allowed[ip.key()] = &ip.value().as_object();
          }
        }
      }
    }
    for (const auto& kv : v.get_object()) {
      auto it = allowed.find(kv.key());
      if (it == allowed.end()) return fmt::format("{}: unknown field \"{}\"", where, std::string(kv.key()));
      // Null fits any known field whatever its type. The test comes after the lookup, so an
      // unknown key is refused even when null.
      if (kv.value().is_null()) continue;
      std::string err = CheckSchema(kv.value(), *it->second, where + "." + std::string(kv.key()), depth + 1);
      if (!err.empty()) return err;
    }
    return "";
  }
  if (type == "array") {
    if (!v.is_array()) return where + ": want an array";
    const json::value* items = schema->if_contains("items");
    if (!items || !items->is_object()) return "";
    // Null gets no exemption here: inside an array of strings it fails with "want a string".
    for (size_t i = 0; i < v.get_array().size(); ++i) {
      std::string err = CheckSchema(v.get_array()[i], items->get_object(), fmt::format("{}[{}]", where, i), depth + 1);
      if (!err.empty()) return err;
    }
    return "";
  }
  if (type == "string") return v.is_string() ? "" : where + ": want a string";
  if (type == "boolean") return v.is_bool() ? "" : where + ": want a boolean";
  if (type == "integer") {
    if (v.is_int64() || v.is_uint64()) return "";
    // Protobuf's JSON mapping writes 64-bit integers as strings, so "42" passes as well as 42,
    // while 42.0 is parsed as a double and fails.
    if (v.is_string() && !v.get_string().empty() &&
        v.get_string().find_first_not_of("-0123456789") == json::string::npos) {
      return "";
    }
    return where + ": want an integer";
  }
  if (type == "number") return v.is_number() ? "" : where + ": want a number";
  return "";
}

FakeArgoCD::FakeArgoCD(SwaggerShapes shapes, std::string argo_namespace, std::string admin_password)
    : shapes_(std::move(shapes)), argo_namespace_(std::move(argo_namespace)), password_(std::move(admin_password)) {
  MiniHttpServer::Options opts;
  opts.tls = true;
  opts.server_cert = TestPki::LoopbackServer(TestPki::MakeCa("fake-argocd-ca"));
  // Created last because the handler uses the members set above. It captures `this`, so the server
  // must be stopped before they go away.
  server_ = std::make_unique<MiniHttpServer>([this](const MiniRequest& req, MiniResponse& resp) { Handle(req, resp); },
                                             std::move(opts));
}

// Also runs after an explicit Stop(), so the server's Stop() has to accept a second call.
FakeArgoCD::~FakeArgoCD() { Stop(); }

void FakeArgoCD::Stop() { server_->Stop(); }
int FakeArgoCD::port() const { return server_->port(); }
std::string FakeArgoCD::target() const { return fmt::format("127.0.0.1:{}", port()); }

// The "ns/name" key must match the one HandleAuthenticated builds. Adding the same application
// twice changes nothing.
void FakeArgoCD::AddApplication(const std::string& ns, const std::string& name) {
  std::lock_guard lock(mu_);
  apps_.insert(ns + "/" + name);
}

// Replaces the whole list, which is the same for every known application.
void FakeArgoCD::SetManagedResources(json::array items) {
  std::lock_guard lock(mu_);
  managed_ = std::move(items);
}

// Appends, so a second call for the same prefix queues behind the answers still waiting.
void FakeArgoCD::Script(const std::string& path_prefix, std::vector<Scripted> answers) {
  std::lock_guard lock(mu_);
  for (auto& a : answers) scripted_[path_prefix].push_back(std::move(a));
}

std::vector<MiniRequest> FakeArgoCD::requests() const { return server_->requests(); }

std::vector<MiniRequest> FakeArgoCD::RequestsTo(const std::string& prefix) const {
  std::vector<MiniRequest> out;
  for (auto& r : server_->requests()) {
    if (r.path.starts_with(prefix)) out.push_back(std::move(r));
  }
  return out;
}

// Prefixes are tried in map order, so "/api/v1/" comes before "/api/v1/session" and wins while it
// has answers left. Emptied queues stay in the map and are skipped.
std::optional<FakeArgoCD::Scripted> FakeArgoCD::NextScripted(const std::string& path) {
  std::lock_guard lock(mu_);
  for (auto& [prefix, queue] : scripted_) {
    if (path.starts_with(prefix) && !queue.empty()) {
      Scripted s = std::move(queue.front());
      queue.pop_front();
      return s;
    }
  }
  return std::nullopt;
}

void FakeArgoCD::Handle(const MiniRequest& req, MiniResponse& resp) {
  // Comes before the login and the cookie check, so a script can replace any answer, even for a
  // request without a session.
  if (auto s = NextScripted(req.path)) {
    resp.Reply(s->status, s->body);
    return;
  }
  if (req.path == "/api/v1/session" && req.method == "POST") {
    json::value body;
    if (!ParseJson(req.body, body)) return (void)resp.Reply(400, ErrorBody(3, "invalid JSON"));
    // Must precede as_object() below: against an object definition, a body such as [] gets a 400
    // here instead of causing an exception.
    if (std::string err = shapes_.Check(body, "sessionSessionCreateRequest"); !err.empty()) {
      return (void)resp.Reply(400, ErrorBody(3, err));
    }
    const json::object& b = body.as_object();
    // contains() guards at(), which throws on a missing key. Missing and wrong credentials get the
    // same 401.
    if (!b.contains("username") || b.at("username") != "admin" || !b.contains("password") ||
        b.at("password") != json::value(password_)) {
      return (void)resp.Reply(401, ErrorBody(16, "Invalid username or password"));
    }
    std::string token;
    {
      std::lock_guard lock(mu_);
      // The counter makes each login's token distinct, starting at "fake-session-1". Tokens are
      // not removed, so earlier sessions stay valid after a new login.
      token = fmt::format("fake-session-{}", ++issued_);
      tokens_.insert(token);
    }
    return (void)resp.Reply(200, json::serialize(json::object{{"token", token}}));
  }
  {
    std::string token = Cookie(req, "argocd.token");
    // The block ends this lock before HandleAuthenticated takes the same mutex; holding it across
    // that call would deadlock.
    std::lock_guard lock(mu_);
    if (token.empty() || !tokens_.contains(token)) {
      return (void)resp.Reply(401, ErrorBody(16, "no session information"));
    }
  }
  constexpr std::string_view kApps = "/api/v1/applications/";
  // Reached with a valid session, so an unknown path without one gets 401, not 404.
  if (!req.path.starts_with(kApps)) return (void)resp.Reply(404, ErrorBody(5, "Not Found"));
  HandleAuthenticated(req, resp, req.path.substr(kApps.size()));
}

void FakeArgoCD::HandleAuthenticated(const MiniRequest& req, MiniResponse& resp, const std::string& app_path) {
  // "web/sync" gives name "web" and action "sync"; plain "web" leaves the action empty, which on
  // GET means the application itself.
  size_t slash = app_path.find('/');
  std::string name = app_path.substr(0, slash);
  std::string action = slash == std::string::npos ? "" : app_path.substr(slash + 1);
  json::value body;
  std::string app_ns;
  if (req.method == "POST") {
    if (!ParseJson(req.body, body)) return (void)resp.Reply(400, ErrorBody(3, "invalid JSON"));
    std::string def = action == "sync"       ? "applicationApplicationSyncRequest"
                      : action == "rollback" ? "applicationApplicationRollbackRequest"
                                             : "";
    if (def.empty()) return (void)resp.Reply(404, ErrorBody(5, "Not Found"));
    if (std::string err = shapes_.Check(body, def); !err.empty()) return (void)resp.Reply(400, ErrorBody(3, err));
    // A POST carries the namespace in its body, a GET in its query. as_object() relies on the
    // check above having refused non-objects.
    if (const json::value* ns = body.as_object().if_contains("appNamespace"); ns && ns->is_string()) {
      app_ns = ns->get_string();
    }
  } else if (req.method == "GET" && (action.empty() || action == "managed-resources")) {
    app_ns = req.Query("appNamespace");
    // The refresh type matters only when reading the application itself; leaving it out is fine.
    if (action.empty() && req.HasQuery("refresh") && req.Query("refresh") != "normal" && req.Query("refresh") != "hard") {
      return (void)resp.Reply(400, ErrorBody(3, "invalid refresh type " + req.Query("refresh")));
    }
  } else {
    return (void)resp.Reply(404, ErrorBody(5, "Not Found"));
  }
  if (app_ns.empty()) app_ns = argo_namespace_;
  std::lock_guard lock(mu_);
  // Comes after the request checks, so a malformed sync of an unknown application gets 400 rather
  // than 403.
  if (!apps_.contains(app_ns + "/" + name)) {
    return (void)resp.Reply(
        403, ErrorBody(7, fmt::format("permission denied: applications, get, {}/{}, sub: admin", app_ns, name)));
  }
  if (action == "managed-resources") {
    return (void)resp.Reply(200, json::serialize(json::object{{"items", managed_}}));
  }
  // GET, sync and rollback share this minimal answer; an accepted sync or rollback changes no
  // state here.
  json::object app{{"metadata", json::object{{"name", name}, {"namespace", app_ns}}},
                   {"spec", json::object{{"project", "default"}}}};
  resp.Reply(200, json::serialize(app));
}

}  // namespace halcyra::testing
