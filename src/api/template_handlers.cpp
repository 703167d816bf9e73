// The schema route: a starting YAML text for a new object. A kind asked
// with the core group gets its built-in template; any other group a
// skeleton generated from its CustomResourceDefinition, returned with the
// CRD. Nothing is cached. Also the registration of the YAML, workload,
// tab-state and navigation routes, which live in files of their own.
#include <boost/json.hpp>
#include <fmt/format.h>

#include "api/handler.h"
#include "api/templates.h"
#include "common/strings.h"
#include "http/engine.h"
#include "http/request_context.h"
#include "utils/pluralize.h"

namespace halcyra::api {

void Handler::RegisterEditTemplateAndNavigationRoutes(const http::RouteGroup& api) {
  auto bind = [this](void (Handler::*route)(http::RequestContext&)) {
    return [this, route](http::RequestContext& rc) { (this->*route)(rc); };
  };
  api.POST("/cluster/resources", bind(&Handler::CreateResource));
  api.PUT("/cluster/resources", bind(&Handler::UpdateResource));
  api.GET("/cluster/resource-schema/:group/:version/:kind", bind(&Handler::GetResourceSchema));
  api.GET("/cluster/workloads/:kind/:namespace/:name/pods", bind(&Handler::GetWorkloadPods));
  api.GET("/cluster/serviceaccount/:namespace/:name/associated",
          bind(&Handler::GetServiceAccountAssociatedResources));
  api.GET("/detail-tab-state", bind(&Handler::GetDetailTabState));
  api.POST("/detail-tab-state", bind(&Handler::SetDetailTabState));
  api.POST("/navigation/add/*tabId", bind(&Handler::AddNavigationEntry));
  api.GET("/navigation/history/*tabId", bind(&Handler::GetNavigationHistory));
  api.POST("/navigation/back/*tabId", bind(&Handler::NavigateBack));
  api.POST("/navigation/forward/*tabId", bind(&Handler::NavigateForward));
  api.DELETE("/navigation/clear/*tabId", bind(&Handler::ClearNavigationHistory));
}

void Handler::GetResourceSchema(http::RequestContext& rc) {
  auto cluster = requireCluster(rc);
  if (!cluster) return;
  std::string group = rc.Param("group");
  if (group == "_") group.clear();
  std::string version = rc.Param("version"), kind = rc.Param("kind");
  if (group.empty()) {
    return respond(rc, 200, ReplyBody(boost::json::object{{"template", getBuiltInResourceTemplate(kind)}}));
  }
  auto client = k8s_->GetDynamicClient(*cluster);
  if (!client) return respond(rc, 500, client.error());
  std::string crd_name = fmt::format("{}.{}", ToLower(utils::PluralizeKind(kind)), group);
  const Context ctx = Context::Background();
  auto crd = client->Resource({"apiextensions.k8s.io", "v1", "customresourcedefinitions"}).Get(ctx, crd_name);
  if (!crd) {
    crd = client->Resource({"apiextensions.k8s.io", "v1beta1", "customresourcedefinitions"}).Get(ctx, crd_name);
    if (!crd) return respond(rc, 404, Error("CRD not found: " + crd.error().message(), ErrorKind::kNotFound));
  }
  std::string text = generateTemplateFromCRD(*crd, group, version, kind);
  respond(rc, 200, ReplyBody(boost::json::object{{"template", std::move(text)}, {"schema", std::move(*crd)}}));
}

}  // namespace halcyra::api
