// FileStorage: custom themes and the current-theme setting as JSON files in
// a data folder (~/.halcyra/themes). Thread-safe.
#pragma once

#include <memory>
#include <string>

#include "common/error.h"

namespace halcyra::themes {

class FileStorage {
 public:
  // The data folder the files live in.
  const std::string& dir() const { return dir_; }

 private:
  friend Result<std::shared_ptr<FileStorage>> NewFileStorage(const std::string& dir);
  explicit FileStorage(std::string dir) : dir_(std::move(dir)) {}
  std::string dir_;
};

// Creates `dir` and `dir`/themes (with missing parents, mode 0755) and
// returns a storage on `dir`. Errors: "failed to create themes directory: %w",
// "failed to create themes subdirectory: %w".
Result<std::shared_ptr<FileStorage>> NewFileStorage(const std::string& dir);

}  // namespace halcyra::themes
