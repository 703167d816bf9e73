#include "themes/storage.h"

#include <sys/stat.h>

#include <cerrno>

#include <fmt/format.h>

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

}  // namespace

Result<std::shared_ptr<FileStorage>> NewFileStorage(const std::string& dir) {
  if (auto st = MkdirAll(dir, 0755); !st) return Fail(Error::Wrap("failed to create themes directory", st.error()));
  if (auto st = MkdirAll(dir + "/themes", 0755); !st) {
    return Fail(Error::Wrap("failed to create themes subdirectory", st.error()));
  }
  return std::shared_ptr<FileStorage>(new FileStorage(dir));
}

}  // namespace halcyra::themes
