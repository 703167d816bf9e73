/*
 * Keeps each theme as a JSON file in the "themes" folder, with the settings in a file beside that
 * folder. Reads hold mu_ shared and writes hold it exclusively; cacheMu_ is taken inside it,
 * briefly, for what listings remember. A listing reuses decoded themes whose file stamps are
 * unchanged and reads the rest in parallel. Saving and deleting leave the remembered data alone:
 * the next listing notices their work by the stamps.
 */
#include "themes/storage.h"

#include <dirent.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <mutex>
#include <optional>
#include <shared_mutex>

#include <fmt/format.h>

#include "common/atomic_file.h"
#include "common/json_writer.h"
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
  // Parents come first: "/srv/data" makes "/srv", whose only slash is at 0, which ends the
  // recursion before an empty path.
  auto slash = path.find_last_of('/');
  if (slash != std::string::npos && slash > 0) {
    if (auto parent = MkdirAll(path.substr(0, slash), mode); !parent) return parent;
  }
  // EEXIST is let through because another process may have made the entry since the first stat;
  // the second stat then tells whether it is a folder.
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

// One error for an unusable id and for a missing file, on reading and deleting alike, so callers
// can go by its kind.
Error ThemeNotFound(const std::string& id) { return Error(fmt::format("theme not found: {}", id), ErrorKind::kNotFound); }

// Writes `bytes` to `path` as a whole file of mode 0644 (umask aside).
Status WriteWhole(const std::string& path, std::string_view bytes) {
  struct stat st {};
  // Must be asked before the write, after which the path exists in any case.
  bool existed = ::stat(path.c_str(), &st) == 0;
  if (auto w = WriteFileAtomic(path, bytes, kFileMode); !w) return w;
  // 07777 strips the file-type bits. Only a file that was there with another mode, such as 0600,
  // is changed; a new one keeps what the umask left. A failed chmod does not fail the save.
  if (existed && (st.st_mode & 07777) != kFileMode) ::chmod(path.c_str(), kFileMode);
  return {};
}

}  // namespace

// An id becomes part of a path: a "/" would lead to another folder, and a NUL would cut the name
// short in the system calls.
bool IsPlainFileName(std::string_view id) {
  return !id.empty() && id != "." && id != ".." && id.find('/') == std::string_view::npos &&
         id.find('\0') == std::string_view::npos;
}

// Takes no lock: the caller must hold mu_, shared at least. ListThemesForReply calls this while
// holding it, and locking a shared_mutex twice on one thread is undefined.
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

std::shared_ptr<const ListedTheme> MakeListedTheme(Theme theme) {
  auto listed = std::make_shared<ListedTheme>();
  // The JSON must be written before `theme` is moved into the record.
  JsonWriter w(JsonMode::kHttp);
  theme.ToJson(w);
  listed->replyJson = w.Take();
  listed->theme = std::move(theme);
  return listed;
}

Result<ListedThemes> Storage::ListThemesForReply() {
  auto themes = ListThemes();
  if (!themes) return Fail(themes.error());
  ListedThemes out;
  out.reserve(themes->size());
  for (auto& t : *themes) out.push_back(MakeListedTheme(std::move(t)));
  return out;
}

// Copies each theme, because the listed records are const and may be shared with the cache.
Result<std::vector<Theme>> FileStorage::ListThemes() {
  auto listed = ListThemesForReply();
  if (!listed) return Fail(listed.error());
  std::vector<Theme> themes;
  themes.reserve(listed->size());
  for (const auto& t : *listed) themes.push_back(t->theme);
  return themes;
}

