/*
 * Turns HTTP requests about cloud sign-in, discovery and cluster import into calls on one shared
 * service and writes the outcome as JSON. RegisterRoutes ties each path to a member function,
 * which reads its query or body, checks required values where it has such a check, calls the
 * service and finishes with a reply. The decode helpers send the 400 reply themselves, so a route
 * must return as soon as one fails or it would answer twice. Service failures go out through
 * ReplyError. No request state is kept in the handler, and a single import also triggers the
 * callback.
 */
#include "api/cloud_handlers.h"

#include <boost/json.hpp>

#include "api/binding.h"
#include "api/handler.h"
#include "common/json_writer.h"
#include "db/settings.h"
#include "http/engine.h"
#include "http/request_context.h"
#include "logger/logger.h"

namespace halcyra::api {
namespace {

namespace json = boost::json;

// Uses Handler's error writer, so errors here have the same form as on the resource routes. It
// returns void, which lets a route reply and leave in one statement: return ReplyError(...).
void ReplyError(http::RequestContext& rc, int status, const std::string& text) {
  Handler::WriteErrorReply(rc, status, text);
}

void ReplySuccess(http::RequestContext& rc) { rc.RawJSON(200, R"({"success":true})"); }

// A record's JSON value written with its keys in declared order (the
// channel encoding keeps insertion order) and the reply's HTML escapes,
// which can only fall inside strings.
std::string RecordJson(const json::value& v) {
  std::string text = EncodeJson(v, JsonMode::kChannel);
  std::string out;
  // Enough when nothing needs escaping. Each escaped character grows from one to six, and the
  // string then enlarges itself.
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '<': out += "\\u003c"; break;
      case '>': out += "\\u003e"; break;
      case '&': out += "\\u0026"; break;
      default: out += c;
    }
  }
  return out;
}

// {"KEY": [records]} or {"KEY": null}.
template <typename T>
void ReplyList(http::RequestContext& rc, std::string_view key, const std::optional<std::vector<T>>& items) {
  JsonWriter w(JsonMode::kHttp);
  w.BeginObject();
  w.Key(key);
  if (!items) {
    w.Null();
  } else {
    w.BeginArray();
    for (const auto& item : *items) {
      // Decided at compile time: the branch not taken is discarded, so a list of strings compiles
      // although std::string has no ToJson.
      if constexpr (std::is_same_v<T, std::string>) {
        w.String(item);
      } else {
        // The text is already complete, escaped JSON. Writing it with String would quote it a
        // second time.
        w.Raw(RecordJson(item.ToJson()));
      }
    }
    w.EndArray();
  }
  w.EndObject();
  rc.RawJSON(200, w.Take());
}

// {"KEY": value} for a value already in JSON form.
void ReplyValue(http::RequestContext& rc, std::string_view key, const json::value& value) {
  JsonWriter w(JsonMode::kHttp);
  w.BeginObject();
  w.Key(key);
  w.Raw(RecordJson(value));
  w.EndObject();
  rc.RawJSON(200, w.Take());
}

// Sends the record as the whole body, without the outer key that ReplyList and ReplyValue add.
void ReplyRecord(http::RequestContext& rc, int status, const json::value& value) {
  rc.RawJSON(status, RecordJson(value));
}

// Decodes the body as one record; on failure replies 400 with the decoder's
// text and returns false.
template <typename Read>
bool DecodeBody(http::RequestContext& rc, const std::string& record, Read&& read) {
  // The first of two checks: this one is for a body that cannot be decoded as JSON, while Done
  // below reports a body whose fields do not fit.
  auto v = DecodeJsonBody(rc.body());
  if (!v) {
    ReplyError(rc, 400, v.error().message());
    return false;
  }
  RecordReader reader(*v, record);
  // The callback names the fields and the variables they go to. Its errors are not looked at until
  // Done, so after a false result the variables may be partly filled and must not be used.
  read(reader);
  if (auto st = reader.Done(); !st) {
    ReplyError(rc, 400, st.error().message());
    return false;
  }
  return true;
}

