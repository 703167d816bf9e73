// Theme storage: custom themes and the current-theme setting as JSON files
// in a data folder D (~/.halcyra/themes): D/themes/<id>.json holds one custom
// `Theme`, D/settings.json the `ThemeSettings`. Files are compact JSON in
// field order, mode 0644, written whole through a temporary file and a
// rename, so a reader never sees half a file.
//
// Thread-safe: one reader/writer lock covers every file, taken for the whole
// of each operation (shared by the reads, exclusive by the writes). Lives as
// long as the process; the files are the only state. A listing keeps the
// decoded theme of each file it read and uses it again while the file's
// identity (device, inode, size, modification and change times) is the same
// and the file was last changed more than a second before it was read (a
// change within the same clock tick could not be told apart), so every
// change on disk is seen by the next listing.
//
// An id that is not one plain file-name component (empty, ".", "..", or
// holding "/") never reaches the file system: reading or deleting it answers
// "theme not found: <id>", saving it fails.
#pragma once

#include <cstdint>
#include <unordered_map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/error.h"
#include "common/shared_mutex.h"
#include "themes/models.h"

namespace halcyra::themes {

// A stored theme as a listing gives it: the record and its JSON text in the
// form of the HTTP replies (JsonMode::kHttp), made once per version of its
// file. Shared and immutable.
struct ListedTheme {
  Theme theme;
  std::string replyJson;
};
using ListedThemes = std::vector<std::shared_ptr<const ListedTheme>>;
// The listed form of a theme that no file holds (the built-ins).
std::shared_ptr<const ListedTheme> MakeListedTheme(Theme theme);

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
  // The same listing with each theme's reply JSON (for the list route).
  virtual Result<ListedThemes> ListThemesForReply();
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
  Result<ListedThemes> ListThemesForReply() override;
  Status SaveSettings(const ThemeSettings& settings) override;
  Status SaveTheme(Theme& theme) override;

 private:
  friend Result<std::shared_ptr<FileStorage>> NewFileStorage(const std::string& dir);
  explicit FileStorage(std::string dir) : dataDir_(std::move(dir)) {}

  // Reads one theme file. REQUIRES: `mu_` held (shared or exclusive).
  Result<Theme> getThemeUnsafe(const std::string& id);
  std::string ThemePath(const std::string& id) const { return dataDir_ + "/themes/" + id + ".json"; }

  // What a listing keeps of one file, under its name.
  struct FileKey {
    uint64_t dev = 0, ino = 0, size = 0;
    int64_t mtimeNs = 0, ctimeNs = 0;
    friend bool operator==(const FileKey&, const FileKey&) = default;
  };
  struct CachedFile {
    FileKey key;
    std::shared_ptr<const ListedTheme> listed;
  };

  std::string dataDir_;
  SharedMutex mu_;
  struct DirEntry {
    std::string name;
    unsigned char type;  // d_type
  };

  // Guards the listing's tables, which listings under the shared lock
  // update at once: the files read, and the folder's sorted entries with
  // the folder's identity when they were read (absent when unsettled).
  std::mutex cacheMu_;
  std::unordered_map<std::string, CachedFile> cache_;
  std::shared_ptr<const std::vector<DirEntry>> names_;
  FileKey dirKey_;
};

// Whether `id` is one plain file-name component.
bool IsPlainFileName(std::string_view id);

// Creates `dir` and `dir`/themes (with missing parents, mode 0755) and
// returns a storage on `dir`. Errors: "failed to create themes directory: %w",
// "failed to create themes subdirectory: %w".
Result<std::shared_ptr<FileStorage>> NewFileStorage(const std::string& dir);

}  // namespace halcyra::themes
