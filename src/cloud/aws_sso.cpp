// AWSProvider: SSO sign-in through the OIDC device flow, the token table
// and the token cache files.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <set>
#include <filesystem>

#include <boost/json.hpp>
#include <fmt/format.h>

#include "cloud/aws/client.h"
#include "cloud/aws/services.h"
#include "cloud/aws_provider.h"
#include "common/atomic_file.h"
#include "common/home.h"
#include "common/json_writer.h"
#include "common/process.h"
#include "common/strings.h"
#include "faults/faults.h"
#include "logger/logger.h"

namespace halcyra::cloud {
namespace {

// Signs a user in to an SSO session and keeps the token in two places: the process-wide table,
// keyed by normalised start URL, and JSON files under ~/.aws/sso/cache. StartSSOLogin drops the
// held token, registers a client, shows the approval address, polls for a token, then writes the
// files and lastly the table. loadCachedSSOTokens goes the other way, from unexpired files to the
// table, and InvalidateSSOSession clears both. The table is touched only under shared_->mu, which
// is not held across network or file work. All of them depend on normalizeStartURL giving the same
// key for the same session.
constexpr std::string_view kDeviceGrant = "urn:ietf:params:oauth:grant-type:device_code";
// Used when the device authorization answer carries no positive interval.
constexpr auto kDefaultPollInterval = std::chrono::seconds(5);
// RFC 8628, 3.5: a "slow_down" answer adds 5 seconds for the rest of the sign-in.
constexpr auto kSlowDownStep = std::chrono::seconds(5);
// 1 MiB, the size limit passed for each cache file read, so a stray huge file in the shared
// directory is not pulled into memory.
constexpr size_t kMaxCacheFileBytes = size_t{1} << 20;

// The characters that never need percent-encoding. The path and host checks and EscapePath build
// on this set, so a change here alters session keys and with them the cache file names.
bool Unreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_' || c == '~';
}

// Characters a path may hold unescaped (Go's validEncoded for paths).
bool PathCharOK(unsigned char c) {
  // "%" is let through here without looking at the digits after it; EscapedPath relies on Unescape
  // to reject a malformed escape.
  return Unreserved(c) || std::string_view("$&+,/:;=@!'()*[]%").find(static_cast<char>(c)) != std::string_view::npos;
}

// Wider than the path set in one respect: bytes from 0x80 up pass, so a host with raw UTF-8
// letters is accepted and kept as written.
bool HostCharOK(unsigned char c) {
  return Unreserved(c) || c >= 0x80 || std::string_view("!$&'()*+,;=:[]<>\"%").find(static_cast<char>(c)) != std::string_view::npos;
}

// Returns -1 for a non-hex character, which Unescape turns into a failure.
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decodes percent escapes, or gives nullopt if one is cut short or not hex: "a%2Fb" becomes "a/b",
// while "a%2" and "%zz" fail. A "+" stays a "+", as in paths, not a space as in form data.
std::optional<std::string> Unescape(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out += s[i];
      continue;
    }
    // Both digits must exist before they are read: with "%41" at i = 0, i + 2 is 2 and the size 3,
    // so it passes; "%4" has size 2 and fails.
    if (i + 2 >= s.size()) return std::nullopt;
    int hi = HexValue(s[i + 1]), lo = HexValue(s[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  return out;
}

// Go's escape of a path: everything but unreserved and "$&+,/:;=@".
std::string EscapePath(std::string_view s) {
  std::string out;
  for (unsigned char c : s) {
    if (Unreserved(c) || std::string_view("$&+,/:;=@").find(static_cast<char>(c)) != std::string_view::npos) {
      out += static_cast<char>(c);
    } else {
      // Upper-case hex keeps the result the same for equal bytes, e.g. a space gives "%20" and
      // byte 0xe9 gives "%E9".
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

// The path as Go's URL.EscapedPath gives it.
std::string EscapedPath(std::string_view raw, const std::string& decoded) {
  // The written form is kept if it is valid and decodes to the wanted path, so "/a%2Fb" stays
  // distinct from "/a/b". Otherwise the decoded path is escaped afresh: "/a b" becomes "/a%20b".
  bool valid = std::all_of(raw.begin(), raw.end(), [](char c) { return PathCharOK(static_cast<unsigned char>(c)); });
  if (valid) {
    auto again = Unescape(raw);
    if (again && *again == decoded) return std::string(raw);
  }
  return EscapePath(decoded);
}

// A scheme starts with a letter and goes on with letters, digits, "+", "-" or ".". The casts
// matter, because the ctype functions are undefined for negative char values.
bool ValidScheme(std::string_view s) {
  if (s.empty() || !std::isalpha(static_cast<unsigned char>(s[0]))) return false;
  return std::all_of(s.begin(), s.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.';
  });
}

// Go's url.Parse followed by String() with the fragment dropped and one
// trailing "/" of the path removed; nullopt where Go's parser fails.
std::optional<std::string> CanonicalURL(std::string_view text) {
  for (unsigned char c : text) {
    if (c < 0x20 || c == 0x7f) return std::nullopt;
  }
  std::string_view rest = text.substr(0, text.find('#'));
  // The fragment is dropped from the result but still has to decode, so a bad escape in it makes
  // the whole parse fail.
  if (auto frag = text.find('#'); frag != std::string_view::npos && !Unescape(text.substr(frag + 1))) {
    return std::nullopt;
  }
  std::string scheme;
  if (size_t colon = rest.find(':'); colon != std::string_view::npos) {
    std::string_view candidate = rest.substr(0, colon);
    if (colon == 0) return std::nullopt;  // "missing protocol scheme"
    // A colon after something that is no scheme, as in "/a:b", is not an error yet: the text is
    // left whole and the first-segment check further down decides.
    if (ValidScheme(candidate)) {
      scheme = ToLower(candidate);
      rest.remove_prefix(colon + 1);
    }
  }
  std::string_view query;
  bool has_query = false;
  if (size_t q = rest.find('?'); q != std::string_view::npos) {
    query = rest.substr(q + 1);
    has_query = true;
    rest = rest.substr(0, q);
  }
  std::string out;
  if (!scheme.empty()) out = scheme + ":";
  if (!scheme.empty() && !rest.starts_with('/')) {
    // An opaque URL ("mailto:x"): kept as written.
    out += rest;
    if (has_query && !query.empty()) out += "?" + std::string(query);
    return out;
  }
  std::string host_part;
  bool has_authority = false;
  if (rest.starts_with("//") && (!scheme.empty() || !rest.starts_with("///"))) {
    rest.remove_prefix(2);
    size_t slash = rest.find('/');
    std::string_view authority = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
    has_authority = true;
    std::string_view host = authority;
    std::string_view userinfo;
    // The last "@" separates the user part, so an earlier "@" stays in the user part and cannot be
    // taken for the start of the host.
    if (size_t at = authority.rfind('@'); at != std::string_view::npos) {
      userinfo = authority.substr(0, at);
      host = authority.substr(at + 1);
    }
    std::string_view port;
    // In a bracketed IPv6 host the colons belong to the address, so the port is looked for only
    // after "]": "[::1]:443" gives ":443".
    if (host.starts_with('[')) {
      size_t close = host.find(']');
      if (close == std::string_view::npos) return std::nullopt;
      port = host.substr(close + 1);
      if (!port.empty() && port.front() != ':') return std::nullopt;
    } else if (size_t c = host.rfind(':'); c != std::string_view::npos) {
      port = host.substr(c);
    }
    // port still holds its leading colon, hence begin() + 1. A bare ":" passes as an empty port,
    // and the port stays part of host and so of the result.
    if (!port.empty() &&
        !std::all_of(port.begin() + 1, port.end(), [](char ch) { return std::isdigit(static_cast<unsigned char>(ch)); })) {
      return std::nullopt;
    }
    for (unsigned char c : host) {
      if (!HostCharOK(c)) return std::nullopt;
    }
    // Only checks that the escapes in the host are well formed; the decoded text is discarded and
    // the host is output as written.
    if (!Unescape(host)) return std::nullopt;
    if (!userinfo.empty()) host_part = std::string(userinfo) + "@";
    host_part += host;
  } else {
    // Without a scheme, a colon in the first segment is an error.
    if (scheme.empty()) {
      std::string_view first = rest.substr(0, rest.find('/'));
      if (first.find(':') != std::string_view::npos) return std::nullopt;
    }
  }
  auto decoded = Unescape(rest);
  if (!decoded) return std::nullopt;
  std::string_view raw_path = rest;
  // One slash is taken from the raw and the decoded path alike, so "/a//" keeps one. For "/a%2F"
  // only the decoded form shrinks, to "/a"; the two then differ, and EscapedPath returns the
  // re-escaped "/a".
  if (raw_path.ends_with('/')) raw_path.remove_suffix(1);
  std::string decoded_path = *decoded;
  if (decoded_path.ends_with('/')) decoded_path.pop_back();
  std::string path = EscapedPath(raw_path, decoded_path);
  if (has_authority && (!host_part.empty() || !path.empty())) out += "//";
  out += host_part;
  if (!path.empty() && path.front() != '/' && !host_part.empty()) out += '/';
  // Keeps a relative path from reading as a scheme. "a%3Ab c" holds an invalid space, so it is
  // re-escaped to "a:b%20c", and its first segment now has a colon; the result is "./a:b%20c".
  if (out.empty()) {
    std::string_view segment = std::string_view(path).substr(0, path.find('/'));
    if (segment.find(':') != std::string_view::npos) out += "./";
  }
  out += path;
  if (has_query && !query.empty()) out += "?" + std::string(query);
  return out;
}

void CaptureWith(const Error& err, std::initializer_list<std::pair<std::string_view, std::string>> fields) {
  boost::json::object context;
  for (const auto& [k, v] : fields) context[k] = v;
  faults::CaptureExceptionWithContext(err, context);
}

std::string DefaultBrowserCommand() {
#ifdef __APPLE__
  return "open";
#else
  return "xdg-open";
#endif
}

}  // namespace

std::string normalizeStartURL(std::string_view start_url) {
  if (auto canonical = CanonicalURL(start_url)) return *canonical;
  std::string_view s = start_url;
  if (s.ends_with('#')) s.remove_suffix(1);
  if (s.ends_with('/')) s.remove_suffix(1);
  return std::string(s);
}

// Hashing the normalised URL gives every spelling with the same normal form one session name, and
// so one cache file.
std::string halcyraSSOSessionName(std::string_view start_url) {
  return "halcyra-sso-" + aws::Sha1Hex(normalizeStartURL(start_url));
}

boost::json::value SSOLoginResponse::ToJson() const {
  return boost::json::object{
      {"deviceCode", deviceCode}, {"userCode", userCode}, {"verificationUrl", verificationUrl}, {"expiresIn", expiresIn}};
}

boost::json::value SSOSessionStatus::ToJson() const {
  boost::json::object o{{"startUrl", startUrl}, {"region", region}, {"expiresAt", expiresAt}, {"isValid", isValid}};
  if (!label.empty()) o["label"] = label;
  return o;
}

std::string ssoTokenCache::Encode() const {
  // boost::json::object keeps insertion order, so the order of these assignments is the order of
  // the keys in the file.
  boost::json::object o;
  o["startUrl"] = startUrl;
  o["region"] = region;
  o["accessToken"] = accessToken;
  o["expiresAt"] = expiresAt;
  if (!refreshToken.empty()) o["refreshToken"] = refreshToken;
  if (!clientId.empty()) o["clientId"] = clientId;
  if (!clientSecret.empty()) o["clientSecret"] = clientSecret;
  if (!registrationExpiresAt.empty()) o["registrationExpiresAt"] = registrationExpiresAt;
  return EncodeJson(o, JsonMode::kChannel);
}

Result<ssoTokenCache> ssoTokenCache::Decode(std::string_view json) {
  boost::json::value v;
  std::string why;
  if (!ParseJson(json, v, &why)) return Fail(why.empty() ? "invalid JSON" : why);
  if (!v.is_object()) return Fail("json: cannot unmarshal into Go value of type cloud.ssoTokenCache");
  const auto& o = v.get_object();
  auto text = [&](std::string_view k) {
    auto it = o.find(k);
    // A missing key and a value that is not a string both read as empty, so only the two required
    // fields can make the record invalid.
    return it != o.end() && it->value().is_string() ? std::string(it->value().get_string()) : std::string();
  };
  // Positional initialisation: the order must follow the declaration of the struct's fields, or
  // values land in the wrong field without a compile error.
  ssoTokenCache r{text("startUrl"),     text("region"),   text("accessToken"),  text("expiresAt"),
                  text("refreshToken"), text("clientId"), text("clientSecret"), text("registrationExpiresAt")};
  if (r.startUrl.empty() || r.accessToken.empty()) return Fail("invalid SSO token cache");
  return r;
}

std::pair<ssoTokenCache, Time> buildSSOTokenCache(const Time& now, const std::string& start_url,
                                                   const std::string& region, const std::string& access_token,
                                                   const std::string& client_id, const std::string& client_secret,
                                                   int64_t client_secret_expires_at,
                                                   const std::optional<std::string>& refresh_token,
                                                   int64_t expires_in) {
  // The lifetime in seconds is added to the sign-in time: 1000000 with expires_in 3600 gives
  // 1003600. The Time is returned beside the record so the table needs no parsing of the text
  // form.
  Time expires = Time::FromUnix(now.Unix() + expires_in, now.Nanos()).UTC();
  ssoTokenCache r;
  r.startUrl = start_url;
  r.region = region;
  r.accessToken = access_token;
  r.expiresAt = expires.FormatRFC3339();
  if (refresh_token) r.refreshToken = *refresh_token;
  r.clientId = client_id;
  r.clientSecret = client_secret;
  // With zero or less the field stays empty, and Encode then leaves the key out.
  if (client_secret_expires_at > 0) r.registrationExpiresAt = Time::FromUnix(client_secret_expires_at).FormatRFC3339();
  return {r, expires};
}

Status writeSSOTokenCache(std::string_view cache_key, const ssoTokenCache& record) {
  auto home = HomeDir();
  if (!home) return Fail(home.error());
  std::string path = aws::SSOCacheFile(*home, cache_key);
  std::error_code ec;
  std::filesystem::path dir = std::filesystem::path(path).parent_path();
  // The 0700 mode is set only on a directory created here; an existing one keeps its mode.
  // cacheSSOToken tightens the directories itself before it calls this.
  if (!std::filesystem::exists(dir, ec)) {
    std::filesystem::create_directories(dir, ec);
    if (ec) return Failf("mkdir {}: {}", dir.string(), ErrnoText(ec.value()));
    ::chmod(dir.c_str(), 0700);
  }
  if (auto ok = WriteFileAtomic(path, record.Encode(), 0600); !ok) return ok;
  // Mode 0600 whatever mode an older file had.
  if (::chmod(path.c_str(), 0600) != 0) return Failf("chmod {}: {}", path, ErrnoText(errno));
  return {};
}

Result<ssoTokenCache> readSSOTokenCache(std::string_view cache_key) {
  auto home = HomeDir();
  if (!home) return Fail(home.error());
  auto bytes = ReadFileLimited(aws::SSOCacheFile(*home, cache_key), kMaxCacheFileBytes);
  if (!bytes) return Fail(bytes.error());
  return ssoTokenCache::Decode(*bytes);
}

Status AWSProvider::cacheSSOToken(const ssoTokenCache& record) {
  auto home = HomeDir();
  if (!home) return Fail(home.error());
  std::error_code ec;
  std::string dir = *home + "/.aws/sso/cache";
  std::filesystem::create_directories(dir, ec);
  if (ec) return Failf("mkdir {}: {}", dir, ErrnoText(ec.value()));
  ::chmod((*home + "/.aws").c_str(), 0700);
  ::chmod((*home + "/.aws/sso").c_str(), 0700);
  ::chmod(dir.c_str(), 0700);
  // The session-name key comes first, so that file is already written if a later legacy key fails
  // and ends the loop.
  std::vector<std::string> keys{halcyraSSOSessionName(record.startUrl)};
  // A config that cannot be loaded only means no legacy keys are added; the token is still stored
  // under the session name.
  if (auto config = loadINIFile(*home + "/.aws/config")) {
    for (auto& k : legacyHalcyraInlineProfileCacheKeys(*config, record.startUrl)) keys.push_back(std::move(k));
  }
  std::set<std::string> written;
  for (const auto& key : keys) {
    // Several profiles may yield the same key; insert().second is false for a repeat, so each file
    // is written once.
    if (key.empty() || !written.insert(key).second) continue;
    if (auto ok = writeSSOTokenCache(key, record); !ok) return ok;
  }
  return {};
}

// Best effort: a missing home or directory, or a file that is unreadable, malformed or expired, is
// skipped silently, as the directory is shared with other tools.
void AWSProvider::loadCachedSSOTokens() {
  auto home = HomeDir();
  if (!home) return;
  std::error_code ec;
  std::filesystem::directory_iterator it(*home + "/.aws/sso/cache", ec);
  if (ec) return;
  std::vector<std::filesystem::path> files;
  for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const auto& entry = *it;
    std::error_code type_ec;
    if (entry.is_directory(type_ec) || entry.path().extension() != ".json") continue;
    files.push_back(entry.path());
  }
  // Directory order is unspecified. Sorting makes the outcome repeatable when two files hold the
  // same session: the later path overwrites the earlier one.
  std::sort(files.begin(), files.end());
  Time now = clock().Now();
  for (const auto& path : files) {
    auto bytes = ReadFileLimited(path.string(), kMaxCacheFileBytes);
    if (!bytes) continue;
    auto record = ssoTokenCache::Decode(*bytes);
    if (!record) continue;
    auto expires = Time::ParseRFC3339(record->expiresAt);
    if (!expires || *expires < now) continue;
    std::string key = normalizeStartURL(record->startUrl);
    {
      // Locked per entry, so readers of the table do not wait for the file reads.
      std::unique_lock lock(shared_->mu);
      shared_->ssoCredentials[key] = ssoCredCache{record->accessToken, record->region, *expires};
    }
    logger::Logf("Loaded cached SSO token for {} (expires {})", key, expires->FormatRFC3339());
  }
}

Result<aws::Config> AWSProvider::RegionConfig(const std::string& region) const {
  aws::LoadOptions load;
  load.region = region;
  load.engine = options_.engine;
  load.clock = clock_;
  // Only the region and the endpoints count: the calls made with it are not signed.
  load.credentials = aws::StaticCredentials({});
  load.without_shared_files = true;
  return aws::LoadConfig(load);
}

Result<SSOLoginResponse> AWSProvider::StartSSOLogin(const Context& ctx, const std::string& start_url,
                                                    const std::string& region) {
  // The normalised form is only the table key; the service and the cache record get start_url as
  // the caller wrote it.
  std::string key = normalizeStartURL(start_url);
  {
    // The old token goes before the first step that can fail, so after a failed sign-in the table
    // holds none for this session unless another task stored one.
    std::unique_lock lock(shared_->mu);
    shared_->ssoCredentials.erase(key);
  }
  auto config = RegionConfig(region);
  if (!config) return Fail(config.error());
  if (auto ok = aws::ValidateRegion(region); !ok) return Fail(ok.error());

  auto client = aws::RegisterClient(ctx, *config, "halcyra", "public", {"sso:account:access"});
  if (!client) {
    CaptureWith(client.error(), {{"operation", "sso_register_client"}, {"region", region}});
    return Fail(Error::Wrap("failed to register OIDC client", client.error()));
  }
  auto auth = aws::StartDeviceAuthorization(ctx, *config, client->client_id, client->client_secret, start_url);
  if (!auth) {
    CaptureWith(auth.error(), {{"operation", "sso_device_authorization"}, {"region", region}});
    return Fail(Error::Wrap("failed to start device authorization", auth.error()));
  }
  OpenBrowser(auth->verification_uri_complete);

  Clock::Duration interval = auth->interval > 0 ? Clock::Duration(std::chrono::seconds(auth->interval))
                                                : Clock::Duration(kDefaultPollInterval);
  // Measured on the steady clock, so a change of the wall clock neither shortens nor extends the
  // wait. The token's own expiry uses wall time, because it is saved to disk.
  Clock::SteadyTime deadline = clock().SteadyNow() + std::chrono::seconds(auth->expires_in);
  std::optional<aws::CreatedToken> token;
  while (clock().SteadyNow() < deadline) {
    auto created = aws::CreateToken(ctx, *config, client->client_id, client->client_secret, std::string(kDeviceGrant),
                                    auth->device_code);
    if (created) {
      token = std::move(*created);
      break;
    }
    // The two answers that mean "keep polling" are recognised by the exception name in the message
    // text, so the client's errors must go on carrying it. Any other error ends the sign-in.
    const std::string& text = created.error().message();
    bool pending = text.find("AuthorizationPendingException") != std::string::npos;
    bool slow_down = text.find("SlowDownException") != std::string::npos;
    if (!pending && !slow_down) {
      CaptureWith(created.error(), {{"operation", "sso_create_token"}, {"region", region}});
      return Fail(Error::Wrap("failed to create token", created.error()));
    }
    // The longer interval lasts for the following polls: from 5 s, two such answers make it 10 s
    // and then 15 s.
    if (slow_down) interval += kSlowDownStep;
    // A failed sleep ends the sign-in with a create-token error instead of polling again at once.
    if (auto slept = clock().SleepFor(ctx, interval); !slept) {
      CaptureWith(slept.error(), {{"operation", "sso_create_token"}, {"region", region}});
      return Fail(Error::Wrap("failed to create token", slept.error()));
    }
  }
  if (!token) return Fail(std::string(kSSOLoginTimeout), ErrorKind::kTimeout);

  auto [record, expires] =
      buildSSOTokenCache(clock().Now(), start_url, region, token->access_token, client->client_id,
                         client->client_secret, client->client_secret_expires_at, token->refresh_token, token->expires_in);
  // A failed write is only logged: the token still serves this process through the table, but a
  // later start may not find it on disk.
  if (auto ok = cacheSSOToken(record); !ok) logger::Logf("Failed to cache SSO token: {}", ok.error());
  {
    std::unique_lock lock(shared_->mu);
    shared_->ssoCredentials[key] = ssoCredCache{token->access_token, region, expires};
  }
  // expiresIn is the life of the token, not that of the device authorization, which is already
  // used up here.
  return SSOLoginResponse{auth->device_code, auth->user_code, auth->verification_uri_complete, token->expires_in};
}

void AWSProvider::OpenBrowser(const std::string& address) {
  // Only an https address the service sent is shown, as one argument.
  if (!ToLower(address).starts_with("https://")) {
    logger::Logf("Failed to open browser: refusing a non-https address");
    return;
  }
  std::string command = options_.browser_command.empty() ? DefaultBrowserCommand() : options_.browser_command;
  std::lock_guard lock(browsers_mu_);
  // The thread outlives this call, so command and address are captured by value. Using this is
  // valid because the destructor waits for the threads.
  browsers_.emplace_back([this, command, address] {
    ProcessOptions run;
    run.argv = {command, address};
    // Limits the output kept from the browser command to 65536 bytes.
    run.max_output_bytes = 64 * 1024;
    auto result = RunProcess(browser_ctx_, run);
    if (!result) logger::Logf("Failed to open browser: {}", result.error());
  });
}

std::optional<std::vector<SSOSessionStatus>> AWSProvider::GetSSOSessions() const {
  std::shared_lock lock(shared_->mu);
  // An empty table gives nullopt rather than an empty list, so callers can tell the two apart.
  if (shared_->ssoCredentials.empty()) return std::nullopt;
  Time now = clock().Now();
  std::vector<SSOSessionStatus> out;
  for (const auto& [key, entry] : shared_->ssoCredentials) {
    // Expired entries are listed too, with isValid false; a token expiring exactly now counts as
    // expired. The label stays empty, so ToJson omits it.
    out.push_back({key, entry.region, entry.expiresAt.UnixMillis(), now < entry.expiresAt, ""});
  }
  return out;
}

// Forgets the session in memory first and then on disk; without the second step
// loadCachedSSOTokens would bring an unexpired token back. If the home directory is unknown it
// returns an error, with the table entry already gone.
Status AWSProvider::InvalidateSSOSession(const std::string& start_url) {
  std::string normalized = normalizeStartURL(start_url);
  {
    std::unique_lock lock(shared_->mu);
    shared_->ssoCredentials.erase(normalized);
  }
  auto home = HomeDir();
  if (!home) return Fail(home.error());
  // Files may be named after the URL as given, its normal form or the session name, so all three
  // are tried along with the legacy profile keys.
  std::vector<std::string> keys{start_url, normalized, halcyraSSOSessionName(start_url)};
  if (auto config = loadINIFile(*home + "/.aws/config")) {
    for (auto& k : legacyHalcyraInlineProfileCacheKeys(*config, start_url)) keys.push_back(std::move(k));
  }
  std::set<std::string> done;
  for (const auto& key : keys) {
    if (key.empty() || !done.insert(key).second) continue;
    std::string path = aws::SSOCacheFile(*home, key);
    // A file that does not exist is the wanted state. Other failures are logged and the loop goes
    // on, so one stubborn file does not keep the rest from being removed.
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
      logger::Logf("Warning: failed to remove SSO cache file: remove {}: {}", path, ErrnoText(errno));
    }
  }
  return {};
}

}  // namespace halcyra::cloud
