/*
 * Talks to the extension registry: searches it for themes and downloads their packages. Both paths
 * go through Get, which follows redirects itself so that it can check each hop, and bounds the
 * time and the size of the body. SearchThemes turns the registry's JSON into MarketplaceTheme
 * records, each with a download address from buildDownloadURL. Such a record may come back from a
 * client through FromJson, so DownloadTheme compares the address with the registry's origin before
 * fetching. The methods that send requests are const and keep no results between calls.
 */
#include "themes/marketplace.h"

#include <boost/json.hpp>
#include <boost/url.hpp>
#include <fmt/format.h>

#include "common/json_reader.h"
#include "common/strings.h"
#include "kube/transport/transport.h"
#include "themes/models.h"

namespace halcyra::themes {
namespace {

constexpr int kMaxRedirects = 10;


// Go's url.QueryEscape: unreserved bytes kept, a space as "+", the rest %XX.
std::string QueryEscape(std::string_view s) {
  std::string out;
  // Reading the bytes as unsigned keeps those above 127 valid for std::isalnum and prints them as
  // two hex digits: "c++ é" in UTF-8 becomes "c%2B%2B+%C3%A9".
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

bool IsRedirect(int status) {
  // Other 3xx statuses, such as 304, are not followed; Get hands them back as ordinary answers.
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// Scheme, host and port together, compared as plain strings, so OriginOf has to bring them to one
// form first.
struct Origin {
  std::string scheme, host, port;
  bool operator==(const Origin&) const = default;
};

std::optional<Origin> OriginOf(std::string_view url) {
  // Accepts only a full address with a scheme and no fragment; a relative one or an empty string
  // gives no origin.
  auto parsed = boost::urls::parse_absolute_uri(url);
  if (!parsed || !parsed->has_authority()) return std::nullopt;
  Origin o{ToLower(parsed->scheme()), ToLower(parsed->encoded_host().decode()), std::string(parsed->port())};
  // Fills in the default port, so an https address without a port equals the same host written
  // with ":443". Other schemes keep an empty port.
  if (o.port.empty()) o.port = o.scheme == "https" ? "443" : o.scheme == "http" ? "80" : "";
  return o;
}

// A null item gives an extension with empty fields, while a field of the wrong type is an error
// that makes SearchThemes fail as a whole.
Result<OpenVSXExtension> ReadExtension(const boost::json::value& v) {
  OpenVSXExtension ext;
  if (v.is_null()) return ext;
  if (!v.is_object()) return JsonFieldReader::TypeError(kGoStructStyle, v, "OpenVSXResponse.extensions", "themes.OpenVSXExtension");
  JsonFieldReader f(v.get_object(), "OpenVSXExtension", kGoStructStyle);
  Status st = f.String("name", ext.name);
  if (st) st = f.String("displayName", ext.displayName);
  if (st) st = f.String("namespace", ext.ns);
  if (st) st = f.String("version", ext.version);
  if (st) st = f.Int("downloadCount", ext.downloadCount);
  if (st) st = f.String("description", ext.description);
  if (st) {
    if (const auto* files = f.Get("files")) {
      if (!files->is_object()) return f.TypeError(*files, f.Where("files"), "map[string]interface {}");
      // Kept as a raw object because only buildDownloadURL looks inside it, and there the type of
      // "download" is checked.
      ext.files = files->get_object();
    }
  }
  if (!st) return Fail(st.error());
  return ext;
}

}  // namespace

void MarketplaceTheme::ToJson(JsonWriter& w) const {
  w.BeginObject();
  w.Field("name", name);
  w.Field("displayName", displayName);
  w.Field("namespace", ns);
  w.Field("version", version);
  w.Field("downloadUrl", downloadUrl);
  w.Field("downloads", downloads);
  // The last two fields are left out when empty; those above are written even when they hold
  // nothing, so readers can count on them.
  if (!description.empty()) w.Field("description", description);
  if (!publisher.empty()) w.Field("publisher", publisher);
  w.EndObject();
}

// Reads the same keys that ToJson writes, but requires none of them. The download address is taken
// as text and is not checked until DownloadTheme.
Result<MarketplaceTheme> MarketplaceTheme::FromJson(const boost::json::value& v) {
  MarketplaceTheme t;
  if (v.is_null()) return t;
  if (!v.is_object()) {
    return JsonFieldReader::TypeError(kGoStructStyle, v, "DownloadThemeRequest.marketplaceTheme", "themes.MarketplaceTheme");
  }
  JsonFieldReader f(v.get_object(), "DownloadThemeRequest.marketplaceTheme", kGoStructStyle);
  Status st = f.String("name", t.name);
  if (st) st = f.String("displayName", t.displayName);
  if (st) st = f.String("namespace", t.ns);
  if (st) st = f.String("version", t.version);
  if (st) st = f.String("downloadUrl", t.downloadUrl);
  if (st) st = f.Int("downloads", t.downloads);
  if (st) st = f.String("description", t.description);
  if (st) st = f.String("publisher", t.publisher);
  if (!st) return Fail(st.error());
  return t;
}

MarketplaceClient::MarketplaceClient(std::string baseURL, MarketplaceOptions options)
    : baseURL_(std::move(baseURL)), options_(std::move(options)) {
  while (!baseURL_.empty() && baseURL_.back() == '/') baseURL_.pop_back();
}

std::string MarketplaceClient::SearchQuery(std::string_view query, int size, std::string_view sortBy) {
  // Keys in ascending order: category, query, size, sortBy, sortOrder.
  std::string q = "category=Themes";
  if (!query.empty()) q += "&query=" + QueryEscape(query);
  q += fmt::format("&size={}", size);
  // The sort order is sent only together with a sort key. "one dark", 20 and "relevance" give
  // "category=Themes&query=one+dark&size=20&sortBy=relevance&sortOrder=desc".
  if (!sortBy.empty()) q += "&sortBy=" + QueryEscape(sortBy) + "&sortOrder=desc";
  return q;
}

std::string MarketplaceClient::buildDownloadURL(const OpenVSXExtension& e) const {
  // The address the registry names itself is preferred; a missing, empty or non-string one falls
  // back to the built form.
  if (auto it = e.files.find("download"); it != e.files.end() && it->value().is_string() &&
                                          !it->value().get_string().empty()) {
    return std::string(it->value().get_string());
  }
  // Namespace "a", name "b" and version "1.0" give the path "/a/b/1.0/file/a.b-1.0.vsix" under the
  // base, whose trailing slashes the constructor removed so that none is doubled.
  return fmt::format("{}/{}/{}/{}/file/{}.{}-{}.vsix", baseURL_, e.ns, e.name, e.version, e.ns, e.name, e.version);
}

Result<MarketplaceClient::Answer> MarketplaceClient::Get(const Context& ctx, const std::string& first_url,
                                                         bool https_only, size_t limit, bool* read_failed) const {
  // Made once, outside the loop, so the timeout covers all redirects and the reading of the body
  // together and does not start afresh on each hop.
  Context timed = Context::WithTimeout(ctx, options_.timeout);
  kube::CurlEngine& engine = options_.engine ? *options_.engine : kube::CurlEngine::Shared();
  kube::ConnectionSettings conn;
  // Clients that trust other roots keep connections of their own.
  conn.pool_key = fmt::format("theme-registry:{:x}", std::hash<std::string>{}(options_.ca_pem));
  conn.ca_pem = options_.ca_pem;
  std::string url = first_url;
  for (int redirects = 0;; ++redirects) {
    kube::HttpRequest req;
    req.url = url;
    req.max_body = limit;
    auto stream = engine.Open(timed, conn, std::move(req));
    // The error's kind is carried over into the new error, so callers can still tell failures
    // apart after the address is added to the text.
    if (!stream) return Fail(Error(fmt::format("Get \"{}\": {}", url, stream.error().message()), stream.error().kind()));
    int status = (*stream)->status();
    // Left empty for any status that is not a redirect. A redirect without a Location header
    // therefore falls through and is returned with its own status.
    std::string location(IsRedirect(status) ? (*stream)->headers().Get("Location") : "");
    if (!location.empty()) {
      (*stream)->Cancel();
      auto base = boost::urls::parse_uri(url);
      auto ref = boost::urls::parse_uri_reference(location);
      boost::urls::url next;
      // Location may be relative, so it is resolved against the address just requested and not the
      // first one: "c.vsix" after "/a/b.vsix" leads to "/a/c.vsix".
      if (!base || !ref || !boost::urls::resolve(*base, *ref, next)) {
        return Failf("Get \"{}\": failed to parse Location header \"{}\"", url, location);
      }
      std::string next_url(next.buffer());
      // Checked before the hop is requested, so nothing is sent to a refused address. Another host
      // is accepted here; another scheme is not.
      if (https_only && ToLower(next.scheme()) != "https") {
        return Failf("Get \"{}\": redirect to a non-https address refused", next_url);
      }
      // `redirects` counts the hops already followed. The tenth redirect answer arrives when it is
      // 9, and 9 + 1 >= 10 stops there, so at most ten requests are sent.
      if (redirects + 1 >= kMaxRedirects) return Failf("Get \"{}\": stopped after {} redirects", next_url, kMaxRedirects);
      url = std::move(next_url);
      continue;
    }
    Answer answer{status, {}};
    // A status other than 200 is a successful result with an empty body, because the callers word
    // that error themselves.
    if (status != 200) return answer;
    auto body = (*stream)->ReadAll(timed, limit);
    if (!body) {
      // Tells the caller that the failure came after the headers, which selects between the two
      // error prefixes. The pointer may be null.
      if (read_failed) *read_failed = true;
      // An exceeded limit can show in the stream's flag or only in the error's wording, so this
      // test depends on that wording staying the same.
      if ((*stream)->body_limit_exceeded() || body.error().message().starts_with("response body larger")) {
        return Failf("body larger than the limit of {}", kube::FormatByteBound(limit));
      }
      return Fail(body.error());
    }
    answer.body = std::move(*body);
    return answer;
  }
}

Result<std::vector<MarketplaceTheme>> MarketplaceClient::SearchThemes(const Context& ctx, std::string_view query,
                                                                      int size, std::string_view sortBy) const {
  std::string url = fmt::format("{}/-/search?{}", baseURL_, SearchQuery(query, size, sortBy));
  bool read_failed = false;
  // A search reply is a page of results; 16 MiB is far above any.
  auto answer = Get(ctx, url, false, kube::kMaxObjectBodyBytes, &read_failed);
  if (!answer) {
    if (read_failed) return Fail(Error::Wrap("failed to read response body", answer.error()));
    return Fail(Error::Wrap("failed to search themes", answer.error()));
  }
  if (answer->status != 200) return Failf("search request failed with status: {}", answer->status);
  boost::json::value doc;
  std::string error;
  if (!ParseJson(answer->body, doc, &error)) {
    return Fail(Error::Wrap("failed to parse search response", Error(error.empty() ? "unexpected end of JSON input" : error)));
  }
  std::vector<MarketplaceTheme> themes;
  if (doc.is_null()) return themes;
  if (!doc.is_object()) {
    return Fail(Error::Wrap("failed to parse search response",
                            JsonFieldReader::TypeError(kGoStructStyle, doc, "", "themes.OpenVSXResponse").error()));
  }
  const auto& reply = doc.get_object();
  auto it = reply.find("extensions");
  // A reply without results is an empty list and not an error, like the null document above.
  if (it == reply.end() || it->value().is_null()) return themes;
  if (!it->value().is_array()) {
    return Fail(Error::Wrap("failed to parse search response",
                            JsonFieldReader::TypeError(kGoStructStyle, it->value(), "OpenVSXResponse.extensions",
                                                       "[]themes.OpenVSXExtension").error()));
  }
  for (const auto& item : it->value().get_array()) {
    auto ext = ReadExtension(item);
    // One malformed extension fails the whole search; themes already collected are dropped.
    if (!ext) return Fail(Error::Wrap("failed to parse search response", ext.error()));
    MarketplaceTheme t;
    t.name = ext->name;
    // The display name falls back to the plain name. The publisher below is simply the namespace,
    // as ReadExtension reads no separate field for it.
    t.displayName = ext->displayName.empty() ? ext->name : ext->displayName;
    t.ns = ext->ns;
    t.version = ext->version;
    t.downloadUrl = buildDownloadURL(*ext);
    t.downloads = ext->downloadCount;
    t.description = ext->description;
    t.publisher = ext->ns;
    themes.push_back(std::move(t));
  }
  return themes;
}

Result<std::vector<MarketplaceTheme>> MarketplaceClient::SearchThemesByName(const Context& ctx, std::string_view name,
                                                                            int size) const {
  std::string_view trimmed = TrimSpace(name);
  // A name of nothing but whitespace counts as no name, and the most downloaded themes are
  // returned, as GetPopularThemes does.
  if (!trimmed.empty()) return SearchThemes(ctx, trimmed, size, "relevance");
  return SearchThemes(ctx, "", size, "downloadCount");
}

Result<std::vector<MarketplaceTheme>> MarketplaceClient::GetPopularThemes(const Context& ctx, int size) const {
  return SearchThemes(ctx, "", size, "downloadCount");
}

Result<std::string> MarketplaceClient::DownloadTheme(const Context& ctx, const std::string& url) const {
  auto origin = OriginOf(url);
  auto registry = OriginOf(baseURL_);
  // The address must be https and equal the registry's origin, so with an http base every download
  // is refused. An address that cannot be parsed has no origin and ends here too, before any
  // request is sent.
  if (!origin || origin->scheme != "https" || !registry || !(*origin == *registry)) {
    return Fail(Error::Wrap("failed to download theme",
                            Error(fmt::format("refusing \"{}\": not an https address of the theme registry", url),
                                  ErrorKind::kInvalid)));
  }
  bool read_failed = false;
  // Passing true extends the https rule to every redirect, and the configured maximum bounds the
  // package held in memory.
  auto answer = Get(ctx, url, true, options_.max_download, &read_failed);
  if (!answer) {
    if (read_failed) return Fail(Error::Wrap("failed to read download data", answer.error()));
    return Fail(Error::Wrap("failed to download theme", answer.error()));
  }
  if (answer->status != 200) return Failf("download failed with status: {}", answer->status);
  return std::move(answer->body);
}

}  // namespace halcyra::themes
