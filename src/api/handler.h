// Handler: the HTTP handler object. It owns the store and holds the services
// the resource routes use. Built once at start-up; its Shutdown closes the
// store. Route methods are safe to call from any request thread.
#pragma once

#include <memory>

#include "db/database.h"

namespace halcyra::api {

class Handler {
 public:
  // Opens the store. A store that cannot be opened is fatal: it logs
  // "CRITICAL ERROR: Failed to initialize database: %v", captures the fault
  // and throws, so the entry's crash guard ends the process (status 2).
  static std::shared_ptr<Handler> NewHandlerWithDeps();

  // Closes the store; later store calls fail with the store's error.
  void Shutdown();

  const std::shared_ptr<db::DB>& store() const { return db_; }

 private:
  explicit Handler(std::shared_ptr<db::DB> db) : db_(std::move(db)) {}
  std::shared_ptr<db::DB> db_;
};

}  // namespace halcyra::api
