// Router: maps a method and a path to a handler chain.
//
// Patterns are "/"-separated; a segment ":name" matches one segment, a final
// "*name" the rest of the path with its leading "/". Static segments win over
// parameters at the same position. Registration happens before serving;
// lookups are then read-only and safe from any thread.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error.h"
#include "http/request_context.h"

namespace halcyra::http {

// Tells, for one request of a route that may block, whether this request
// will not (so the server may run it on an I/O thread). It runs on the I/O
// thread before the chain, after the path parameters are set; it must not
// block, and it may leave values in the request for the handler.
using InlineCheck = std::function<bool(RequestContext&)>;

class Router {
 public:
  Router();
  ~Router();
  Router(const Router&) = delete;
  Router& operator=(const Router&) = delete;

  // Fails on a pattern that clashes with one already registered (same
  // method and shape) or is malformed.
  // `nonblocking` marks a route whose chain never blocks, so the server may
  // run it on an I/O thread; `inline_when`, when set, decides that per
  // request for a route that is not marked so.
  Status Add(std::string_view method, std::string_view pattern, HandlersChain chain, bool nonblocking = false,
             InlineCheck inline_when = {});

  struct Match {
    const HandlersChain* chain = nullptr;
    bool nonblocking = false;
    const InlineCheck* inline_when = nullptr;  // null or empty: none
    std::vector<std::pair<std::string, std::string>> params;
  };
  // The route for `method` and `path`, or a Match with a null chain.
  Match Find(std::string_view method, std::string_view path) const;

 private:
  struct Node;
  struct Walk;
  std::vector<std::pair<std::string, std::unique_ptr<Node>>> trees_;  // per method
};

}  // namespace halcyra::http