// A body record with its own decoder (FromJson); null reads as {}.
template <typename T>
std::optional<T> DecodeRecordBody(http::RequestContext& rc) {
  auto v = DecodeJsonBody(rc.body());
  if (!v) {
    ReplyError(rc, 400, v.error().message());
    return std::nullopt;
  }
  // Must come before FromJson, which then sees an object without fields instead of a null. Whether
  // an empty request is acceptable is left to the record's own decoder.
  if (v->is_null()) *v = json::object();
  auto record = T::FromJson(*v);
  if (!record) {
    ReplyError(rc, 400, record.error().message());
    return std::nullopt;
  }
  // Moves the record out of the result, so a large batch request is not copied.
  return std::move(*record);
}

// For example "" becomes "default" and "dev" stays "dev".
std::string ProfileOrDefault(std::string profile) { return profile.empty() ? "default" : profile; }

}  // namespace

void CloudHandler::RegisterRoutes(const http::RouteGroup& api) {
  // Turns a member function into a plain callable for the router. It captures this as a bare
  // pointer, so the handler must live as long as the routes can be called.
  auto bind = [this](void (CloudHandler::*route)(http::RequestContext&)) {
    return [this, route](http::RequestContext& rc) { (this->*route)(rc); };
  };
  // Prefixes add up: with api at /api/v1, the "/sso/start" entry of the aws group answers at
  // /api/v1/cloud/aws/sso/start.
  http::RouteGroup cloud = api.Group("/cloud");
  http::RouteGroup aws = cloud.Group("/aws");
  http::RouteGroup gcp = cloud.Group("/gcp");
  http::RouteGroup azure = cloud.Group("/azure");
  cloud.GET("/status", bind(&CloudHandler::GetAuthStatus));
  aws.GET("/profiles", bind(&CloudHandler::ListAWSProfiles));
  aws.POST("/login", bind(&CloudHandler::LoginAWS));
  aws.POST("/sso/start", bind(&CloudHandler::StartAWSSSOLogin));
  aws.GET("/sso/sessions", bind(&CloudHandler::GetAWSSSOSessions));
  aws.GET("/sso/accounts", bind(&CloudHandler::GetAWSSSOAccounts));
  aws.GET("/sso/roles", bind(&CloudHandler::GetAWSSSOAccountRoles));
  aws.POST("/sso/activate", bind(&CloudHandler::ActivateAWSSSOAccount));
  aws.POST("/sso/deactivate", bind(&CloudHandler::DeactivateAWSSSOAccount));
  // Saving and deleting a session share this path and differ only in the HTTP method. The active
  // account below does the same with GET, POST and DELETE.
  aws.POST("/sso/session", bind(&CloudHandler::SaveSSOSession));
  aws.PUT("/sso/session/label", bind(&CloudHandler::UpdateSSOSessionLabel));
  aws.DELETE("/sso/session", bind(&CloudHandler::DeleteSSOSession));
  aws.GET("/sso/active-account", bind(&CloudHandler::GetSSOActiveAccount));
  aws.POST("/sso/active-account", bind(&CloudHandler::SetSSOActiveAccount));
  aws.DELETE("/sso/active-account", bind(&CloudHandler::ClearSSOActiveAccount));
  aws.GET("/account", bind(&CloudHandler::GetAWSAccountID));
  aws.POST("/refresh", bind(&CloudHandler::RefreshAWSCredentials));
  gcp.GET("/projects", bind(&CloudHandler::ListGCPProjects));
  gcp.POST("/login", bind(&CloudHandler::LoginGCP));
  gcp.GET("/locations", bind(&CloudHandler::GetGCPLocations));
  gcp.POST("/service-account", bind(&CloudHandler::UseGCPServiceAccount));
  azure.GET("/subscriptions", bind(&CloudHandler::ListAzureSubscriptions));
  azure.POST("/login", bind(&CloudHandler::LoginAzure));
  cloud.POST("/discover", bind(&CloudHandler::DiscoverClusters));
  cloud.POST("/discover/all", bind(&CloudHandler::DiscoverAllClusters));
  cloud.GET("/imported", bind(&CloudHandler::GetImportedClusters));
  cloud.POST("/import", bind(&CloudHandler::ImportCluster));
  cloud.POST("/import/batch", bind(&CloudHandler::BatchImportClusters));
  cloud.GET("/import/batch/status", bind(&CloudHandler::GetBatchImportStatus));
}

