/*
 * Calls the STS, SSO portal, SSO OIDC and EKS operations and turns their answers into plain
 * structs. Each operation builds an ApiRequest, hands it to CallApi with the caller's Config,
 * passes a failure on unchanged and decodes the body: XML for STS, JSON for the others. An SSO
 * login runs RegisterClient, StartDeviceAuthorization and CreateToken in that order, each using
 * values from the one before; the access token then opens ListAccounts, ListAccountRoles and
 * GetRoleCredentials. The list calls fetch one page, and the caller repeats them with the returned
 * next_token. No state is kept between calls.
 */
#include "cloud/aws/services.h"

#include <algorithm>
#include <cctype>

#include <boost/json.hpp>
#include <fmt/format.h>
#include <pugixml.hpp>

#include "common/json_reader.h"
#include "common/json_writer.h"

namespace halcyra::cloud::aws {
namespace {

// Sent as the Version field of the STS forms; STS picks the API, and with it the XML layout read
// below, by this value.
constexpr std::string_view kSTSVersion = "2011-06-15";
constexpr std::string_view kFormType = "application/x-www-form-urlencoded; charset=utf-8";

// Writes the fields in the order given, as in "Action=AssumeRole&DurationSeconds=3600". Names and
// values are encoded one by one, so an '&' or '=' inside a value cannot split the form. A field
// with an empty value is still written as "name=", which is why optional fields are left to the
// caller.
std::string Form(std::initializer_list<std::pair<std::string_view, std::string_view>> fields) {
  std::string out;
  for (const auto& [k, v] : fields) {
    if (!out.empty()) out += '&';
    out += UriEncode(k, false);
    out += '=';
    out += UriEncode(v, false);
  }
  return out;
}

// Method, path and signing stay at ApiRequest's defaults; a caller that needs something else
// changes the returned request.
ApiRequest STSRequest(std::string operation, std::string body) {
  ApiRequest req;
  req.operation = std::move(operation);
  req.body = std::move(body);
  req.headers.emplace_back("Content-Type", std::string(kFormType));
  return req;
}

// Returns the bare failure, which converts to the Result type of whichever function returns it.
// The text carries the service's id, the operation and the reason, as in "..., AssumeRole,
// deserialization failed, the answer is not XML" with the id in front.
auto DecodeFailure(const ServiceInfo& service, std::string_view operation, std::string_view why) {
  return Fail(Error(fmt::format("operation error {}: {}, deserialization failed, {}", service.id, operation, why)));
}

// The text of the element at `path` below the document's root ("A/B/C"
// names elements by local name).
std::string XmlText(const pugi::xml_document& doc, std::string_view path) {
  std::string xpath;
  size_t pos = 0;
  while (pos <= path.size()) {
    size_t slash = path.find('/', pos);
    std::string_view part = path.substr(pos, slash == std::string_view::npos ? std::string_view::npos : slash - pos);
    xpath += fmt::format("/*[local-name()='{}']", part);
    // The last part has no slash behind it, and the loop ends here after adding it.
    if (slash == std::string_view::npos) break;
    pos = slash + 1;
  }
  pugi::xpath_node n = doc.select_node(xpath.c_str());
  // A missing element and an empty one both give an empty string; callers that need a value have
  // to check for it.
  return n ? std::string(n.node().child_value()) : std::string();
}

// Decodes the Credentials element that the STS role operations share. Operation and result name
// its parents: "AssumeRole" and "AssumeRoleResult" lead to
// "AssumeRoleResponse/AssumeRoleResult/Credentials/". The source is left for the caller to fill
// in.
Result<Credentials> STSCredentials(const ApiResponse& resp, std::string_view operation, std::string_view result) {
  pugi::xml_document doc;
  if (!doc.load_buffer(resp.body.data(), resp.body.size())) {
    return DecodeFailure(STSService(), operation, "the answer is not XML");
  }
  std::string prefix = fmt::format("{}Response/{}/Credentials/", operation, result);
  Credentials c;
  c.access_key_id = XmlText(doc, prefix + "AccessKeyId");
  c.secret_access_key = XmlText(doc, prefix + "SecretAccessKey");
  c.session_token = XmlText(doc, prefix + "SessionToken");
  // An expiry that is missing or does not parse leaves expires at its default and does not fail
  // the call.
  if (auto t = Time::ParseRFC3339(XmlText(doc, prefix + "Expiration"))) c.expires = *t;
  // XmlText reports nothing when an element is missing, so this check is what turns XML of another
  // shape into an error.
  if (!c.HasKeys()) return DecodeFailure(STSService(), operation, "the answer holds no credentials");
  return c;
}

// Gives the top-level object of an answer. Valid JSON of another type, such as "[]", is a failure
// as well.
Result<boost::json::object> JsonAnswer(const ServiceInfo& service, std::string_view operation, const ApiResponse& resp) {
  boost::json::value v;
  std::string why;
  if (!ParseJson(resp.body, v, &why) || !v.is_object()) {
    // The parser's reason is empty when the text parsed but was not an object, and the fixed text
    // stands in for it.
    return DecodeFailure(service, operation, why.empty() ? "the answer is not a JSON object" : why);
  }
  return std::move(v.get_object());
}

// A missing key and a value that is not a string both give an empty string, so optional fields
// need no check of their own.
std::string Text(const boost::json::object& o, std::string_view key) {
  auto it = o.find(key);
  return it != o.end() && it->value().is_string() ? std::string(it->value().get_string()) : std::string();
}

// A missing key gives 0, which callers cannot tell from a 0 in the answer.
int64_t Int(const boost::json::object& o, std::string_view key) {
  auto it = o.find(key);
  int64_t n = 0;
  if (it != o.end()) {
    // A number written as a double that JsonToInt does not take is cut toward zero: 3600.9 gives
    // 3600.
    if (!JsonToInt(it->value(), n) && it->value().is_double()) n = static_cast<int64_t>(it->value().get_double());
  }
  return n;
}

// The portal knows the caller by the SSO access token in the header, not by a signature; at this
// point there may be no AWS keys yet, as GetRoleCredentials is what fetches them.
ApiRequest PortalRequest(std::string operation, std::string path, std::string query, const std::string& token) {
  ApiRequest req;
  req.operation = std::move(operation);
  req.method = "GET";
  req.path = std::move(path);
  req.query = std::move(query);
  req.sign = false;
  req.headers.emplace_back("x-amz-sso_bearer_token", token);
  return req;
}

// Unsigned, because a login starts without AWS keys; after registration the client id and secret
// in the body identify the client. The method stays at ApiRequest's default.
ApiRequest OIDCRequest(std::string operation, std::string path, const boost::json::object& body) {
  ApiRequest req;
  req.operation = std::move(operation);
  req.path = std::move(path);
  req.body = EncodeJson(body, JsonMode::kChannel);
  req.sign = false;
  req.headers.emplace_back("Content-Type", "application/json");
  return req;
}

}  // namespace

// Asks STS whom config's credentials belong to. An element missing from the XML leaves its field
// empty and is not an error.
Result<CallerIdentity> GetCallerIdentity(const Context& ctx, const Config& config) {
  auto resp = CallApi(ctx, config, STSService(),
                      STSRequest("GetCallerIdentity", Form({{"Action", "GetCallerIdentity"}, {"Version", kSTSVersion}})));
  if (!resp) return Fail(resp.error());
  pugi::xml_document doc;
  if (!doc.load_buffer(resp->body.data(), resp->body.size())) {
    return DecodeFailure(STSService(), "GetCallerIdentity", "the answer is not XML");
  }
  CallerIdentity id;
  id.account = XmlText(doc, "GetCallerIdentityResponse/GetCallerIdentityResult/Account");
  id.arn = XmlText(doc, "GetCallerIdentityResponse/GetCallerIdentityResult/Arn");
  id.user_id = XmlText(doc, "GetCallerIdentityResponse/GetCallerIdentityResult/UserId");
  return id;
}

// Signing is left on its default, unlike in AssumeRoleWithWebIdentity: config's own credentials
// are those the role is assumed over.
Result<Credentials> AssumeRole(const Context& ctx, const Config& config, const AssumeRoleInput& input) {
  std::string duration = std::to_string(input.duration_seconds);
  std::string body = Form({{"Action", "AssumeRole"},
                           {"DurationSeconds", duration},
                           {"RoleArn", input.role_arn},
                           {"RoleSessionName", input.role_session_name},
                           {"Version", kSTSVersion}});
  // Added only when set, since STS does not accept an empty ExternalId. The body already holds
  // fields, so the '&' is right without a test.
  if (!input.external_id.empty()) body += "&ExternalId=" + UriEncode(input.external_id, false);
  auto resp = CallApi(ctx, config, STSService(), STSRequest("AssumeRole", std::move(body)));
  if (!resp) return Fail(resp.error());
  auto creds = STSCredentials(*resp, "AssumeRole", "AssumeRoleResult");
  // Records which way the credentials came, on success only; a failed Result has no value to write
  // to.
  if (creds) creds->source = "AssumeRoleProvider";
  return creds;
}

Result<Credentials> AssumeRoleWithWebIdentity(const Context& ctx, const Config& config, const std::string& role_arn,
                                              const std::string& role_session_name, const std::string& token) {
  ApiRequest req = STSRequest("AssumeRoleWithWebIdentity", Form({{"Action", "AssumeRoleWithWebIdentity"},
                                                                 {"RoleArn", role_arn},
                                                                 {"RoleSessionName", role_session_name},
                                                                 {"Version", kSTSVersion},
                                                                 {"WebIdentityToken", token}}));
  // The token itself proves the identity. Signing would need AWS credentials, which this call is
  // there to obtain.
  req.sign = false;
  auto resp = CallApi(ctx, config, STSService(), req);
  if (!resp) return Fail(resp.error());
  auto creds = STSCredentials(*resp, "AssumeRoleWithWebIdentity", "AssumeRoleWithWebIdentityResult");
  if (creds) creds->source = "WebIdentityCredentials";
  return creds;
}

Result<ListAccountsPage> ListAccounts(const Context& ctx, const Config& config, const std::string& access_token,
                                      const std::string& next_token) {
  std::string query = next_token.empty() ? "" : "next_token=" + UriEncode(next_token, false);
  auto resp = CallApi(ctx, config, SSOService(), PortalRequest("ListAccounts", "/assignment/accounts", query, access_token));
  if (!resp) return Fail(resp.error());
  auto o = JsonAnswer(SSOService(), "ListAccounts", *resp);
  if (!o) return Fail(o.error());
  ListAccountsPage page;
  page.next_token = Text(*o, "nextToken");
  // An answer without accountList is an empty page, not an error, and entries that are not objects
  // are skipped.
  if (auto it = o->find("accountList"); it != o->end() && it->value().is_array()) {
    for (const auto& a : it->value().get_array()) {
      if (!a.is_object()) continue;
      const auto& ao = a.get_object();
      page.accounts.push_back({Text(ao, "accountId"), Text(ao, "accountName"), Text(ao, "emailAddress")});
    }
  }
  return page;
}

// Pages like ListAccounts, for the roles the token's user may take in one account.
Result<ListRolesPage> ListAccountRoles(const Context& ctx, const Config& config, const std::string& access_token,
                                       const std::string& account_id, const std::string& next_token) {
  std::string query = "account_id=" + UriEncode(account_id, false);
  // account_id is in the query already, so the token is joined with '&':
  // "account_id=1&next_token=t".
  if (!next_token.empty()) query += "&next_token=" + UriEncode(next_token, false);
  auto resp =
      CallApi(ctx, config, SSOService(), PortalRequest("ListAccountRoles", "/assignment/roles", query, access_token));
  if (!resp) return Fail(resp.error());
  auto o = JsonAnswer(SSOService(), "ListAccountRoles", *resp);
  if (!o) return Fail(o.error());
  ListRolesPage page;
  page.next_token = Text(*o, "nextToken");
  if (auto it = o->find("roleList"); it != o->end() && it->value().is_array()) {
    for (const auto& r : it->value().get_array()) {
      if (r.is_object()) page.roles.push_back(Text(r.get_object(), "roleName"));
    }
  }
  return page;
}

// Trades the SSO access token for short-lived keys of one role in one account. The answer must
// hold the roleCredentials object; a text field missing inside it comes out empty.
Result<RoleCredentials> GetRoleCredentials(const Context& ctx, const Config& config, const std::string& access_token,
                                           const std::string& account_id, const std::string& role_name) {
  std::string query = "account_id=" + UriEncode(account_id, false) + "&role_name=" + UriEncode(role_name, false);
  auto resp = CallApi(ctx, config, SSOService(),
                      PortalRequest("GetRoleCredentials", "/federation/credentials", query, access_token));
  if (!resp) return Fail(resp.error());
  auto o = JsonAnswer(SSOService(), "GetRoleCredentials", *resp);
  if (!o) return Fail(o.error());
  auto it = o->find("roleCredentials");
  if (it == o->end() || !it->value().is_object()) {
    return DecodeFailure(SSOService(), "GetRoleCredentials", "the answer holds no roleCredentials");
  }
  const auto& rc = it->value().get_object();
  RoleCredentials out;
  out.credentials.access_key_id = Text(rc, "accessKeyId");
  out.credentials.secret_access_key = Text(rc, "secretAccessKey");
  out.credentials.session_token = Text(rc, "sessionToken");
  // The portal gives the expiry in milliseconds since the Unix epoch. It is kept as received and
  // also converted for credentials.expires: 1000 is one second after the epoch. A missing expiry
  // counts as 0, the epoch itself.
  out.expiration_millis = Int(rc, "expiration");
  out.credentials.expires = Time::FromUnixMillis(out.expiration_millis);
  out.credentials.source = "SSOProvider";
  return out;
}

// First step of the device login. The returned id and secret are what StartDeviceAuthorization and
// CreateToken take as client_id and client_secret.
Result<RegisteredClient> RegisterClient(const Context& ctx, const Config& config, const std::string& client_name,
                                        const std::string& client_type, const std::vector<std::string>& scopes) {
  boost::json::object body;
  body["clientName"] = client_name;
  body["clientType"] = client_type;
  // Sent even when there are no scopes, then as an empty array.
  boost::json::array list;
  for (const auto& s : scopes) list.emplace_back(s);
  body["scopes"] = std::move(list);
  auto resp = CallApi(ctx, config, SSOOIDCService(), OIDCRequest("RegisterClient", "/client/register", body));
  if (!resp) return Fail(resp.error());
  auto o = JsonAnswer(SSOOIDCService(), "RegisterClient", *resp);
  if (!o) return Fail(o.error());
  // The values are placed by position, so their order must match the members of RegisteredClient.
  return RegisteredClient{Text(*o, "clientId"), Text(*o, "clientSecret"), Int(*o, "clientSecretExpiresAt")};
}

// Second step of the device login: gives the code and address to show the user, and the device
// code to pass to CreateToken.
Result<DeviceAuthorization> StartDeviceAuthorization(const Context& ctx, const Config& config,
                                                     const std::string& client_id, const std::string& client_secret,
                                                     const std::string& start_url) {
  boost::json::object body;
  body["clientId"] = client_id;
  body["clientSecret"] = client_secret;
  body["startUrl"] = start_url;
  auto resp =
      CallApi(ctx, config, SSOOIDCService(), OIDCRequest("StartDeviceAuthorization", "/device_authorization", body));
  if (!resp) return Fail(resp.error());
  auto o = JsonAnswer(SSOOIDCService(), "StartDeviceAuthorization", *resp);
  if (!o) return Fail(o.error());
  // Filled by position as well, four texts and then two integers. A missing interval gives 0, so a
  // caller that polls needs a wait of its own for that case.
  return DeviceAuthorization{Text(*o, "deviceCode"), Text(*o, "userCode"), Text(*o, "verificationUri"),
                             Text(*o, "verificationUriComplete"), Int(*o, "expiresIn"), Int(*o, "interval")};
}

// Last step of the device login, usually called repeatedly: until the user has approved the
// request, the service answers with an error.
Result<CreatedToken> CreateToken(const Context& ctx, const Config& config, const std::string& client_id,
                                 const std::string& client_secret, const std::string& grant_type,
                                 const std::string& device_code) {
  boost::json::object body;
  body["clientId"] = client_id;
  body["clientSecret"] = client_secret;
  body["deviceCode"] = device_code;
  body["grantType"] = grant_type;
  auto resp = CallApi(ctx, config, SSOOIDCService(), OIDCRequest("CreateToken", "/token", body));
  // Passed on as it came, so a polling caller can look at the error and decide whether to go on.
  if (!resp) return Fail(resp.error());
  auto o = JsonAnswer(SSOOIDCService(), "CreateToken", *resp);
  if (!o) return Fail(o.error());
  CreatedToken t{Text(*o, "accessToken"), Int(*o, "expiresIn"), std::nullopt};
  // An empty or missing refresh token leaves the optional unset, so a set one is never empty.
  if (std::string refresh = Text(*o, "refreshToken"); !refresh.empty()) t.refresh_token = refresh;
  return t;
}

// Accepts 1 to 100 characters: a letter or digit first, then letters, digits, '-' or '_'. "a-1"
// passes; "-a", an empty name and one of 101 characters fail.
Status ValidateEKSClusterName(std::string_view name) {
  // The cast is needed because isalnum is undefined for negative values, which a plain char above
  // 127 can have.
  auto word = [](char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0; };
  bool ok = !name.empty() && name.size() <= 100 && word(name.front()) &&
            std::all_of(name.begin(), name.end(), [&](char c) { return word(c) || c == '-' || c == '_'; });
  if (!ok) return Failf("invalid cluster name {}", GoQuote(name));
  return {};
}

// Fetches one page of cluster names in config's region, paging like ListAccounts.
Result<ListClustersPage> ListClusters(const Context& ctx, const Config& config, const std::string& next_token) {
  ApiRequest req;
  req.operation = "ListClusters";
  req.method = "GET";
  req.path = "/clusters";
  // EKS spells this parameter nextToken, where the SSO portal takes next_token.
  if (!next_token.empty()) req.query = "nextToken=" + UriEncode(next_token, false);
  auto resp = CallApi(ctx, config, EKSService(), req);
  if (!resp) return Fail(resp.error());
  auto o = JsonAnswer(EKSService(), "ListClusters", *resp);
  if (!o) return Fail(o.error());
  ListClustersPage page;
  page.next_token = Text(*o, "nextToken");
  if (auto it = o->find("clusters"); it != o->end() && it->value().is_array()) {
    for (const auto& n : it->value().get_array()) {
      if (n.is_string()) page.names.emplace_back(n.get_string());
    }
  }
  return page;
}

Result<EKSCluster> DescribeCluster(const Context& ctx, const Config& config, const std::string& name) {
  ApiRequest req;
  req.operation = "DescribeCluster";
  req.method = "GET";
  // The name goes into the path without encoding. Names that pass ValidateEKSClusterName have no
  // '/', '?' or '%' that would change the path.
  req.path = "/clusters/" + name;
  auto resp = CallApi(ctx, config, EKSService(), req);
  if (!resp) return Fail(resp.error());
  auto o = JsonAnswer(EKSService(), "DescribeCluster", *resp);
  if (!o) return Fail(o.error());
  auto it = o->find("cluster");
  if (it == o->end() || !it->value().is_object()) {
    return DecodeFailure(EKSService(), "DescribeCluster", "the answer holds no cluster");
  }
  const auto& c = it->value().get_object();
  EKSCluster out;
  out.name = Text(c, "name");
  out.endpoint = Text(c, "endpoint");
  out.status = Text(c, "status");
  out.version = Text(c, "version");
  // A cluster still being created can lack its certificate and endpoint. Both then stay empty, and
  // status tells the caller why.
  if (auto ca = c.find("certificateAuthority"); ca != c.end() && ca->value().is_object()) {
    out.certificate_authority_data = Text(ca->value().get_object(), "data");
  }
  if (auto tags = c.find("tags"); tags != c.end() && tags->value().is_object()) {
    for (const auto& [k, v] : tags->value().get_object()) {
      // Tag values that are not strings are left out.
      if (v.is_string()) out.tags[std::string(k)] = std::string(v.get_string());
    }
  }
  return out;
}

}  // namespace halcyra::cloud::aws
