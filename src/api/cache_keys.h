// Cache keys the resource routes share.
#pragma once

#include <string>

#include "k8s/interface.h"

namespace halcyra::api {

// The key of an object's cached detail answer: "detail", cluster, group,
// version, resource name (the kind resolved with GetResourceName, the same
// plural the live lists invalidate by), namespace and name, joined with
// ":". Group and namespace are used as given ("_" already mapped).
std::string DetailCacheKey(k8s::Interface& k8s, const std::string& cluster, const std::string& group,
                           const std::string& version, const std::string& kind, const std::string& ns,
                           const std::string& name);

}  // namespace halcyra::api