void CloudHandler::GetAuthStatus(http::RequestContext& rc) {
  json::object status;
  // One entry per provider, true or false. The service gives no overall error here, so the route
  // answers 200 whatever the individual states are.
  for (const auto& [provider, ok] : service_->GetAuthStatus(rc.ctx())) status[provider] = ok;
  JsonWriter w(JsonMode::kHttp);
  w.BeginObject();
  w.Field("status", status);
  w.EndObject();
  rc.RawJSON(200, w.Take());
}

void CloudHandler::ListAWSProfiles(http::RequestContext& rc) {
  auto profiles = service_->ListAWSProfiles();
  if (!profiles) return ReplyError(rc, 500, profiles.error().message());
  // ReplyList deduces its element type from an optional vector, hence the wrapping. A successful
  // call without profiles therefore gives [] and not null.
  ReplyList(rc, "profiles", std::optional(std::move(*profiles)));
}

void CloudHandler::LoginAWS(http::RequestContext& rc) {
  std::string profile;
  if (!DecodeBody(rc, "LoginRequest", [&](RecordReader& r) { r.String("profile", profile); })) return;
  // The default is filled in here, before the call, so the service does not receive an empty
  // profile from this route.
  if (auto st = service_->LoginAWS(rc.ctx(), ProfileOrDefault(profile)); !st) {
    return ReplyError(rc, 500, st.error().message());
  }
  ReplySuccess(rc);
}

void CloudHandler::StartAWSSSOLogin(http::RequestContext& rc) {
  std::string start_url, region, account_id, role_name;
  if (!DecodeBody(rc, "SSOLoginRequest", [&](RecordReader& r) {
        r.String("startUrl", start_url).String("region", region).String("accountId", account_id)
            .String("roleName", role_name);
      })) {
    return;
  }
  // Empty values are not refused by this route; they reach the service, and a failure it reports
  // becomes a 500, not a 400.
  auto response = service_->StartAWSSSOLogin(rc.ctx(), start_url, region);
  if (!response) return ReplyError(rc, 500, response.error().message());
  ReplyRecord(rc, 200, response->ToJson());
}

void CloudHandler::GetAWSSSOSessions(http::RequestContext& rc) {
  // The list is passed on as the service gives it, with no error to test, so this route answers
  // 200 even when there is no list.
  ReplyList(rc, "sessions", service_->GetAWSSSOSessions());
}

void CloudHandler::GetAWSSSOAccounts(http::RequestContext& rc) {
  std::string start_url = rc.Query("startUrl");
  // Checked before the service is called, so a missing parameter costs no remote request and shows
  // as the caller's mistake (400) instead of a failed call (500).
  if (start_url.empty()) return ReplyError(rc, 400, "startUrl is required");
  auto accounts = service_->GetAWSSSOAccounts(rc.ctx(), start_url);
  if (!accounts) return ReplyError(rc, 500, accounts.error().message());
  ReplyList(rc, "accounts", *accounts);
}

