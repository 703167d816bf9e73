// Engine: the HTTP engine every request passes through: a router with a
// middleware chain and route groups.
//
// Middlewares added with Use() apply to routes registered after the call
// (and to the not-found chain), so a route registered before a middleware
// does not run it. Groups only add a path prefix. Everything is registered
// before serving and fixed afterwards; Handle() is then safe from any thread.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "http/request_context.h"
#include "http/router.h"

namespace halcyra::http {

class Engine;

class RouteGroup {
 public:
  RouteGroup(Engine* engine, std::string prefix) : engine_(engine), prefix_(std::move(prefix)) {}
  RouteGroup Group(std::string_view prefix) const { return RouteGroup(engine_, prefix_ + std::string(prefix)); }
  void GET(std::string_view path, HandlerFunc h) const { Handle("GET", path, std::move(h)); }
  void POST(std::string_view path, HandlerFunc h) const { Handle("POST", path, std::move(h)); }
  void PUT(std::string_view path, HandlerFunc h) const { Handle("PUT", path, std::move(h)); }
  void DELETE(std::string_view path, HandlerFunc h) const { Handle("DELETE", path, std::move(h)); }
  void PATCH(std::string_view path, HandlerFunc h) const { Handle("PATCH", path, std::move(h)); }
  void Handle(std::string_view method, std::string_view path, HandlerFunc h) const;
  // See Engine::HandleInlineWhen.
  void HandleInlineWhen(std::string_view method, std::string_view path, InlineCheck when, HandlerFunc h) const;
  const std::string& prefix() const { return prefix_; }

 private:
  Engine* engine_;
  std::string prefix_;
};

class Engine {
 public:
  Engine();
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  // Appends a middleware for the routes registered from now on.
  void Use(HandlerFunc middleware);
  RouteGroup Group(std::string_view prefix) { return RouteGroup(this, std::string(prefix)); }
  void GET(std::string_view path, HandlerFunc h) { Handle("GET", path, std::move(h)); }
  void POST(std::string_view path, HandlerFunc h) { Handle("POST", path, std::move(h)); }
  // Registers a route; a clash is a programming error and aborts start-up.
  void Handle(std::string_view method, std::string_view path, HandlerFunc h);
  // The same for a route whose handler (and every middleware before it)
  // never blocks: the server runs it on the I/O thread, skipping the hop to
  // a worker thread.
  void HandleNonBlocking(std::string_view method, std::string_view path, HandlerFunc h);
  // A route that may block, whose requests run on the I/O thread when
  // when(rc) says this one will not (an answer found in a cache), and on a
  // handler thread otherwise.
  void HandleInlineWhen(std::string_view method, std::string_view path, InlineCheck when, HandlerFunc h);

  // Selects the chain for one request: the route's, or the not-found chain
  // (every middleware, then 404 "404 page not found"). Returns whether that
  // chain may run on an I/O thread.
  bool Route(RequestContext& rc) const;
  // Route(), then runs the chain.
  void Serve(RequestContext& rc) const;

 private:
  void Add(std::string_view method, std::string_view path, HandlerFunc h, bool nonblocking, InlineCheck when = {});

  Router router_;
  HandlersChain middlewares_;
  HandlersChain not_found_;
};

}  // namespace halcyra::http
