// Create and update from YAML. Create writes every object of a body of one
// or more documents, one after another with a background context (a failed
// document does not stop the others; nothing created is undone); update
// replaces one object, creating it when the server does not know it. After
// each write the object's items topic is announced, and the cached answers
// it makes stale are deleted: the detail entry under the key every detail
// route uses (DetailCacheKey) and the dashboard entry.
#include "api/yaml_apply.h"

#include <boost/json.hpp>
#include <fmt/format.h>

#include "api/cache_keys.h"
#include "api/handler.h"
#include "api/templates.h"
#include "cache/cache.h"
#include "common/json_reader.h"
#include "http/request_context.h"
#include "kube/apimachinery/yaml_json.h"
#include "topics/topics.h"

namespace halcyra::api {
namespace {

namespace json = boost::json;

// Both newlines belong to the separator, so a "---" on the first line of a body, or one followed
// by a space or "\r", stays inside its piece.
constexpr std::string_view kSeparator = "\n---\n";

// Returns a view into `s`, not a copy. For "  a b \n" the first kept index is 2 and the last is 4,
// so the length is 4 - 2 + 1 = 3.
std::string_view TrimSpace(std::string_view s) {
  constexpr std::string_view kSpace = " \t\n\r\v\f";
  size_t start = s.find_first_not_of(kSpace);
  if (start == std::string_view::npos) return {};
  return s.substr(start, s.find_last_not_of(kSpace) - start + 1);
}

Error Invalid(std::string text) { return Error(std::move(text), ErrorKind::kInvalid); }

std::string JoinErrors(const std::vector<std::string>& errors) {
  std::string out;
  for (const auto& e : errors) {
    if (!out.empty()) out += "; ";
    out += e;
  }
  return out;
}

}  // namespace

// The pieces are views into `body`, which must outlive them. An empty body gives one empty piece,
// not an empty list.
std::vector<std::string_view> SplitYamlDocuments(std::string_view body) {
  std::vector<std::string_view> pieces;
  size_t start = 0;
  while (true) {
    size_t at = body.find(kSeparator, start);
    if (at == std::string_view::npos) {
      pieces.push_back(body.substr(start));
      return pieces;
    }
    pieces.push_back(body.substr(start, at - start));
    // For "a\n---\nb" the match is at 1 and the search resumes at 6, leaving "b". The closing
    // newline is used up, so in "a\n---\n---\nb" the second marker does not match and the last
    // piece is "---\nb".
    start = at + kSeparator.size();
  }
}

bool SkippedYamlPiece(std::string_view piece) {
  std::string_view trimmed = TrimSpace(piece);
  // Only a lone "---" is skipped here; "---" followed by comment lines fails the '#' test below
  // and goes on to the decoder.
  if (trimmed.empty() || trimmed == "---") return true;
  size_t start = 0;
  while (start <= trimmed.size()) {
    size_t end = trimmed.find('\n', start);
    if (end == std::string_view::npos) end = trimmed.size();
    std::string_view line = TrimSpace(trimmed.substr(start, end - start));
    if (!line.empty() && line.front() != '#') return false;
    // After the last line `end` is the size, so this moves `start` past it and ends the loop.
    start = end + 1;
  }
  return true;
}

Result<YamlObject> DecodeYamlObject(std::string_view text) {
  auto converted = kube::YamlToJson(text);
  if (!converted) return Fail(Invalid("error converting YAML to JSON: " + converted.error().message()));
  YamlObject out;
  out.object = std::move(*converted);
  // Null passes this check so that it is reported as a missing kind; `obj` is then a null pointer,
  // which `text_at` reads as empty texts.
  if (!out.object.is_object() && !out.object.is_null()) {
    return Fail(Invalid(fmt::format("json: cannot unmarshal {} into Go value of type map[string]interface {{}}",
                                    JsonKindName(out.object))));
  }
  const json::object* obj = out.object.if_object();
  // A key that is absent and one whose value is no string both read as "", so `kind: 5` counts as
  // no kind.
  auto text_at = [](const json::object* o, std::string_view key) {
    const json::value* v = o ? o->if_contains(key) : nullptr;
    return v && v->is_string() ? std::string(v->get_string()) : std::string();
  };
  std::string api_version = text_at(obj, "apiVersion");
  out.kind = text_at(obj, "kind");
  // An apiVersion of more than two parts names no group-version: the
  // decoder then sees no kind either.
  if (size_t slash = api_version.find('/'); slash == std::string::npos) {
    out.version = api_version;
  } else if (api_version.find('/', slash + 1) == std::string::npos) {
    // "apps/v1" has its slash at 4, giving group "apps" and version "v1"; a plain "v1" takes the
    // branch above and leaves the group empty.
    out.group = api_version.substr(0, slash);
    out.version = api_version.substr(slash + 1);
  } else {
    out.kind.clear();
  }
  if (out.kind.empty()) {
    return Fail(Invalid(fmt::format("Object 'Kind' is missing in '{}'", EncodeJson(out.object, JsonMode::kChannel))));
  }
  // `obj` cannot be null from here on: a null document has an empty kind and has already returned.
  const json::value* meta = obj->if_contains("metadata");
  out.ns = text_at(meta ? meta->if_object() : nullptr, "namespace");
  out.name = text_at(meta ? meta->if_object() : nullptr, "name");
  return out;
}

// Changes the object in place; a value that is no object, or metadata that is none, is left as it
// is.
void StripServerFields(json::value& object) {
  json::object* obj = object.if_object();
  if (!obj) return;
  obj->erase("status");
  if (json::value* meta = obj->if_contains("metadata"); meta && meta->is_object()) {
    for (const char* key : {"resourceVersion", "uid", "selfLink", "generation"}) meta->get_object().erase(key);
  }
}

void Handler::CreateResource(http::RequestContext& rc) {
  auto cluster = requireCluster(rc);
  if (!cluster) return;
  // The pieces and the decoder's input are views into this text, so it is held by reference for
  // the whole loop.
  const std::string& body = rc.body();
  const Context ctx = Context::Background();

  json::array created;
  std::vector<std::string> errors;
  int number = 0;
  for (std::string_view piece : SplitYamlDocuments(body)) {
    // Counted before the skip test: in "# note\n---\nkind: Pod" the missing name is reported for
    // document 2.
    ++number;
    if (SkippedYamlPiece(piece)) continue;
    auto doc = DecodeYamlObject(piece);
    if (!doc) {
      errors.push_back(fmt::format("document {}: failed to decode YAML: {}", number, doc.error().message()));
      continue;
    }
    std::string resource = getResourceName(doc->kind);
    if (doc->name.empty()) {
      errors.push_back(fmt::format("document {}: resource name is required", number));
      continue;
    }
    StripServerFields(doc->object);
    auto stored = k8s_->CreateResource(ctx, *cluster, {doc->group, doc->version, resource}, doc->ns, doc->name,
                                       doc->object);
    if (!stored) {
      errors.push_back(fmt::format("document {} ({}/{}): {}", number, doc->kind, doc->name, stored.error().message()));
      continue;
    }
    created.push_back(std::move(*stored));
    // Announced per stored object, inside the loop, so a later failing document does not hold back
    // the news of earlier ones.
    Announce(topics::BuildItemsTopic(*cluster, doc->group, doc->version, resource, doc->ns));
  }
  // Runs once for the whole body, even when no document was created.
  DeleteCached(cache::BuildKey("dashboard", *cluster));

  // 400 means that nothing was created; with at least one success beside the errors the reply is
  // 206 and carries both lists.
  if (!errors.empty() && created.empty()) {
    return respond(rc, 400, Invalid("failed to create resources: " + JoinErrors(errors)));
  }
  if (!errors.empty()) {
    json::array error_list;
    for (auto& e : errors) error_list.emplace_back(e);
    return respond(rc, 206, ReplyBody(json::object{{"created", std::move(created)}, {"errors", std::move(error_list)}}));
  }
  // A single created object is returned bare, without the "created" wrapper. A body of skipped
  // pieces only also gets 201, with an empty list and count 0.
  if (created.size() == 1) return respond(rc, 201, ReplyBody(created.front()));
  // Read before `created` is moved into the reply.
  const size_t count = created.size();
  respond(rc, 201, ReplyBody(json::object{{"created", std::move(created)}, {"count", count}}));
}

void Handler::UpdateResource(http::RequestContext& rc) {
  auto cluster = requireCluster(rc);
  if (!cluster) return;
  // The body is decoded whole, without splitting at separators.
  auto doc = DecodeYamlObject(rc.body());
  if (!doc) return respond(rc, 400, Invalid("failed to decode YAML: " + doc.error().message()));
  std::string resource = getResourceName(doc->kind);
  if (doc->name.empty()) return respond(rc, 400, Invalid("resource name is required"));
  // The object goes out as decoded, without StripServerFields, so a metadata.resourceVersion in
  // the YAML is passed on.
  auto stored = k8s_->UpdateResource(Context::Background(), *cluster, {doc->group, doc->version, resource}, doc->ns,
                                     doc->name, doc->object);
  // A failed write returns before the cache and the topic are touched.
  if (!stored) return respond(rc, 500, Error::Wrap("failed to update resource", stored.error()));
  // Deleted before the announcement, so that a reader reacting to it does not find the old detail
  // entry.
  DeleteCached(DetailCacheKey(*k8s_, *cluster, doc->group, doc->version, doc->kind, doc->ns, doc->name));
  Announce(topics::BuildItemsTopic(*cluster, doc->group, doc->version, resource, doc->ns));
  DeleteCached(cache::BuildKey("dashboard", *cluster));
  respond(rc, 200, ReplyBody(*stored));
}

}  // namespace halcyra::api