void CloudHandler::GetAWSSSOAccountRoles(http::RequestContext& rc) {
  std::string start_url = rc.Query("startUrl"), account_id = rc.Query("accountId");
  // One text covers both values, so the reply does not tell which of them was missing.
  if (start_url.empty() || account_id.empty()) return ReplyError(rc, 400, "startUrl and accountId are required");
  auto roles = service_->GetAWSSSOAccountRoles(rc.ctx(), start_url, account_id);
  if (!roles) return ReplyError(rc, 500, roles.error().message());
  ReplyList(rc, "roles", *roles);
}

void CloudHandler::ActivateAWSSSOAccount(http::RequestContext& rc) {
  std::string start_url, account_id, role_name, region;
  if (!DecodeBody(rc, "ActivateRequest", [&](RecordReader& r) {
        r.String("startUrl", start_url).String("accountId", account_id).String("roleName", role_name)
            .String("region", region);
      })) {
    return;
  }
  // Only these two are required. An empty roleName or region is passed on for the service to deal
  // with.
  if (start_url.empty() || account_id.empty()) return ReplyError(rc, 400, "startUrl and accountId are required");
  auto response = service_->ActivateAWSSSOAccount(rc.ctx(), start_url, account_id, role_name, region);
  if (!response) return ReplyError(rc, 500, response.error().message());
  ReplyRecord(rc, 200, response->ToJson());
}

void CloudHandler::DeactivateAWSSSOAccount(http::RequestContext& rc) {
  if (auto st = service_->DeactivateAWSSSOAccount(rc.ctx()); !st) return ReplyError(rc, 500, st.error().message());
  ReplySuccess(rc);
}

void CloudHandler::SaveSSOSession(http::RequestContext& rc) {
  std::string start_url, region, label;
  // Starts at 0 so that the service gets a defined value even if the reader leaves the variable
  // alone.
  int64_t expires_at = 0;
  if (!DecodeBody(rc, "SaveSessionRequest", [&](RecordReader& r) {
        r.String("startUrl", start_url).String("region", region).String("label", label).Int("expiresAt", expires_at);
      })) {
    return;
  }
  // The label and the expiry time may be left out; only the start URL and the region are demanded.
  if (start_url.empty() || region.empty()) return ReplyError(rc, 400, "startUrl and region are required");
  if (auto st = service_->SaveSSOSession(start_url, region, label, expires_at); !st) {
    return ReplyError(rc, 500, st.error().message());
  }
  ReplySuccess(rc);
}

void CloudHandler::UpdateSSOSessionLabel(http::RequestContext& rc) {
  std::string start_url, label;
  if (!DecodeBody(rc, "UpdateLabelRequest",
                  [&](RecordReader& r) { r.String("startUrl", start_url).String("label", label); })) {
    return;
  }
  // Only the start URL is checked, since it says which session is meant. An empty label is allowed
  // through.
  if (start_url.empty()) return ReplyError(rc, 400, "startUrl is required");
  if (auto st = service_->UpdateSSOSessionLabel(start_url, label); !st) {
    return ReplyError(rc, 500, st.error().message());
  }
  ReplySuccess(rc);
}

void CloudHandler::DeleteSSOSession(http::RequestContext& rc) {
  // The session is named in the query string, unlike saving and relabelling, which take it from
  // the body.
  std::string start_url = rc.Query("startUrl");
  if (start_url.empty()) return ReplyError(rc, 400, "startUrl is required");
  if (auto st = service_->DeleteSSOSession(start_url); !st) return ReplyError(rc, 500, st.error().message());
  ReplySuccess(rc);
}

void CloudHandler::GetSSOActiveAccount(http::RequestContext& rc) {
  auto account = service_->GetSSOActiveAccount();
  JsonWriter w(JsonMode::kHttp);
  w.BeginObject();
  w.Key("account");
  if (account) {
    // This record writes itself straight into the writer, so it does not go through RecordJson as
    // the listed records do.
    account->ToJson(w);
  } else {
    w.Null();
  }
  w.EndObject();
  rc.RawJSON(200, w.Take());
}

