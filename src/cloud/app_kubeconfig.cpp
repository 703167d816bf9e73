/*
 * Locates the application kubeconfig and runs a locked load, edit and save on it. The update stops
 * at the first failing step, and since saving comes last, a failed load or edit writes nothing.
 * The parent folders are created after the edit has succeeded, so a rejected edit leaves no new
 * folders behind.
 */
#include "cloud/app_kubeconfig.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "common/home.h"

namespace halcyra::cloud {
namespace {

std::string ParentDir(const std::string& path) {
  // Gives an empty string both for "name" and for "/name", which MakeFolders takes as nothing to
  // create.
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

// mkdir -p with mode 0755 for the folders it makes.
Status MakeFolders(const std::string& dir) {
  if (dir.empty()) return {};
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return Failf("mkdir {}: not a directory", dir);
  }
  if (auto parent = ParentDir(dir); !parent.empty() && parent != dir) {
    if (auto ok = MakeFolders(parent); !ok) return ok;
  }
  // EEXIST counts as success because another process may create the folder between the stat above
  // and this call.
  if (::mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) {
    return Failf("mkdir {}: {}", dir, std::strerror(errno));
  }
  return {};
}

}  // namespace

std::string HalcyraKubeconfigPath() {
  auto home = HomeDir();
  if (!home || home->empty()) return ".kube/halcyra-clusters";
  return *home + "/.kube/halcyra-clusters";
}

std::mutex& kubeconfigMu() {
  static std::mutex mu;
  return mu;
}

Status UpdateAppKubeconfig(const std::string& path, const std::function<Status(kube::KubeconfigFile&)>& edit) {
  std::lock_guard lock(kubeconfigMu());
  struct stat st {};
  // If stat fails the flag stays false, and LoadOrCreate deals with the missing or unreadable
  // path.
  bool empty_file = ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size == 0;
  Result<kube::KubeconfigFile> file =
      empty_file ? Result<kube::KubeconfigFile>(kube::KubeconfigFile::Empty(path)) : kube::KubeconfigFile::LoadOrCreate(path);
  if (!file) return Fail(Error::Wrap(kLoadFailure, file.error()));
  if (auto ok = edit(*file); !ok) return ok;
  if (auto ok = MakeFolders(ParentDir(file->path())); !ok) return ok;
  return file->Save();
}

}  // namespace halcyra::cloud
