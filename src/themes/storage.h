// Theme storage: custom themes and the current-theme setting as JSON files
// in a data folder D (~/.halcyra/themes): D/themes/<id>.json holds one custom
// `Theme`, D/settings.json the `ThemeSettings`. Files are compact JSON in
// field order, mode 0644, written whole through a temporary file and a
// rename, so a reader never sees half a file.
//
// Thread-safe: one reader/writer lock covers every file, taken for the whole
// of each operation (shared by the reads, exclusive by the writes). Lives as
// long as the process; nothing is cached, the files are the only state.
//
// An id that is not one plain file-name component (empty, ".", "..", or
// holding "/") never reaches the file system: reading or deleting it answers
// "theme not found: <id>", saving it fails.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "common/error.h"
#include "common/shared_mutex.h"
#include "themes/models.h"

namespace halcyra::themes {

// What the theme service reads and writes.
class Storage {
 public:
  virtual ~Storage() = default;
  // Errors: "theme not found: <id>", "failed to delete theme file: %w".
  virtual Status DeleteTheme(const std::string& id) = 0;
  // A missing settings file reads as {currentMode "dark"}. Errors: "failed to
  // read settings file: %w", "failed to parse settings: %w".
  virtual Result<ThemeSettings> GetSettings() = 0;
  // The theme as stored (its `id` is not compared with the file name).
  // Errors: "theme not found: <id>", "failed to read theme file: %w",
  // "failed to parse theme: %w".
  virtual Result<Theme> GetTheme(const std::string& id) = 0;
  // Every readable D/themes/*.json in ascending file-name order; unreadable
  // or undecodable files are skipped. Error: "failed to read themes
  // directory: %w".
  virtual Result<std::vector<Theme>> ListThemes() = 0;
  // Errors: "failed to marshal settings: %w", "failed to write settings
  // file: %w".
  virtual Status SaveSettings(const ThemeSettings& settings) = 0;
  // Sets `createdAt` (when zero) and `updatedAt` to now in `theme`, then
  // writes it as D/themes/<id>.json, replacing a file of that id. Errors:
  // "failed to marshal theme: %w", "failed to write theme file: %w".
  virtual Status SaveTheme(Theme& theme) = 0;
};

class FileStorage : public Storage {
 public:
  FileStorage(const FileStorage&) = delete;
  FileStorage& operator=(const FileStorage&) = delete;

  // The data folder the files live in.
  const std::string& dir() const { return dataDir_; }

  Status DeleteTheme(const std::string& id) override;
  Result<ThemeSettings> GetSettings() override;
  Result<Theme> GetTheme(const std::string& id) override;
  Result<std::vector<Theme>> ListThemes() override;
  Status SaveSettings(const ThemeSettings& settings) override;
  Status SaveTheme(Theme& theme) override;

 private:
  friend Result<std::shared_ptr<FileStorage>> NewFileStorage(const std::string& dir);
  explicit FileStorage(std::string dir) : dataDir_(std::move(dir)) {}

  // Reads one theme file. REQUIRES: `mu_` held (shared or exclusive).
  Result<Theme> getThemeUnsafe(const std::string& id);
  std::string ThemePath(const std::string& id) const { return dataDir_ + "/themes/" + id + ".json"; }

  std::string dataDir_;
  SharedMutex mu_;
};

// Whether `id` is one plain file-name component.
bool IsPlainFileName(std::string_view id);

// Creates `dir` and `dir`/themes (with missing parents, mode 0755) and
// returns a storage on `dir`. Errors: "failed to create themes directory: %w",
// "failed to create themes subdirectory: %w".
Result<std::shared_ptr<FileStorage>> NewFileStorage(const std::string& dir);

}  // namespace halcyra::themes
