#include "common/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <set>
#include <utility>

#include <fmt/format.h>

extern char** environ;

namespace halcyra {
namespace {

// A descriptor closed when it goes out of scope.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) {
      Close();
      fd_ = std::exchange(o.fd_, -1);
    }
    return *this;
  }
  ~Fd() { Close(); }
  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  void Close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

// Moves `fd` to a number >= 3 (close-on-exec), so that dup2 onto 0/1/2 in the
// child never clobbers another of the child's descriptors.
int AboveStdio(int fd) {
  if (fd < 0 || fd > 2) return fd;
  int moved = fcntl(fd, F_DUPFD_CLOEXEC, 3);
  ::close(fd);
  return moved;
}

bool MakePipe(Fd& read_end, Fd& write_end) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return false;
  read_end = Fd(AboveStdio(fds[0]));
  write_end = Fd(AboveStdio(fds[1]));
  return read_end.valid() && write_end.valid();
}

bool IsExecutableFile(const std::string& path) {
  struct stat st {};
  if (stat(path.c_str(), &st) != 0) return false;
  if (!S_ISREG(st.st_mode) || (st.st_mode & 0111) == 0) return false;
  return access(path.c_str(), X_OK) == 0;
}

std::string_view VariableName(std::string_view entry) {
  auto eq = entry.find('=');
  return eq == std::string_view::npos ? entry : entry.substr(0, eq);
}

const char* GoSignalText(int sig) {
  switch (sig) {
    case SIGHUP: return "hangup";
    case SIGINT: return "interrupt";
    case SIGQUIT: return "quit";
    case SIGILL: return "illegal instruction";
    case SIGTRAP: return "trace/breakpoint trap";
    case SIGABRT: return "aborted";
    case SIGBUS: return "bus error";
    case SIGFPE: return "floating point exception";
    case SIGKILL: return "killed";
    case SIGUSR1: return "user defined signal 1";
    case SIGSEGV: return "segmentation fault";
    case SIGUSR2: return "user defined signal 2";
    case SIGPIPE: return "broken pipe";
    case SIGALRM: return "alarm clock";
    case SIGTERM: return "terminated";
    default: return nullptr;
  }
}

// Appends what `fd` has to `sink` up to `cap`, discarding the rest. Returns
// false at end of stream or on a read error.
bool Drain(int fd, std::string& sink, bool& truncated, size_t cap) {
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof(buf));
    if (n > 0) {
      size_t room = sink.size() < cap ? cap - sink.size() : 0;
      size_t take = std::min(room, static_cast<size_t>(n));
      sink.append(buf, take);
      if (take < static_cast<size_t>(n)) truncated = true;
      continue;
    }
    if (n == 0) return false;
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return true;
    return false;
  }
}

// Writes to the child's stdin without risking SIGPIPE for the process: the
// signal is blocked for this thread and a pending one is consumed.
ssize_t WriteNoSigpipe(int fd, const char* data, size_t size) {
  sigset_t pipe_set, old_set;
  sigemptyset(&pipe_set);
  sigaddset(&pipe_set, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_set, &old_set);
  ssize_t n = ::write(fd, data, size);
  int saved = errno;
  if (n < 0 && saved == EPIPE) {
    struct timespec zero {};
    while (sigtimedwait(&pipe_set, nullptr, &zero) == SIGPIPE) {
    }
  }
  pthread_sigmask(SIG_SETMASK, &old_set, nullptr);
  errno = saved;
  return n;
}

// True once `pid` has exited; the child stays a zombie (not reaped), so its
// process-group id cannot be reused while we may still signal it.
bool HasExited(pid_t pid) {
  siginfo_t info{};
  if (waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0) return errno == ECHILD;
  return info.si_pid == pid;
}

}  // namespace

std::optional<Error> ProcessResult::ExitError() const {
  if (signal != 0) {
    const char* text = GoSignalText(signal);
    return Error(text != nullptr ? fmt::format("signal: {}", text) : fmt::format("signal: signal {}", signal));
  }
  if (exit_code != 0) return Error(fmt::format("exit status {}", exit_code));
  return std::nullopt;
}

std::vector<std::string> CurrentEnvironment() {
  std::vector<std::string> env;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) env.emplace_back(*e);
  return env;
}

