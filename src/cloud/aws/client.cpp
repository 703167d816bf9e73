/*
 * Turns one API request into a signed HTTP exchange and its outcome into a response or a worded
 * error. CallApi resolves the base URL, builds a signable form and an HTTP form of the same
 * request, adds the signature headers when asked, sends, and decodes a fault from a non-2xx
 * answer. The service descriptors supply the host prefix, the signing name and the list of codes
 * that changes the error wording. Nothing mutable is shared here between calls; credentials, clock
 * and transport engine come from the config.
 */
#include "cloud/aws/client.h"

#include <algorithm>

#include <boost/json.hpp>
#include <fmt/format.h>
#include <pugixml.hpp>

#include "common/json_writer.h"
#include "common/strings.h"
#include "kube/transport/service_fetch.h"
#include "kube/transport/transport.h"
#include "kube/transport/url_parts.h"

namespace halcyra::cloud::aws {
namespace {

// 16 MiB, passed both in the request and to FetchWhole as the limit on an answer's body.
constexpr size_t kMaxAnswerBytes = size_t{16} << 20;

std::string ErrorCodeOf(std::string_view raw) {
  // "AuthorizationPendingException:http://..." and "aws.protocol#Code" forms.
  std::string_view code = raw;
  if (size_t colon = code.find(':'); colon != std::string_view::npos) code = code.substr(0, colon);
  if (size_t hash = code.rfind('#'); hash != std::string_view::npos) code = code.substr(hash + 1);
  return std::string(TrimSpace(code));
}

struct ApiFault {
  std::string code;
  std::string message;
  std::string request_id;
};

// Collects code, message and request id from whichever places the service used. Headers are read
// first and the body fills only what is still empty, except for the message, which comes from the
// body alone. A body that is neither XML nor JSON, or does not parse, leaves the message empty and
// is not an error itself.
ApiFault DecodeFault(const kube::HttpResponse& resp) {
  ApiFault fault;
  fault.request_id = std::string(resp.headers.Get("x-amzn-RequestId"));
  if (fault.request_id.empty()) fault.request_id = std::string(resp.headers.Get("x-amz-request-id"));
  std::string_view type_header = resp.headers.Get("x-amzn-ErrorType");
  if (!type_header.empty()) fault.code = ErrorCodeOf(type_header);
  std::string_view body = TrimSpace(resp.body);
  // The first non-blank character picks the parser; the Content-Type header is not consulted.
  if (body.starts_with('<')) {
    pugi::xml_document doc;
    if (doc.load_buffer(body.data(), body.size())) {
      auto first = [&](const char* name) -> std::string {
        // Matching on local-name ignores the XML namespace, which a plain element name in XPath
        // would not.
        pugi::xpath_node n = doc.select_node((std::string("//*[local-name()='") + name + "']").c_str());
        return n ? n.node().child_value() : "";
      };
      if (fault.code.empty()) fault.code = first("Code");
      fault.message = first("Message");
      if (fault.request_id.empty()) fault.request_id = first("RequestId");
      if (fault.request_id.empty()) fault.request_id = first("RequestID");
    }
  } else if (body.starts_with('{')) {
    boost::json::value v;
    if (ParseJson(body, v) && v.is_object()) {
      const auto& o = v.get_object();
      auto text = [&](std::string_view key) -> std::string {
        auto it = o.find(key);
        return it != o.end() && it->value().is_string() ? std::string(it->value().get_string()) : "";
      };
      // JSON errors carry the code in different members, so "__type" is tried before "code"; both
      // may have the prefixed or suffixed forms that ErrorCodeOf strips.
      if (fault.code.empty()) fault.code = ErrorCodeOf(text("__type"));
      if (fault.code.empty()) fault.code = ErrorCodeOf(text("code"));
      fault.message = text("message");
      if (fault.message.empty()) fault.message = text("Message");
    }
  }
  // Keeps the error text from having an empty code: a 502 with a plain text body becomes
  // "StatusCode502".
  if (fault.code.empty()) fault.code = fmt::format("StatusCode{}", resp.status);
  return fault;
}

std::string WithoutTrailingSlash(std::string s) {
  while (s.size() > 1 && s.back() == '/' && s.find("://") + 3 < s.size()) s.pop_back();
  return s;
}

}  // namespace

// The descriptor is built once, on first use, and the returned reference stays valid until the
// process ends. The initialiser follows the field order of ServiceInfo: id, signing name, host
// prefix, environment suffix, modeled codes.
const ServiceInfo& STSService() {
  static const ServiceInfo info{"STS", "sts", "sts", "STS",
                                {"ExpiredTokenException", "MalformedPolicyDocument", "PackedPolicyTooLarge",
                                 "RegionDisabledException", "IDPRejectedClaim", "InvalidIdentityToken",
                                 "IDPCommunicationError", "InvalidAuthorizationMessageException"}};
  return info;
}

const ServiceInfo& SSOService() {
  // The signing name and the host prefix differ here, so neither can be derived from the other.
  static const ServiceInfo info{"SSO", "awsssoportal", "portal.sso", "SSO",
                                {"InvalidRequestException", "ResourceNotFoundException", "TooManyRequestsException",
                                 "UnauthorizedException"}};
  return info;
}

const ServiceInfo& SSOOIDCService() {
  static const ServiceInfo info{
      "SSO OIDC", "sso-oauth", "oidc", "SSO_OIDC",
      {"AccessDeniedException", "AuthorizationPendingException", "ExpiredTokenException", "InternalServerException",
       "InvalidClientException", "InvalidClientMetadataException", "InvalidGrantException",
       "InvalidRedirectUriException", "InvalidRequestException", "InvalidRequestRegionException",
       "InvalidScopeException", "SlowDownException", "UnauthorizedClientException", "UnsupportedGrantTypeException"}};
  return info;
}

const ServiceInfo& EKSService() {
  static const ServiceInfo info{"EKS", "eks", "eks", "EKS",
                                {"BadRequestException", "ClientException", "InvalidParameterException",
                                 "InvalidRequestException", "NotFoundException", "ResourceInUseException",
                                 "ResourceLimitExceededException", "ResourceNotFoundException", "ServerException",
                                 "ServiceUnavailableException", "UnsupportedAvailabilityZoneException",
                                 "AccessDeniedException", "InvalidStateException", "ThrottlingException"}};
  return info;
}

// Walks the text by UTF-8 sequence: a valid multi-byte sequence is copied whole, while a byte that
// starts none is written as \xNN and the scan moves on by one byte. Thus the single byte 0xff
// gives "\xff" in quotes, and a tab gives "\t".
std::string GoQuote(std::string_view s) {
  std::string out = "\"";
  for (size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c >= 0x80) {
      size_t n = Utf8SequenceLength(s, i);
      if (n == 0) {
        out += fmt::format("\\x{:02x}", c);
        ++i;
      } else {
        out.append(s.substr(i, n));
        i += n;
      }
      continue;
    }
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\a': out += "\\a"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\v': out += "\\v"; break;
      default:
        // Control characters without a short escape, and DEL, are written in hex: byte 0x01
        // becomes \x01.
        if (c < 0x20 || c == 0x7f) {
          out += fmt::format("\\x{:02x}", c);
        } else {
          out += static_cast<char>(c);
        }
    }
    ++i;
  }
  out += '"';
  return out;
}

