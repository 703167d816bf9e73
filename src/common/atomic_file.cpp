/*
 * Replaces and reads files through raw POSIX calls, turning errno into an Error that names the
 * step and the path. The writer resolves symlinks to a final target, fills a temporary sibling of
 * that target and renames it into place last, so a failure before the rename leaves the target's
 * content alone. The reader opens first and then checks the open descriptor, so the type check and
 * the read concern the same file even if the path is switched meanwhile.
 */
#include "common/atomic_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <random>

#include <fmt/format.h>

namespace halcyra {
namespace {

// Takes the error number as a value because a close or unlink on the way out may overwrite errno.
// Only ENOENT becomes kNotFound, which lets a caller tell a missing file from other failures.
std::unexpected<Error> OpError(std::string_view op, const std::string& path, int err) {
  ErrorKind kind = err == ENOENT ? ErrorKind::kNotFound : ErrorKind::kUnknown;
  return Fail(Error(fmt::format("{} {}: {}", op, path, ErrnoText(err)), kind));
}

std::string DirName(const std::string& path) {
  auto slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

std::string BaseName(const std::string& path) {
  auto slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Follows symlinks from `path` to the file they finally name (which need not
// exist yet). Fails on a loop.
Result<std::string> ResolveLinks(const std::string& path) {
  std::string current = path;
  // The hop limit turns a cycle such as a -> b -> a into ELOOP below instead of an endless loop.
  for (int hops = 0; hops < 40; ++hops) {
    struct stat st {};
    if (lstat(current.c_str(), &st) != 0) {
      // A missing name ends the walk successfully: the writer then creates the file that a
      // dangling link points to.
      if (errno == ENOENT) return current;
      return OpError("lstat", current, errno);
    }
    if (!S_ISLNK(st.st_mode)) return current;
    // Some file systems report size 0 for a link, hence the 256 fallback. The extra byte lets a
    // complete target be told from a cut one.
    std::string target(static_cast<size_t>(st.st_size > 0 ? st.st_size : 256) + 1, '\0');
    for (;;) {
      ssize_t n = readlink(current.c_str(), target.data(), target.size());
      if (n < 0) return OpError("readlink", current, errno);
      // readlink cuts silently and adds no terminator, so a full buffer may mean a cut target. A
      // 10-byte target in an 11-byte buffer gives n = 10 and is accepted; n = 11 would double the
      // buffer and retry.
      if (static_cast<size_t>(n) < target.size()) {
        target.resize(static_cast<size_t>(n));
        break;
      }
      target.resize(target.size() * 2);
    }
    // A relative target counts from the link's own folder: /a/b pointing to c becomes /a/c.
    current = (!target.empty() && target[0] == '/') ? target : DirName(current) + "/" + target;
  }
  return OpError("open", path, ELOOP);
}

Status WriteAll(int fd, std::string_view bytes, const std::string& path) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return OpError("write", path, errno);
    }
    // write may take only part of the bytes, so the loop goes on with the remainder.
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

}  // namespace

Status WriteFileAtomic(const std::string& path, std::string_view bytes, mode_t default_mode) {
  auto resolved = ResolveLinks(path);
  if (!resolved) return Fail(resolved.error());
  const std::string& target = *resolved;

  mode_t mode = default_mode & 07777;
  struct stat existing {};
  bool exists = false;
  if (stat(target.c_str(), &existing) == 0) {
    exists = true;
    // A rename would replace a device or FIFO by a plain file, so only regular targets go on.
    if (!S_ISREG(existing.st_mode)) return OpError("open", path, EISDIR);
    mode = existing.st_mode & 07777;
  } else if (errno != ENOENT) {
    return OpError("stat", path, errno);
  }

  // The folder of the resolved target, not of `path`: rename cannot cross file systems, and the
  // link may live on another one.
  const std::string dir = DirName(target);
  std::random_device rd;
  std::string temp;
  int fd = -1;
  // Only a name collision (EEXIST) is worth another random suffix; other errors end the attempt at
  // once.
  for (int attempt = 0; attempt < 16 && fd < 0; ++attempt) {
    temp = fmt::format("{}/.{}.tmp-{:08x}", dir, BaseName(target), rd());
    fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0 && errno != EEXIST) return OpError("open", temp, errno);
  }
  if (fd < 0) return OpError("open", temp, EEXIST);

  // Callers build the error before this body runs, so close and unlink cannot disturb the errno it
  // reports.
  auto fail = [&](std::unexpected<Error> err) {
    if (fd >= 0) ::close(fd);
    ::unlink(temp.c_str());
    return err;
  };
  if (auto st = WriteAll(fd, bytes, temp); !st) return fail(std::unexpected(st.error()));
  // The data must reach the disk before the rename does, or a crash could leave the final name on
  // an empty or partial file.
  if (fsync(fd) != 0) return fail(OpError("sync", temp, errno));
  if (exists && (existing.st_uid != geteuid() || existing.st_gid != getegid())) {
    // Keep the owner where we may (when running with the rights to).
    [[maybe_unused]] int ignored = fchown(fd, existing.st_uid, existing.st_gid);
  }
  // Comes after fchown, which may clear the set-user-ID and set-group-ID bits. Unlike the mode
  // given to open, this one is not reduced by the umask.
  if (fchmod(fd, mode) != 0) return fail(OpError("chmod", temp, errno));
  int closed = ::close(fd);
  // Cleared before the result is checked, so that `fail` does not close the descriptor a second
  // time.
  fd = -1;
  if (closed != 0) return fail(OpError("close", temp, errno));
  if (::rename(temp.c_str(), target.c_str()) != 0) {
    int err = errno;
    ::unlink(temp.c_str());
    return Fail(Error(fmt::format("rename {} {}: {}", temp, target, ErrnoText(err))));
  }
  // Make the rename itself durable.
  int dir_fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  // Best effort: the new file is already in place, so a folder that cannot be opened or synced is
  // not reported as a failure.
  if (dir_fd >= 0) {
    fsync(dir_fd);
    ::close(dir_fd);
  }
  return {};
}

Result<std::string> ReadFileLimited(const std::string& path, size_t max_bytes) {
  // Non-blocking, so that opening a FIFO or a device returns at once; only a
  // regular file is then read (a read of anything else could wait forever).
  int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return OpError("open", path, errno);
  std::string out;
  struct stat st {};
  if (fstat(fd, &st) != 0) {
    int err = errno;
    ::close(fd);
    return OpError("stat", path, err);
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    if (S_ISDIR(st.st_mode)) return OpError("read", path, EISDIR);
    return Fail(Error(fmt::format("open {}: not a regular file", path), ErrorKind::kInvalid));
  }
  // Only a hint, capped by the limit so that a huge file does not cause a huge allocation before
  // it is refused.
  if (st.st_size > 0) out.reserve(std::min(static_cast<size_t>(st.st_size), max_bytes) + 1);
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof(buf));
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      return OpError("read", path, err);
    }
    if (n == 0) break;
    // Counts bytes really read, so a file that grows after fstat is still caught. With a limit of
    // 100, reads of 60 and 50 fail at 110, before the second is appended.
    if (out.size() + static_cast<size_t>(n) > max_bytes) {
      ::close(fd);
      return Fail(Error(fmt::format("read {}: file is larger than {} bytes", path, max_bytes), ErrorKind::kInvalid));
    }
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

}  // namespace halcyra
