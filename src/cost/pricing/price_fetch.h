// The one GET of both price lists: the engine and trust roots the settings
// name, connections of their own apart from the clusters'.
#pragma once

#include <cstddef>
#include <memory>
#include <string>

#include "common/context.h"
#include "common/error.h"
#include "cost/pricing/pricing_settings.h"
#include "kube/transport/transport.h"

namespace halcyra::cost {

// Opens GET `url` and waits for the answer's headers. Failures read as Go's
// client words them: `Get "URL": dial tcp 127.0.0.1:1: connect: connection
// refused`.
Result<std::unique_ptr<kube::ResponseStream>> OpenPriceList(const PricingSettings& settings, const Context& ctx,
                                                            const std::string& url,
                                                            size_t max_body = kube::kUnboundedBody);

}  // namespace halcyra::cost
