// ClassifyClusterError: turns the text of a cluster failure (an unreachable
// API server, refused or expired credentials, a failing credential plug-in,
// a bad certificate) into a short code and an instruction for the user.
// The codes and messages go to the user interface as they stand.
//
// Pure function; callable from any thread.
#pragma once

#include <string>
#include <string_view>

namespace halcyra::k8s {

struct ClusterErrorClass {
  std::string code;     // "aws_sso_expired", ..., "cert_error"; empty when not matched
  std::string message;  // the user message of the rule; empty when not matched
  bool matched = false;

  friend bool operator==(const ClusterErrorClass&, const ClusterErrorClass&) = default;
};

// The first of fifteen substring rules (tested on the lower-cased text, in a
// fixed order) that holds decides. An empty text, or one that no rule
// matches, gives matched false with an empty code and message.
ClusterErrorClass ClassifyClusterError(std::string_view text);

}  // namespace halcyra::k8s
