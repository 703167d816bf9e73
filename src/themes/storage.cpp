#include "themes/storage.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <mutex>
#include <optional>
#include <shared_mutex>

#include <fmt/format.h>

#include "common/atomic_file.h"
#include "runtime/worker_pool.h"

namespace halcyra::themes {
namespace {

// mkdir -p with Go's error text ("mkdir PATH: not a directory").
Status MkdirAll(const std::string& path, mode_t mode) {
  struct stat st {};
  if (stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return Failf("mkdir {}: not a directory", path);
  }
  auto slash = path.find_last_of('/');
  if (slash != std::string::npos && slash > 0) {
    if (auto parent = MkdirAll(path.substr(0, slash), mode); !parent) return parent;
  }
  if (mkdir(path.c_str(), mode) != 0 && errno != EEXIST) {
    return Failf("mkdir {}: {}", path, ErrnoText(errno));
  }
  if (stat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return Failf("mkdir {}: not a directory", path);
  return {};
}

// Theme and settings files are small; a larger one is not ours.
constexpr size_t kMaxFileBytes = size_t{64} << 20;

constexpr mode_t kFileMode = 0644;

// Files a listing reads at once.
constexpr size_t kListReaders = 4;

Error ThemeNotFound(const std::string& id) { return Error(fmt::format("theme not found: {}", id), ErrorKind::kNotFound); }

// Writes `bytes` to `path` as a whole file of mode 0644 (umask aside).
Status WriteWhole(const std::string& path, std::string_view bytes) {
  struct stat st {};
  bool existed = ::stat(path.c_str(), &st) == 0;
  if (auto w = WriteFileAtomic(path, bytes, kFileMode); !w) return w;
  if (existed && (st.st_mode & 07777) != kFileMode) ::chmod(path.c_str(), kFileMode);
  return {};
}

}  // namespace

bool IsPlainFileName(std::string_view id) {
  return !id.empty() && id != "." && id != ".." && id.find('/') == std::string_view::npos &&
         id.find('\0') == std::string_view::npos;
}

Result<Theme> FileStorage::getThemeUnsafe(const std::string& id) {
  if (!IsPlainFileName(id)) return Fail(ThemeNotFound(id));
  auto bytes = ReadFileLimited(ThemePath(id), kMaxFileBytes);
  if (!bytes) {
    if (bytes.error().kind() == ErrorKind::kNotFound) return Fail(ThemeNotFound(id));
    return Fail(Error::Wrap("failed to read theme file", bytes.error()));
  }
  auto theme = Theme::Decode(*bytes);
  if (!theme) return Fail(Error::Wrap("failed to parse theme", theme.error()));
  return theme;
}

Result<Theme> FileStorage::GetTheme(const std::string& id) {
  std::shared_lock lock(mu_);
  return getThemeUnsafe(id);
}

Result<std::vector<Theme>> FileStorage::ListThemes() {
  std::shared_lock lock(mu_);
  std::string folder = dataDir_ + "/themes";
  DIR* dir = ::opendir(folder.c_str());
  if (!dir) {
    return Fail(Error::Wrap("failed to read themes directory", Error(fmt::format("open {}: {}", folder, ErrnoText(errno)))));
  }
  std::vector<std::string> names;
  while (dirent* entry = ::readdir(dir)) {
    std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    auto dot = name.rfind('.');
    if (dot == std::string_view::npos || name.substr(dot) != ".json") continue;
    bool is_dir = entry->d_type == DT_DIR;
    if (entry->d_type == DT_UNKNOWN) {
      struct stat st {};
      is_dir = ::lstat((folder + "/" + std::string(name)).c_str(), &st) != 0 || S_ISDIR(st.st_mode);
    }
    if (is_dir) continue;
    names.emplace_back(name);
  }
  ::closedir(dir);
  std::sort(names.begin(), names.end());
  // The files are read and decoded a few at a time (the caller works too);
  // the lock is held throughout.
  std::vector<std::optional<Theme>> read(names.size());
  (void)ParallelForIndex(Context::Background(), names.size(), kListReaders, [&](size_t i) {
    if (auto theme = getThemeUnsafe(names[i].substr(0, names[i].size() - 5))) read[i] = std::move(*theme);
  });
  std::vector<Theme> themes;
  themes.reserve(names.size());
  for (auto& theme : read) {
    if (theme) themes.push_back(std::move(*theme));
  }
  return themes;
}

Status FileStorage::SaveTheme(Theme& theme) {
  std::unique_lock lock(mu_);
  if (!IsPlainFileName(theme.id)) {
    return Fail(Error::Wrap("failed to write theme file", Error(fmt::format("invalid theme id: {}", theme.id))));
  }
  Time now = Time::NowLocal();
  if (theme.createdAt.IsZero()) theme.createdAt = now;
  theme.updatedAt = now;
  if (auto st = WriteWhole(ThemePath(theme.id), EncodeRecord(theme)); !st) {
    return Fail(Error::Wrap("failed to write theme file", st.error()));
  }
  return {};
}

Status FileStorage::DeleteTheme(const std::string& id) {
  std::unique_lock lock(mu_);
  if (!IsPlainFileName(id)) return Fail(ThemeNotFound(id));
  std::string path = ThemePath(id);
  if (::unlink(path.c_str()) != 0) {
    if (errno == ENOENT) return Fail(ThemeNotFound(id));
    return Fail(Error::Wrap("failed to delete theme file", Error(fmt::format("remove {}: {}", path, ErrnoText(errno)))));
  }
  return {};
}

Result<ThemeSettings> FileStorage::GetSettings() {
  std::shared_lock lock(mu_);
  auto bytes = ReadFileLimited(dataDir_ + "/settings.json", kMaxFileBytes);
  if (!bytes) {
    if (bytes.error().kind() == ErrorKind::kNotFound) return ThemeSettings{.currentMode = "dark"};
    return Fail(Error::Wrap("failed to read settings file", bytes.error()));
  }
  auto settings = ThemeSettings::Decode(*bytes);
  if (!settings) return Fail(Error::Wrap("failed to parse settings", settings.error()));
  return settings;
}

Status FileStorage::SaveSettings(const ThemeSettings& settings) {
  std::unique_lock lock(mu_);
  if (auto st = WriteWhole(dataDir_ + "/settings.json", EncodeRecord(settings)); !st) {
    return Fail(Error::Wrap("failed to write settings file", st.error()));
  }
  return {};
}

Result<std::shared_ptr<FileStorage>> NewFileStorage(const std::string& dir) {
  if (auto st = MkdirAll(dir, 0755); !st) return Fail(Error::Wrap("failed to create themes directory", st.error()));
  if (auto st = MkdirAll(dir + "/themes", 0755); !st) {
    return Fail(Error::Wrap("failed to create themes subdirectory", st.error()));
  }
  return std::shared_ptr<FileStorage>(new FileStorage(dir));
}

}  // namespace halcyra::themes
