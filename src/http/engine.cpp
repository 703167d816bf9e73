#include "http/engine.h"

#include <cstdio>
#include <cstdlib>

#include "logger/logger.h"

namespace halcyra::http {

void RouteGroup::Handle(std::string_view method, std::string_view path, HandlerFunc h) const {
  engine_->Handle(method, prefix_ + std::string(path), std::move(h));
}

Engine::Engine() {
  not_found_.push_back([](RequestContext& rc) { rc.String(404, "404 page not found"); });
}

void Engine::Use(HandlerFunc middleware) {
  middlewares_.push_back(std::move(middleware));
  not_found_ = middlewares_;
  not_found_.push_back([](RequestContext& rc) { rc.String(404, "404 page not found"); });
}

void Engine::Handle(std::string_view method, std::string_view path, HandlerFunc h) {
  Add(method, path, std::move(h), false);
}

void Engine::HandleNonBlocking(std::string_view method, std::string_view path, HandlerFunc h) {
  Add(method, path, std::move(h), true);
}

void Engine::Add(std::string_view method, std::string_view path, HandlerFunc h, bool nonblocking) {
  HandlersChain chain = middlewares_;
  chain.push_back(std::move(h));
  if (auto st = router_.Add(method, path, std::move(chain), nonblocking); !st) {
    // A clash between two routes is a programming error found at start-up.
    std::fprintf(stderr, "panic: %s\n", st.error().what());
    std::fflush(stderr);
    std::_Exit(2);
  }
}

bool Engine::Route(RequestContext& rc) const {
  auto match = router_.Find(rc.method(), rc.path());
  if (match.chain) {
    rc.SetParams(std::move(match.params));
    rc.SetHandlers(match.chain);
    return match.nonblocking;
  }
  rc.SetHandlers(&not_found_);
  return true;
}

void Engine::Serve(RequestContext& rc) const {
  Route(rc);
  rc.Next();
}

}  // namespace halcyra::http