Status ValidateRegion(std::string_view region) {
  if (region.empty()) return Fail("an AWS region is required, but was not found", ErrorKind::kInvalid);
  // The region becomes part of a host name, hence the 63-character limit of a DNS label and the
  // ban on dots, slashes and outer hyphens. front() and back() need the empty case to have
  // returned already.
  bool ok = region.size() <= 63 && region.front() != '-' && region.back() != '-' &&
            std::all_of(region.begin(), region.end(),
                        [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-'; });
  if (!ok) return Fail(Error(fmt::format("invalid region: {}", GoQuote(region)), ErrorKind::kInvalid));
  return {};
}

// Picks the base URL in falling priority: the override for this service, the general override,
// then the public host. The region is validated even when an override makes it unnecessary for the
// host, because signing uses it too.
Result<std::string> ResolveEndpoint(const Config& config, const ServiceInfo& service) {
  if (auto ok = ValidateRegion(config.region); !ok) return Fail(ok.error());
  // An override that is present but empty counts as absent.
  if (auto it = config.service_endpoints.find(std::string(service.env_suffix));
      it != config.service_endpoints.end() && !it->second.empty()) {
    return WithoutTrailingSlash(it->second);
  }
  if (!config.endpoint_url.empty()) return WithoutTrailingSlash(config.endpoint_url);
  std::string_view suffix = config.region.starts_with("cn-") ? ".amazonaws.com.cn" : ".amazonaws.com";
  return fmt::format("https://{}.{}{}", service.endpoint_prefix, config.region, suffix);
}

Result<ApiResponse> CallApi(const Context& ctx, const Config& config, const ServiceInfo& service,
                            const ApiRequest& request) {
  // Gives failures of this call their common prefix; the kind is passed along separately so that
  // callers can branch on it without parsing the text.
  auto op_error = [&](std::string_view detail, ErrorKind kind = ErrorKind::kUnknown) {
    return Fail(Error(fmt::format("operation error {}: {}, {}", service.id, request.operation, detail), kind));
  };
  auto base = ResolveEndpoint(config, service);
  if (!base) return op_error(fmt::format("resolve endpoint: {}", base.error().message()), base.error().kind());
  auto parts = kube::SplitUrl(*base);
  if (!parts || (parts->scheme != "https" && parts->scheme != "http")) {
    return op_error(fmt::format("resolve endpoint: invalid endpoint URL {}", GoQuote(*base)), ErrorKind::kInvalid);
  }
  std::string base_path = parts->rest;
  // An override may carry a query or fragment, which must go before a path is appended. "/x/?a=1"
  // is cut to "/x/", then to "/x", and the request path "/" makes it "/x/".
  if (size_t q = base_path.find_first_of("?#"); q != std::string::npos) base_path.resize(q);
  while (base_path.ends_with('/')) base_path.pop_back();

  SignableRequest signable;
  signable.method = request.method;
  // A port that is the scheme's default is left out of the host: "h:443" over https becomes "h",
  // while "h:8443" keeps its port.
  bool default_port = parts->port.empty() || (parts->scheme == "https" && parts->port == "443") ||
                      (parts->scheme == "http" && parts->port == "80");
  // The URL below is built from this same host and path, so what is signed is what is sent; change
  // them together.
  signable.host = default_port ? kube::UrlHost(parts->host) : kube::JoinHostPort(parts->host, parts->port);
  signable.path = base_path + request.path;
  signable.query = request.query;
  signable.headers = request.headers;
  signable.body = request.body;

  kube::HttpRequest http;
  http.method = request.method;
  http.url = fmt::format("{}://{}{}{}{}", parts->scheme, signable.host, signable.path, request.query.empty() ? "" : "?",
                         request.query);
  http.body = request.body;
  http.max_body = kMaxAnswerBytes;
  for (const auto& [k, v] : request.headers) http.headers.Add(k, v);
  // Added to the HTTP form only, so it is not among the headers handed to the signer.
  http.headers.Add("User-Agent", "halcyra aws-client");
  // Unsigned requests skip this block entirely, so they work with no credential source configured.
  if (request.sign) {
    if (!config.credentials) return op_error("get identity: get credentials: no credential source configured");
    auto creds = config.credentials->Retrieve(ctx);
    if (!creds) return op_error(fmt::format("get identity: get credentials: {}", creds.error().message()),
                                creds.error().kind());
    // Signs the finished signable form; a later change to its method, host, path, query, body or
    // headers would not be covered by the signature.
    for (auto& [k, v] : SignV4(signable, *creds, config.region, service.signing_name, config.clock_ref().Now())) {
      http.headers.Add(std::move(k), std::move(v));
    }
  }

  kube::CurlEngine& engine = config.engine ? *config.engine : kube::CurlEngine::Shared();
  kube::ConnectionSettings conn = kube::ServiceConnection("aws", http.url);
  // Copied because the request is moved into FetchWhole below, while the error text still needs
  // its URL and method.
  std::string url = http.url;
  std::string method = kube::GoMethodName(http.method);
  auto fetched = kube::FetchWhole(ctx, engine, conn, std::move(http), kMaxAnswerBytes);
  if (!fetched) {
    return op_error(fmt::format("https response error StatusCode: 0, RequestID: , request send failed, {} \"{}\": {}",
                                method, url, fetched.error().message()),
                    fetched.error().kind());
  }
  kube::HttpResponse& resp = *fetched;
  // Redirects are errors here as well: a 301 ends up in DecodeFault like a 400 or a 500.
  if (resp.status < 200 || resp.status > 299) {
    ApiFault fault = DecodeFault(resp);
    // Codes on the service's list drop the "api error " prefix. For EKS,
    // "ResourceNotFoundException" reads without it; a code not listed there keeps it.
    bool modeled = std::find(service.modeled_errors.begin(), service.modeled_errors.end(), fault.code) !=
                   service.modeled_errors.end();
    // The kind follows the HTTP status alone, not the decoded code: an expired token reported with
    // status 400 is kUnknown.
    ErrorKind kind = resp.status == 401 ? ErrorKind::kUnauthorized
                     : resp.status == 403 ? ErrorKind::kForbidden
                     : resp.status == 404 ? ErrorKind::kNotFound
                                          : ErrorKind::kUnknown;
    return op_error(fmt::format("https response error StatusCode: {}, RequestID: {}, {}{}: {}", resp.status,
                                fault.request_id, modeled ? "" : "api error ", fault.code, fault.message),
                    kind);
  }
  ApiResponse out;
  out.status = resp.status;
  out.body = std::move(resp.body);
  out.request_id = std::string(resp.headers.Get("x-amzn-RequestId"));
  return out;
}

}  // namespace halcyra::cloud::aws
