// Handler: the seven theme routes under /api/v1/themes. Every reply is a
// JSON object of one key: "themes", "theme", "settings" or "message" on
// success, "error" (the failure's text) otherwise.
//
// Thread-safe (it holds only the service). REQUIRES: the service outlives
// the routes it registers.
#pragma once

#include <memory>

#include "http/engine.h"
#include "http/request_context.h"
#include "themes/service.h"

namespace halcyra::themes {

class Handler {
 public:
  explicit Handler(std::shared_ptr<Service> service) : service_(std::move(service)) {}

  // The routes on the /api/v1 group, in the route table's order (a fixed
  // segment wins over :id, so "current" and "marketplace" reach their own).
  void RegisterRoutes(const http::RouteGroup& api);

  void ListThemes(http::RequestContext& rc);
  void GetTheme(http::RequestContext& rc);
  void DeleteTheme(http::RequestContext& rc);
  void ApplyTheme(http::RequestContext& rc);
  void GetCurrentSettings(http::RequestContext& rc);
  void SearchMarketplaceThemes(http::RequestContext& rc);
  void DownloadTheme(http::RequestContext& rc);

 private:
  std::shared_ptr<Service> service_;
};

}  // namespace halcyra::themes
