/*
 * Every way of registering a route ends in Add, which copies the middlewares gathered so far, puts
 * the handler last and gives the finished chain to the router. Serving builds no chains: Route
 * points the request at a stored one and Serve starts it.
 */
#include "http/engine.h"

#include <cstdio>
#include <cstdlib>

#include "logger/logger.h"

namespace halcyra::http {

void RouteGroup::Handle(std::string_view method, std::string_view path, HandlerFunc h) const {
  engine_->Handle(method, prefix_ + std::string(path), std::move(h));
}

void RouteGroup::HandleInlineWhen(std::string_view method, std::string_view path, InlineCheck when,
                                  HandlerFunc h) const {
  engine_->HandleInlineWhen(method, prefix_ + std::string(path), std::move(when), std::move(h));
}

Engine::Engine() {
  not_found_.push_back([](RequestContext& rc) { rc.String(404, "404 page not found"); });
}

void Engine::Use(HandlerFunc middleware) {
  middlewares_.push_back(std::move(middleware));
  // Rebuilt from the whole list, since appending would put the new middleware behind the 404
  // handler; after adding A and B it is A, B, 404.
  not_found_ = middlewares_;
  not_found_.push_back([](RequestContext& rc) { rc.String(404, "404 page not found"); });
}

void Engine::Handle(std::string_view method, std::string_view path, HandlerFunc h) {
  Add(method, path, std::move(h), false);
}

void Engine::HandleNonBlocking(std::string_view method, std::string_view path, HandlerFunc h) {
  Add(method, path, std::move(h), true);
}

void Engine::HandleInlineWhen(std::string_view method, std::string_view path, InlineCheck when, HandlerFunc h) {
  Add(method, path, std::move(h), false, std::move(when));
}

void Engine::Add(std::string_view method, std::string_view path, HandlerFunc h, bool nonblocking, InlineCheck when) {
  HandlersChain chain = middlewares_;
  chain.push_back(std::move(h));
  if (auto st = router_.Add(method, path, std::move(chain), nonblocking, std::move(when)); !st) {
    // A clash between two routes is a programming error found at start-up.
    std::fprintf(stderr, "panic: %s\n", st.error().what());
    // _Exit runs no destructors and need not flush stdio, so the message goes out first.
    std::fflush(stderr);
    std::_Exit(2);
  }
}

bool Engine::Route(RequestContext& rc) const {
  auto match = router_.Find(rc.method(), rc.path());
  if (match.chain) {
    rc.SetParams(std::move(match.params));
    rc.SetHandlers(match.chain);
    if (match.nonblocking) return true;
    // An empty check means false. Parameters and handlers are already set, so the check can read
    // them.
    return match.inline_when && *match.inline_when && (*match.inline_when)(rc);
  }
  // Passed by address, so a later Use would change it under a running request.
  rc.SetHandlers(&not_found_);
  return true;
}

void Engine::Serve(RequestContext& rc) const {
  // The result is dropped because the chain runs on the calling thread either way.
  Route(rc);
  rc.Next();
}

}  // namespace halcyra::http