std::vector<std::string> EnvironmentWith(
    std::vector<std::string> base, const std::map<std::string, std::optional<std::string>>& overrides) {
  std::vector<std::string> out;
  out.reserve(base.size() + overrides.size());
  std::set<std::string, std::less<>> applied;
  for (auto& entry : base) {
    std::string_view name = VariableName(entry);
    auto it = overrides.find(std::string(name));
    if (it == overrides.end()) {
      out.push_back(std::move(entry));
      continue;
    }
    if (applied.contains(it->first)) continue;  // a duplicate of an overridden name
    applied.insert(it->first);
    if (it->second) out.push_back(it->first + "=" + *it->second);
  }
  for (const auto& [name, value] : overrides) {
    if (!applied.contains(name) && value) out.push_back(name + "=" + *value);
  }
  return out;
}

std::vector<std::string> SanitizedChildEnvironment(const std::vector<std::string>& env) {
  // Last value of a name wins; the kept entries stay in the order of their
  // last occurrence (as Go's exec does).
  std::set<std::string_view> seen;
  std::vector<const std::string*> kept;
  for (auto it = env.rbegin(); it != env.rend(); ++it) {
    if (it->find('=') == std::string::npos) continue;
    std::string_view name = VariableName(*it);
    if (name == kSessionSecretVariable) continue;
    if (!seen.insert(name).second) continue;
    kept.push_back(&*it);
  }
  std::vector<std::string> out;
  out.reserve(kept.size());
  for (auto it = kept.rbegin(); it != kept.rend(); ++it) out.push_back(**it);
  return out;
}

Result<std::string> LookPath(std::string_view name, std::optional<std::string_view> path) {
  std::string file(name);
  if (file.find('/') != std::string::npos) {
    struct stat st {};
    if (stat(file.c_str(), &st) != 0) {
      return Fail(fmt::format("exec: \"{}\": stat {}: {}", file, file, ErrnoText(errno)));
    }
    if (!IsExecutableFile(file)) return Fail(fmt::format("exec: \"{}\": permission denied", file));
    return file;
  }
  std::string search;
  if (path) {
    search = std::string(*path);
  } else if (const char* p = std::getenv("PATH")) {
    search = p;
  }
  if (!file.empty()) {
    size_t start = 0;
    while (start <= search.size()) {
      size_t end = search.find(':', start);
      if (end == std::string::npos) end = search.size();
      std::string dir = search.substr(start, end - start);
      start = end + 1;
      // Relative entries (also the empty one, which means ".") would run
      // whatever the current folder holds: skipped.
      if (dir.empty() || dir[0] != '/') continue;
      std::string candidate = dir + "/" + file;
      if (IsExecutableFile(candidate)) return candidate;
    }
  }
  return Fail(fmt::format("exec: \"{}\": executable file not found in $PATH", file));
}