void CloudHandler::SetSSOActiveAccount(http::RequestContext& rc) {
  std::string start_url, account_id, account_name, profile_name, role_name;
  int64_t expires_at = 0;
  if (!DecodeBody(rc, "ActiveAccountRequest", [&](RecordReader& r) {
        r.String("startUrl", start_url).String("accountId", account_id).String("accountName", account_name)
            .String("profileName", profile_name).String("roleName", role_name).Int("expiresAt", expires_at);
      })) {
    return;
  }
  // The route has no required values of its own; whatever was decoded, empty strings included,
  // goes to the service.
  if (auto st = service_->SetSSOActiveAccount(start_url, account_id, account_name, profile_name, role_name,
                                              expires_at);
      !st) {
    return ReplyError(rc, 500, st.error().message());
  }
  ReplySuccess(rc);
}

void CloudHandler::ClearSSOActiveAccount(http::RequestContext& rc) {
  if (auto st = service_->ClearSSOActiveAccount(); !st) return ReplyError(rc, 500, st.error().message());
  ReplySuccess(rc);
}

void CloudHandler::GetAWSAccountID(http::RequestContext& rc) {
  // Uses the same default as LoginAWS, so a caller that names no profile in either request works
  // with one and the same profile.
  auto account = service_->GetAWSAccountID(rc.ctx(), ProfileOrDefault(rc.Query("profile")));
  if (!account) return ReplyError(rc, 500, account.error().message());
  ReplyValue(rc, "accountId", json::value(*account));
}

void CloudHandler::RefreshAWSCredentials(http::RequestContext& rc) {
  std::string profile;
  if (!DecodeBody(rc, "RefreshRequest", [&](RecordReader& r) { r.String("profile", profile); })) return;
  if (auto st = service_->RefreshAWSCredentials(rc.ctx(), profile); !st) {
    return ReplyError(rc, 500, st.error().message());
  }
  ReplySuccess(rc);
}

void CloudHandler::ListGCPProjects(http::RequestContext& rc) {
  auto projects = service_->ListGCPProjects(rc.ctx());
  if (!projects) return ReplyError(rc, 500, projects.error().message());
  // The service already gives JSON here, so it goes under its key as it is, without the per-item
  // conversion of ReplyList.
  ReplyValue(rc, "projects", *projects);
}

void CloudHandler::LoginGCP(http::RequestContext& rc) {
  if (auto st = service_->LoginGCP(rc.ctx()); !st) return ReplyError(rc, 500, st.error().message());
  ReplySuccess(rc);
}

void CloudHandler::GetGCPLocations(http::RequestContext& rc) {
  std::string project_id = rc.Query("projectId");
  if (project_id.empty()) return ReplyError(rc, 400, "projectId is required");
  // This service call has no error result to test, so once projectId is given the answer is 200.
  ReplyList(rc, "locations", std::optional(service_->GetGCPLocations(rc.ctx(), project_id)));
}

void CloudHandler::UseGCPServiceAccount(http::RequestContext& rc) {
  std::string path;
  // The body carries the path of a key file, not its content, and the route hands that path on
  // without opening the file.
  if (!DecodeBody(rc, "ServiceAccountRequest", [&](RecordReader& r) { r.String("keyFilePath", path); })) return;
  if (auto st = service_->UseGCPServiceAccount(rc.ctx(), path); !st) {
    return ReplyError(rc, 500, st.error().message());
  }
  ReplySuccess(rc);
}

void CloudHandler::ListAzureSubscriptions(http::RequestContext& rc) {
  auto subscriptions = service_->ListAzureSubscriptions(rc.ctx());
  if (!subscriptions) return ReplyError(rc, 500, subscriptions.error().message());
  ReplyValue(rc, "subscriptions", *subscriptions);
}

void CloudHandler::LoginAzure(http::RequestContext& rc) {
  if (auto st = service_->LoginAzure(rc.ctx()); !st) return ReplyError(rc, 500, st.error().message());
  ReplySuccess(rc);
}