// Works in steps: file names, their stamps, cache lookup, reading what is missing, cache update. A
// file that cannot be read or decoded is left out and does not fail the listing.
Result<ListedThemes> FileStorage::ListThemesForReply() {
  std::shared_lock lock(mu_);
  std::string folder = dataDir_ + "/themes";
  DIR* dir = ::opendir(folder.c_str());
  if (!dir) {
    return Fail(Error::Wrap("failed to read themes directory", Error(fmt::format("open {}: {}", folder, ErrnoText(errno)))));
  }
  // A file changed less than this long before it is read may change again
  // within the same time stamp; it is read again by the next listing.
  constexpr int64_t kSettledNs = 1'000'000'000;
  timespec now {};
  ::clock_gettime(CLOCK_REALTIME, &now);
  // With the clock at 100.0 s the bound is 99.0 s: a file stamped 98.9 is settled, one stamped
  // 99.4 is not. The clock is read before any stamp, so changes made during the listing count as
  // recent.
  const int64_t settledBefore = static_cast<int64_t>(now.tv_sec) * 1'000'000'000 + now.tv_nsec - kSettledNs;
  // The inode shows a file replaced by a rename, and the change time shows an edit whose
  // modification time was set back.
  auto keyOf = [](const struct stat& st) {
    return FileKey{static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino),
                   static_cast<uint64_t>(st.st_size),
                   static_cast<int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec,
                   static_cast<int64_t>(st.st_ctim.tv_sec) * 1'000'000'000 + st.st_ctim.tv_nsec};
  };
  auto settled = [&](const FileKey& k) { return std::max(k.mtimeNs, k.ctimeNs) < settledBefore; };

  // The folder's entries, read again only when the folder changed (an entry
  // added, removed or renamed) or changed lately.
  struct stat dirStat {};
  // Taken before the names are read: if the folder changes meanwhile, the older key will not match
  // next time.
  bool dirKnown = ::fstat(::dirfd(dir), &dirStat) == 0;
  FileKey dirKey = dirKnown ? keyOf(dirStat) : FileKey{};
  std::shared_ptr<const std::vector<DirEntry>> names;
  {
    std::lock_guard cache(cacheMu_);
    // Only the pointer is copied under the lock; the list itself is const and stays alive through
    // `names`.
    if (dirKnown && names_ && dirKey == dirKey_) names = names_;
  }
  if (!names) {
    auto read = std::make_shared<std::vector<DirEntry>>();
    while (dirent* entry = ::readdir(dir)) {
      std::string_view name = entry->d_name;
      if (name == "." || name == "..") continue;
      auto dot = name.rfind('.');
      if (dot == std::string_view::npos || name.substr(dot) != ".json") continue;
      // Some file systems report DT_UNKNOWN, and links have a type of their own; both pass here
      // and are settled by the stat below.
      if (entry->d_type == DT_DIR) continue;
      read->push_back(DirEntry{std::string(name), entry->d_type});
    }
    // readdir promises no order; sorting by name keeps listings stable.
    std::sort(read->begin(), read->end(), [](const DirEntry& a, const DirEntry& b) { return a.name < b.name; });
    names = read;
    std::lock_guard cache(cacheMu_);
    if (dirKnown && settled(dirKey)) {
      names_ = names;
      dirKey_ = dirKey;
    } else {
      names_.reset();
    }
  }

  // `name` points into `*names`, which must outlive the entries. An entry without a key is neither
  // looked up in the cache nor stored there.
  struct Entry {
    const std::string* name;
    FileKey key;
    bool keyed = false;
  };
  std::vector<Entry> entries;
  entries.reserve(names->size());
  for (const auto& n : *names) {
    Entry e{&n.name, {}, false};
    struct stat st {};
    // Follows links, so the key tracks the target and a link to a folder is skipped. It needs
    // `dir` still open.
    if (::fstatat(::dirfd(dir), n.name.c_str(), &st, 0) == 0) {
      if (S_ISDIR(st.st_mode)) continue;
      e.key = keyOf(st);
      e.keyed = true;
    } else if (n.type == DT_UNKNOWN) {
      continue;  // as a failed lstat: not listed
    }
    entries.push_back(e);
  }
  ::closedir(dir);

  // Slots match `entries` by index: each reader fills its own without a lock, and the name order
  // survives parallel reading.
  std::vector<std::shared_ptr<const ListedTheme>> found(entries.size());
  std::vector<size_t> misses;
  {
    std::lock_guard cache(cacheMu_);
    for (size_t i = 0; i < entries.size(); ++i) {
      auto it = cache_.find(*entries[i].name);
      if (entries[i].keyed && it != cache_.end() && it->second.key == entries[i].key) {
        found[i] = it->second.listed;
      } else {
        misses.push_back(i);
      }
    }
  }
  // The files are read and decoded a few at a time (the caller works too);
  // the lock is held throughout.
  (void)ParallelForIndex(Context::Background(), misses.size(), kListReaders, [&](size_t m) {
    const std::string& name = *entries[misses[m]].name;
    // Five characters are ".json": "night-owl.json" has 14, leaving the id "night-owl". On failure
    // the slot stays null.
    if (auto theme = getThemeUnsafe(name.substr(0, name.size() - 5))) found[misses[m]] = MakeListedTheme(std::move(*theme));
  });
  {
    // Keep what was read from settled files; forget files that are gone.
    // A listing that found every file unchanged leaves the table as it is.
    std::lock_guard cache(cacheMu_);
    // With no misses each entry was in the table, so a differing size points to files that are
    // gone: three cached, two listed.
    if (!misses.empty() || cache_.size() != entries.size()) {
      std::unordered_map<std::string, CachedFile> next;
      for (size_t i = 0; i < entries.size(); ++i) {
        const Entry& e = entries[i];
        // A recently changed file is left out of the table, which makes it a miss, and so read
        // again, next time.
        if (!found[i] || !e.keyed || !settled(e.key)) continue;
        next.emplace(*e.name, CachedFile{e.key, found[i]});
      }
      cache_ = std::move(next);
    }
  }
  ListedThemes themes;
  themes.reserve(found.size());
  for (auto& t : found) {
    if (t) themes.push_back(std::move(t));
  }
  return themes;
}

// Changes the caller's theme: a creation time already set is kept, the update time is always
// replaced. Both are set before encoding, so file and caller agree, and they stay set if the write
// fails.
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
  // No check beforehand: unlink itself tells a missing file from other failures.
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
    // No file yet means the dark default, which is not written back. An empty file is different:
    // it fails to parse.
    if (bytes.error().kind() == ErrorKind::kNotFound) return ThemeSettings{.currentMode = "dark"};
    return Fail(Error::Wrap("failed to read settings file", bytes.error()));
  }
  auto settings = ThemeSettings::Decode(*bytes);
  if (!settings) return Fail(Error::Wrap("failed to parse settings", settings.error()));
  return settings;
}

// Replaces the whole record without checking that the named theme exists; ApplyTheme does that
// before it calls this.
Status FileStorage::SaveSettings(const ThemeSettings& settings) {
  std::unique_lock lock(mu_);
  if (auto st = WriteWhole(dataDir_ + "/settings.json", EncodeRecord(settings)); !st) {
    return Fail(Error::Wrap("failed to write settings file", st.error()));
  }
  return {};
}

// Both folders are made before the object exists, because a listing fails when it cannot open
// "themes".
Result<std::shared_ptr<FileStorage>> NewFileStorage(const std::string& dir) {
  if (auto st = MkdirAll(dir, 0755); !st) return Fail(Error::Wrap("failed to create themes directory", st.error()));
  if (auto st = MkdirAll(dir + "/themes", 0755); !st) {
    return Fail(Error::Wrap("failed to create themes subdirectory", st.error()));
  }
  return std::shared_ptr<FileStorage>(new FileStorage(dir));
}

}  // namespace halcyra::themes
