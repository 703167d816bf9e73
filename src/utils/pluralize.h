// PluralizeKind: the plural resource name of a Kubernetes kind, guessed
// without asking a cluster (a fixed table, then English suffix rules). Used
// where no discovery answer is at hand. Pure; thread-safe.
#pragma once

#include <string>
#include <string_view>

namespace halcyra::utils {

// Always lower case; never fails ("" gives "s").
std::string PluralizeKind(std::string_view kind);

}  // namespace halcyra::utils