void CloudHandler::DiscoverClusters(http::RequestContext& rc) {
  auto request = DecodeRecordBody<cloud::DiscoverRequest>(rc);
  if (!request) return;
  // Discovery runs within the request and the reply waits for it, unlike the batch import, which
  // only starts a job.
  auto clusters = service_->DiscoverClusters(rc.ctx(), *request);
  if (!clusters) return ReplyError(rc, 500, clusters.error().message());
  ReplyList(rc, "clusters", *clusters);
}

void CloudHandler::DiscoverAllClusters(http::RequestContext& rc) {
  // There is no error to test, so a provider that fails cannot turn this reply into a 500 here.
  ReplyList(rc, "clusters", service_->DiscoverAllClusters(rc.ctx()));
}

void CloudHandler::GetImportedClusters(http::RequestContext& rc) {
  ReplyList(rc, "clusters", service_->GetImportedClusterIDs());
}

void CloudHandler::ImportCluster(http::RequestContext& rc) {
  auto request = DecodeRecordBody<cloud::ImportRequest>(rc);
  if (!request) return;
  logger::Logf(
      "[Handler.ImportCluster] Received request: provider={}, name={}, region={}, accountId={}, ssoStartUrl={}, "
      "profile={}, ssoRoleName={}",
      request->provider, request->name, request->region, request->accountId, request->ssoStartUrl, request->profile,
      request->ssoRoleName);
  // Import, callback and reply must stay in this order. A failed import returns before the
  // callback, so listeners do not hear of a cluster that was not imported, and the client gets its
  // success only after the callback has finished.
  if (auto st = service_->ImportCluster(rc.ctx(), *request); !st) {
    logger::Logf("[Handler.ImportCluster] ERROR: {}", st.error().message());
    return ReplyError(rc, 500, st.error().message());
  }
  logger::Logf("[Handler.ImportCluster] SUCCESS");
  // Calling an empty std::function throws, so the callback is tested first; it is optional. It
  // runs within the request, and a slow one delays the reply.
  if (onClusterImported_) onClusterImported_();
  ReplySuccess(rc);
}

void CloudHandler::BatchImportClusters(http::RequestContext& rc) {
  auto request = DecodeRecordBody<cloud::BatchImportRequest>(rc);
  if (!request) return;
  logger::Logf("[Handler.BatchImportClusters] Starting batch import for {} clusters", request->clusters.size());
  // Success means only that the job was started; the callback used by ImportCluster is not called
  // from here. A failure to start is a 500, while the state of the single clusters is read later
  // through GetBatchImportStatus.
  auto id = service_->StartBatchImport(*request);
  if (!id) return ReplyError(rc, 500, id.error().message());
  JsonWriter w(JsonMode::kHttp);
  w.BeginObject();
  w.Field("jobId", *id);
  w.EndObject();
  // Status 202 because the work is still going on. A request with three clusters gets one jobId,
  // which the client then sends to the status route.
  rc.RawJSON(202, w.Take());
}

void CloudHandler::GetBatchImportStatus(http::RequestContext& rc) {
  std::string job_id = rc.Query("jobId");
  std::optional<cloud::BatchImportJob> job =
      job_id.empty() ? service_->GetActiveBatchImportJob() : service_->GetBatchImportJob(job_id);
  if (!job) {
    // The same empty result means two things. A job asked for by id and not found is an error,
    // while having no active job is a normal state and answers 200.
    if (!job_id.empty()) return ReplyError(rc, 404, "job not found");
    return rc.RawJSON(200, R"({"active":false})");
  }
  JsonWriter w(JsonMode::kHttp);
  // The job writes its whole JSON value, braces included, so no BeginObject comes before it.
  job->Write(w);
  rc.RawJSON(200, w.Take());
}

}  // namespace halcyra::api