Result<ProcessResult> RunProcess(const Context& ctx, const ProcessOptions& options) {
  if (options.argv.empty()) return Fail("exec: no command", ErrorKind::kInvalid);
  const std::string& name = options.argv[0];
  std::string program = name;
  if (name.find('/') == std::string::npos) {
    auto found = LookPath(name);
    if (!found) return Fail(found.error());
    program = *found;
  }
  if (auto err = ctx.Err()) return Fail(*err);
  if (!options.dir.empty()) {
    struct stat st {};
    if (stat(options.dir.c_str(), &st) != 0) {
      return Fail(fmt::format("chdir {}: {}", options.dir, ErrnoText(errno)));
    }
  }

  std::vector<std::string> env = SanitizedChildEnvironment(options.env ? *options.env : CurrentEnvironment());
  std::vector<char*> envp;
  envp.reserve(env.size() + 1);
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<std::string> args = options.argv;
  std::vector<char*> argv;
  argv.reserve(args.size() + 1);
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  auto spawn_error = [&](int err) {
    return Fail(fmt::format("fork/exec {}: {}", program, ErrnoText(err)));
  };

  Fd stdin_read, stdin_write, out_read, out_write, err_read, err_write;
  if (options.stdin_data) {
    if (!MakePipe(stdin_read, stdin_write)) return spawn_error(errno);
  } else {
    stdin_read = Fd(AboveStdio(::open("/dev/null", O_RDONLY | O_CLOEXEC)));
    if (!stdin_read.valid()) return spawn_error(errno);
  }
  if (!MakePipe(out_read, out_write) || !MakePipe(err_read, err_write)) return spawn_error(errno);
  Fd wake(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!wake.valid()) return spawn_error(errno);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, stdin_read.get(), STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&actions, out_write.get(), STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, err_write.get(), STDERR_FILENO);
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  if (!options.dir.empty()) posix_spawn_file_actions_addchdir_np(&actions, options.dir.c_str());

  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  posix_spawnattr_setpgroup(&attr, 0);
  sigset_t empty_mask, all_signals;
  sigemptyset(&empty_mask);
  posix_spawnattr_setsigmask(&attr, &empty_mask);
  sigfillset(&all_signals);
  sigdelset(&all_signals, SIGKILL);
  sigdelset(&all_signals, SIGSTOP);
  posix_spawnattr_setsigdefault(&attr, &all_signals);

  pid_t pid = 0;
  int rc = posix_spawn(&pid, program.c_str(), &actions, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return spawn_error(rc);

  stdin_read.Close();
  out_write.Close();
  err_write.Close();
  fcntl(out_read.get(), F_SETFL, O_NONBLOCK);
  fcntl(err_read.get(), F_SETFL, O_NONBLOCK);
  if (stdin_write.valid()) fcntl(stdin_write.get(), F_SETFL, O_NONBLOCK);

  ProcessResult result;
  result.pid = pid;
  bool cancelled = false;
  {
    // Declared after `wake`, so it is gone (and its callback finished)
    // before the eventfd is closed.
    auto reg = ctx.OnDone([fd = wake.get()] {
      uint64_t one = 1;
      [[maybe_unused]] ssize_t n = ::write(fd, &one, sizeof(one));
    });
    std::string_view to_write = options.stdin_data ? std::string_view(*options.stdin_data) : std::string_view();
    if (stdin_write.valid() && to_write.empty()) stdin_write.Close();
    bool exited = false;
    // Readable once the child has exited (without reaping it).
    Fd exit_fd(static_cast<int>(syscall(SYS_pidfd_open, pid, 0)));
    for (;;) {
      if (ctx.Done()) {
        // The child is not reaped yet, so its group id is still its own.
        kill(-pid, SIGKILL);
        kill(pid, SIGKILL);
        cancelled = true;
        break;
      }
      if (!out_read.valid() && !err_read.valid()) {
        if (exited) break;
      }
      std::vector<pollfd> fds;
      fds.push_back({wake.get(), POLLIN, 0});
      if (out_read.valid()) fds.push_back({out_read.get(), POLLIN, 0});
      if (err_read.valid()) fds.push_back({err_read.get(), POLLIN, 0});
      if (stdin_write.valid()) fds.push_back({stdin_write.get(), POLLOUT, 0});
      if (exit_fd.valid() && !exited) fds.push_back({exit_fd.get(), POLLIN, 0});
      // Without a pidfd (old kernel) the exit is looked at now and then.
      int timeout_ms = exit_fd.valid() ? -1 : ((!out_read.valid() && !err_read.valid()) ? 10 : 200);
      int n = poll(fds.data(), fds.size(), timeout_ms);
      if (n < 0 && errno != EINTR) break;
      for (const auto& p : fds) {
        if (p.revents == 0) continue;
        if (p.fd == out_read.get()) {
          if (!Drain(p.fd, result.stdout_data, result.stdout_truncated, options.max_output_bytes)) out_read.Close();
        } else if (p.fd == err_read.get()) {
          if (!Drain(p.fd, result.stderr_data, result.stderr_truncated, options.max_output_bytes)) err_read.Close();
        } else if (p.fd == stdin_write.get()) {
          if (p.revents & (POLLERR | POLLHUP)) {
            stdin_write.Close();
            continue;
          }
          ssize_t w = WriteNoSigpipe(p.fd, to_write.data(), to_write.size());
          if (w > 0) {
            to_write.remove_prefix(static_cast<size_t>(w));
            if (to_write.empty()) stdin_write.Close();
          } else if (w < 0 && errno != EAGAIN && errno != EINTR) {
            stdin_write.Close();  // the child stopped reading; the rest is dropped
          }
        }
      }
      if (!exited) exited = HasExited(pid);
    }
  }
  stdin_write.Close();
  out_read.Close();
  err_read.Close();

  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(status)) {
    result.exit_code = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    result.signal = WTERMSIG(status);
  }
  if (cancelled) return Fail(*ctx.Err());
  return result;
}

}  // namespace halcyra
