/*
 * Stores routes as one tree per method, with a path segment for each step down, and finds them by
 * a search that backs out of dead ends. Add and Find cut paths with the same Split, so "/a" and
 * "/a/" are different routes. A Match points into the tree's nodes and must not outlive the
 * Router. Nothing here locks, so every Add has to be finished before lookups start on other
 * threads.
 */
#include "http/router.h"

#include <map>

#include <fmt/format.h>

namespace halcyra::http {

// A node without a chain is only a prefix of longer routes. A catch-all has no node of its own; it
// sits on the node of the segment before it.
struct Router::Node {
  // std::less<> lets find take a string_view without building a string.
  std::map<std::string, std::unique_ptr<Node>, std::less<>> statics;
  std::string param_name;
  std::unique_ptr<Node> param;
  std::string catchall_name;
  std::unique_ptr<HandlersChain> catchall;
  bool catchall_nonblocking = false;
  std::unique_ptr<HandlersChain> chain;
  bool nonblocking = false;
  InlineCheck inline_when;
};

namespace {

// "/a/b/" -> {"a", "b", ""}; "/" -> {""}.
std::vector<std::string_view> Split(std::string_view path) {
  std::vector<std::string_view> out;
  // Only one leading slash goes, so "/a//b" yields "a", "" and "b". The pieces are views into the
  // caller's text.
  if (!path.empty() && path.front() == '/') path.remove_prefix(1);
  for (;;) {
    auto slash = path.find('/');
    out.push_back(path.substr(0, slash));
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return out;
}

}  // namespace

Router::Router() = default;
Router::~Router() = default;

Status Router::Add(std::string_view method, std::string_view pattern, HandlersChain chain, bool nonblocking,
                   InlineCheck inline_when) {
  if (pattern.empty() || pattern.front() != '/') return Failf("path must begin with '/' in path '{}'", pattern);
  Node* root = nullptr;
  for (auto& [m, n] : trees_) {
    if (m == method) root = n.get();
  }
  if (root == nullptr) {
    trees_.emplace_back(std::string(method), std::make_unique<Node>());
    root = trees_.back().second.get();
  }
  auto segments = Split(pattern);
  Node* node = root;
  for (size_t i = 0; i < segments.size(); ++i) {
    std::string_view seg = segments[i];
    if (!seg.empty() && seg.front() == '*') {
      if (i + 1 != segments.size()) return Failf("catch-all routes are only allowed at the end of the path in path '{}'", pattern);
      if (node->catchall) return Failf("a catch-all is already registered for path '{}'", pattern);
      node->catchall_name = std::string(seg.substr(1));
      node->catchall = std::make_unique<HandlersChain>(std::move(chain));
      node->catchall_nonblocking = nonblocking;
      return {};
    }
    if (!seg.empty() && seg.front() == ':') {
      std::string name(seg.substr(1));
      // A node has a single parameter child, so patterns sharing that position must agree on its
      // name: after "/u/:id", "/u/:id/posts" is accepted and "/u/:name" is refused.
      if (node->param && node->param_name != name) {
        return Failf("':{}' in new path '{}' conflicts with existing wildcard ':{}'", name, pattern, node->param_name);
      }
      if (!node->param) {
        node->param = std::make_unique<Node>();
        node->param_name = name;
      }
      node = node->param.get();
      continue;
    }
    auto it = node->statics.find(seg);
    if (it == node->statics.end()) it = node->statics.emplace(std::string(seg), std::make_unique<Node>()).first;
    node = it->second.get();
  }
  if (node->chain) return Failf("handlers are already registered for path '{}'", pattern);
  node->chain = std::make_unique<HandlersChain>(std::move(chain));
  node->nonblocking = nonblocking;
  node->inline_when = std::move(inline_when);
  return {};
}

// Depth-first search: static child, then parameter, then catch-all.
struct Router::Walk {
  const std::vector<std::string_view>& segments;
  std::vector<std::pair<std::string, std::string>> params;
  bool nonblocking = false;
  const InlineCheck* inline_when = nullptr;

  // Null means a dead end, and the caller tries its next choice. With "/a/b" and "/:x/c"
  // registered, "/a/c" enters the static "a", finds no "c" there, returns, and matches with x =
  // "a".
  const HandlersChain* From(const Node* node, size_t i) {
    if (i == segments.size()) {
      nonblocking = node->nonblocking;
      inline_when = &node->inline_when;
      return node->chain.get();
    }
    std::string_view seg = segments[i];
    if (auto it = node->statics.find(seg); it != node->statics.end()) {
      if (auto* c = From(it->second.get(), i + 1)) return c;
    }
    // An empty segment never fills a parameter, so "/u/" does not match "/u/:id".
    if (node->param && !seg.empty()) {
      params.emplace_back(node->param_name, std::string(seg));
      if (auto* c = From(node->param.get(), i + 1)) return c;
      // Takes back the value of the failed branch, or it would show up among the parameters of a
      // later match.
      params.pop_back();
    }
    // Last choice, and it cannot fail, so nothing is undone after it. For "/files/a/b" the value
    // is rebuilt as "/a/b".
    if (node->catchall) {
      std::string rest;
      for (size_t k = i; k < segments.size(); ++k) {
        rest += '/';
        rest += segments[k];
      }
      params.emplace_back(node->catchall_name, std::move(rest));
      nonblocking = node->catchall_nonblocking;
      return node->catchall.get();
    }
    return nullptr;
  }
};

Router::Match Router::Find(std::string_view method, std::string_view path) const {
  Match match;
  const Node* root = nullptr;
  for (const auto& [m, n] : trees_) {
    if (m == method) root = n.get();
  }
  if (root == nullptr || path.empty() || path.front() != '/') return match;
  auto segments = Split(path);
  Walk walk{segments, {}, false, nullptr};
  match.chain = walk.From(root, 0);
  // The walk may have set its flags on a dead end, so they are copied only when a chain was found.
  if (match.chain) {
    match.params = std::move(walk.params);
    match.nonblocking = walk.nonblocking;
    match.inline_when = walk.inline_when;
  }
  return match;
}

}  // namespace halcyra::http
