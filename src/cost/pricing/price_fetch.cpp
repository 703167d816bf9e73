/*
 * Opens a price list as a response stream, so that the caller can read the body in pieces, with
 * trust roots and engine taken from the settings.
 */
#include "cost/pricing/price_fetch.h"

namespace halcyra::cost {

Result<std::unique_ptr<kube::ResponseStream>> OpenPriceList(const PricingSettings& settings, const Context& ctx,
                                                            const std::string& url, size_t max_body) {
  kube::CurlEngine& engine = settings.engine ? *settings.engine : kube::CurlEngine::Shared();
  kube::ConnectionSettings conn;
  // Clients that trust other roots keep connections of their own.
  conn.pool_key = fmt::format("pricing:{:x}", std::hash<std::string>{}(settings.ca_pem));
  conn.ca_pem = settings.ca_pem;
  kube::HttpRequest req;
  req.url = url;
  req.max_body = max_body;
  auto stream = engine.Open(ctx, conn, std::move(req));
  // The new text names the URL, while the error kind is carried over for callers that tell
  // failures apart by it.
  if (!stream) return Fail(Error(fmt::format("Get \"{}\": {}", url, stream.error().message()), stream.error().kind()));
  return stream;
}

}  // namespace halcyra::cost
