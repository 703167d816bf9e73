/*
 * Starts child programs with posix_spawn in two ways: RunProcess runs one to its end and collects
 * its output through pipes, while PtyProcess keeps one running on a pseudo-terminal. Both take the
 * same first steps: resolve the program, check the folder, build a sanitized environment, and set
 * spawn attributes that undo this process's signal setup. RunProcess then drives one poll loop
 * over the pipes, a pidfd and an eventfd tied to the context, and reaps the child only after that
 * loop. PtyProcess counts the calls inside its descriptor under a mutex, so that Close can
 * interrupt them and wait for the count to reach zero before it closes the number. Variables set
 * for children live in one locked map that is merged into the environment at each
 * CurrentEnvironment call.
 */
#include "common/process.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/ioctl.h>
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
  // The source is left at -1, so exactly one object closes the descriptor.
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
  // Gives up ownership: the caller must close the returned number.
  int Release() { return std::exchange(fd_, -1); }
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
  // Takes ownership of `fd`; a negative one passes through, so a failed open can be wrapped
  // directly and checked afterwards. Low numbers turn up when this process runs with 0, 1 or 2
  // closed: open may then return 1, and the copy gets the lowest free number from 3 up.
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
  // The regular-file test matters because directories usually carry execute bits too and would
  // pass access.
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
      // With a cap of 100 and 90 bytes held, a read of 30 keeps 10, drops 20 and sets `truncated`.
      // Reading goes on past the cap, since a child facing a full pipe would block and not exit.
      size_t room = sink.size() < cap ? cap - sink.size() : 0;
      size_t take = std::min(room, static_cast<size_t>(n));
      sink.append(buf, take);
      if (take < static_cast<size_t>(n)) truncated = true;
      continue;
    }
    if (n == 0) return false;
    if (errno == EINTR) continue;
    // Needs a non-blocking descriptor: this is the normal way out while the writer is still alive,
    // and true tells the caller to keep the stream open.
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
    // A zero timeout makes sigtimedwait return at once when nothing is pending, so the loop ends
    // instead of waiting for another SIGPIPE.
    struct timespec zero {};
    while (sigtimedwait(&pipe_set, nullptr, &zero) == SIGPIPE) {
    }
  }
  pthread_sigmask(SIG_SETMASK, &old_set, nullptr);
  // The caller tells a full pipe from a closed one by errno, which the signal calls above may have
  // changed.
  errno = saved;
  return n;
}

// True once `pid` has exited; the child stays a zombie (not reaped), so its
// process-group id cannot be reused while we may still signal it.
bool HasExited(pid_t pid) {
  siginfo_t info{};
  // With WNOHANG and nothing to report, waitid succeeds and si_pid keeps the zero it was
  // initialised with, so the comparison below yields false. ECHILD means there is no such child
  // left to wait for, which counts as exited.
  if (waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0) return errno == ECHILD;
  return info.si_pid == pid;
}

// Spawn attributes every child gets: an empty signal mask and default
// dispositions (the backend blocks SIGINT/SIGTERM and ignores SIGPIPE), plus
// `flags` (its own process group, or its own session).
void InitChildAttributes(posix_spawnattr_t& attr, short flags) {
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, static_cast<short>(flags | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF));
  sigset_t empty_mask, all_signals;
  sigemptyset(&empty_mask);
  posix_spawnattr_setsigmask(&attr, &empty_mask);
  sigfillset(&all_signals);
  // The dispositions of SIGKILL and SIGSTOP cannot be changed, so they are left out of the set.
  sigdelset(&all_signals, SIGKILL);
  sigdelset(&all_signals, SIGSTOP);
  posix_spawnattr_setsigdefault(&attr, &all_signals);
}

// The program to start for argv[0]: looked up in PATH when it has no "/".
Result<std::string> ResolveProgram(const std::vector<std::string>& argv) {
  if (argv.empty()) return Fail("exec: no command", ErrorKind::kInvalid);
  const std::string& name = argv[0];
  // A name with a slash is not checked here; if it cannot be run, the failure comes from
  // posix_spawn as a "fork/exec" error.
  if (name.find('/') != std::string::npos) return name;
  return LookPath(name);
}

// Fails with "chdir DIR: <reason>" when the working folder is missing.
Status CheckDir(const std::string& dir) {
  // Checked before the spawn because a failed chdir in the child would come back as a bare errno,
  // indistinguishable from a failure to execute the program.
  struct stat st {};
  if (!dir.empty() && stat(dir.c_str(), &st) != 0) return Fail(fmt::format("chdir {}: {}", dir, ErrnoText(errno)));
  return {};
}

// NUL-terminated pointer arrays over `strings`, for posix_spawn.
std::vector<char*> CStrings(std::vector<std::string>& strings) {
  // The pointers refer to the strings' own buffers, so `strings` must stay alive and unmodified
  // until posix_spawn has returned.
  std::vector<char*> out;
  out.reserve(strings.size() + 1);
  for (auto& s : strings) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

}  // namespace

std::optional<Error> ProcessResult::ExitError() const { return ExitStatusError(exit_code, signal); }

std::optional<Error> ExitStatusError(int exit_code, int signal) {
  // The signal is tested first because a signalled child carries exit code -1: (-1, 9) gives
  // "signal: killed", (2, 0) gives "exit status 2". A signal without a text keeps its number, as
  // in "signal: signal 28".
  if (signal != 0) {
    const char* text = GoSignalText(signal);
    return Error(text != nullptr ? fmt::format("signal: {}", text) : fmt::format("signal: signal {}", signal));
  }
  if (exit_code != 0) return Error(fmt::format("exit status {}", exit_code));
  return std::nullopt;
}

namespace {

// `mu` guards `values`. SetChildVariable erases a name rather than storing an empty optional, so
// each stored entry has a value; the optional is there to match what EnvironmentWith takes.
struct ChildVariables {
  std::mutex mu;
  std::map<std::string, std::optional<std::string>> values;
};

ChildVariables& TheChildVariables() {
  static ChildVariables* vars = new ChildVariables;  // never destroyed: children may start during exit
  return *vars;
}

}  // namespace

std::vector<std::string> CurrentEnvironment() {
  std::vector<std::string> env;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) env.emplace_back(*e);
  ChildVariables& vars = TheChildVariables();
  // Held across the merge below, because EnvironmentWith reads the shared map by reference.
  std::lock_guard lock(vars.mu);
  if (vars.values.empty()) return env;
  return EnvironmentWith(std::move(env), vars.values);
}

void SetChildVariable(const std::string& name, std::optional<std::string> value) {
  ChildVariables& vars = TheChildVariables();
  std::lock_guard lock(vars.mu);
  if (value) {
    vars.values[name] = std::move(value);
  } else {
    vars.values.erase(name);
  }
}

std::optional<std::string> ChildVariable(std::string_view name) {
  ChildVariables& vars = TheChildVariables();
  std::lock_guard lock(vars.mu);
  auto it = vars.values.find(std::string(name));
  if (it == vars.values.end()) return std::nullopt;
  return it->second;
}

std::vector<std::string> EnvironmentWith(
    std::vector<std::string> base, const std::map<std::string, std::optional<std::string>>& overrides) {
  std::vector<std::string> out;
  out.reserve(base.size() + overrides.size());
  // Names from `overrides` that were already met in `base`, whether replaced or removed. For base
  // A=1, B=2, A=3 with A set to 9, B to an empty optional and C to 4, the first A becomes A=9 in
  // place, B and the second A vanish, and C=4 is appended.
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
  // Points into `env`, as the views in `seen` do, so nothing is copied until the order is settled.
  // For A=1, B=2, A=3 the backward walk keeps A=3, then B=2, and skips A=1; the second reversal
  // gives B=2, A=3.
  std::vector<const std::string*> kept;
  for (auto it = env.rbegin(); it != env.rend(); ++it) {
    // An entry without "=" does not reach the child.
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
  // A given PATH value is used even when it is empty, which finds nothing; this process's own PATH
  // is consulted only when no value was passed.
  if (path) {
    search = std::string(*path);
  } else if (const char* p = std::getenv("PATH")) {
    search = p;
  }
  if (!file.empty()) {
    size_t start = 0;
    // `start` may equal the size, which covers an empty last entry. For "/usr/bin:/bin" (13
    // characters) the entries start at 0 and 9, then `start` becomes 14 and the loop ends.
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
  auto resolved = ResolveProgram(options.argv);
  if (!resolved) return Fail(resolved.error());
  const std::string& program = *resolved;
  // A context that has already ended stops the run before any child exists.
  if (auto err = ctx.Err()) return Fail(*err);
  if (auto st = CheckDir(options.dir); !st) return Fail(st.error());

  std::vector<std::string> env = SanitizedChildEnvironment(options.env ? *options.env : CurrentEnvironment());
  std::vector<char*> envp = CStrings(env);
  // Copied because posix_spawn wants pointers to mutable characters and `options` is const.
  std::vector<std::string> args = options.argv;
  std::vector<char*> argv = CStrings(args);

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
  // The sources are all 3 or above thanks to AboveStdio, so no dup2 overwrites one that a later
  // dup2 needs. The copies lack the close-on-exec flag and so survive into the program.
  posix_spawn_file_actions_adddup2(&actions, stdin_read.get(), STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&actions, out_write.get(), STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, err_write.get(), STDERR_FILENO);
  // Must follow the dup2 actions, whose sources are among the descriptors it closes.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  // The program is executed after the file actions, so a relative name with a slash is resolved
  // against this folder, not against the parent's.
  if (!options.dir.empty()) posix_spawn_file_actions_addchdir_np(&actions, options.dir.c_str());

  posix_spawnattr_t attr;
  InitChildAttributes(attr, POSIX_SPAWN_SETPGROUP);
  // Group 0 means a new group whose id is the child's pid, which is what lets the loop below kill
  // the whole group with -pid.
  posix_spawnattr_setpgroup(&attr, 0);

  pid_t pid = 0;
  int rc = posix_spawn(&pid, program.c_str(), &actions, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return spawn_error(rc);

  // The parent must drop its copies of the child's ends: while it held a write end, the reads
  // would never see end of stream.
  stdin_read.Close();
  out_write.Close();
  err_write.Close();
  // Drain reads until EAGAIN and would block on an open but quiet pipe without this. The flag
  // belongs to the parent's end only; the child's ends stay blocking.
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
      // The counter is not read back, so the eventfd stays readable and a cancellation that lands
      // just before poll still wakes it.
      uint64_t one = 1;
      [[maybe_unused]] ssize_t n = ::write(fd, &one, sizeof(one));
    });
    std::string_view to_write = options.stdin_data ? std::string_view(*options.stdin_data) : std::string_view();
    // With nothing to send, closing at once gives the child end of file; the close further down
    // happens only after a write that took some bytes.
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
      // The loop needs both streams at their end and the child gone. A child that closes its
      // output early is still waited for, and a descendant that inherited a pipe keeps the loop
      // reading after the child has exited.
      if (!out_read.valid() && !err_read.valid()) {
        if (exited) break;
      }
      // Rebuilt on each pass because streams close along the way. Since revents starts at zero, a
      // poll cut short by EINTR leaves nothing to handle.
      std::vector<pollfd> fds;
      fds.push_back({wake.get(), POLLIN, 0});
      if (out_read.valid()) fds.push_back({out_read.get(), POLLIN, 0});
      if (err_read.valid()) fds.push_back({err_read.get(), POLLIN, 0});
      if (stdin_write.valid()) fds.push_back({stdin_write.get(), POLLOUT, 0});
      // A pidfd stays readable once the child has exited, so it is left out from then on;
      // otherwise poll would return at once on every pass while a pipe is still open.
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
          // On the write end of a pipe, POLLERR means that no reader is left, so the remaining
          // input has nowhere to go.
          if (p.revents & (POLLERR | POLLHUP)) {
            stdin_write.Close();
            continue;
          }
          // May take only part of the data: of 100000 bytes, an empty pipe holding 65536 takes
          // that many, and the other 34464 wait for the next POLLOUT.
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
  // Reaps the child, after which its pid may be reused; nothing may signal that number from here
  // on.
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(status)) {
    result.exit_code = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    result.signal = WTERMSIG(status);
  }
  // Only a cancellation that the loop acted on counts, and it discards the collected output. A
  // context that ends after the loop has finished does not turn a completed run into an error.
  if (cancelled) return Fail(*ctx.Err());
  return result;
}

// --- PtyProcess ----------------------------------------------------------------

namespace {

constexpr std::string_view kPtyName = "/dev/ptmx";
// Most output Close keeps for later Reads.
constexpr size_t kPtyDrainBytes = 1 << 20;

Error PtyError(std::string_view op, int err) {
  // Linux reports EIO on the controlling side once the child side has been closed everywhere, so
  // it is marked kEOF to let callers tell the normal end from a failure.
  if (err == EIO) return Error(fmt::format("{} {}: input/output error", op, kPtyName), ErrorKind::kEOF);
  return Error(fmt::format("{} {}: {}", op, kPtyName, ErrnoText(err)));
}

Error PtyClosedError(std::string_view op) {
  return Error(fmt::format("{} {}: file already closed", op, kPtyName), ErrorKind::kClosed);
}

}  // namespace

Result<std::unique_ptr<PtyProcess>> PtyProcess::Start(const PtyOptions& options) {
  auto resolved = ResolveProgram(options.argv);
  if (!resolved) return Fail(resolved.error());
  const std::string& program = *resolved;
  if (auto st = CheckDir(options.dir); !st) return Fail(st.error());

  std::vector<std::string> env = SanitizedChildEnvironment(options.env ? *options.env : CurrentEnvironment());
  std::vector<char*> envp = CStrings(env);
  std::vector<std::string> args = options.argv;
  std::vector<char*> argv = CStrings(args);

  int master_fd = -1, child_fd = -1;
  struct winsize size {};
  // Set at creation, so the child sees the requested size from its first query.
  size.ws_row = options.rows;
  size.ws_col = options.cols;
  if (openpty(&master_fd, &child_fd, nullptr, nullptr, &size) != 0) {
    return Fail(fmt::format("openpty: {}", ErrnoText(errno)));
  }
  // Owned from here on, so each early return below closes both sides.
  Fd master(master_fd);
  Fd child_side(child_fd);
  fcntl(master.get(), F_SETFD, FD_CLOEXEC);
  fcntl(child_side.get(), F_SETFD, FD_CLOEXEC);
  char child_name[128];
  if (ptsname_r(master.get(), child_name, sizeof(child_name)) != 0) {
    return Fail(fmt::format("openpty: {}", ErrnoText(errno)));
  }

  // The child opens the terminal by name after becoming a session leader
  // (glibc runs setsid before the file actions), which makes it the
  // controlling terminal; 1 and 2 are copies of it.
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, child_name, O_RDWR, 0);
  posix_spawn_file_actions_adddup2(&actions, STDIN_FILENO, STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, STDIN_FILENO, STDERR_FILENO);
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  if (!options.dir.empty()) posix_spawn_file_actions_addchdir_np(&actions, options.dir.c_str());
  posix_spawnattr_t attr;
  // A new session also makes the child the leader of a new process group, so no separate group
  // setting is needed.
  InitChildAttributes(attr, POSIX_SPAWN_SETSID);

  pid_t pid = 0;
  int rc = posix_spawn(&pid, program.c_str(), &actions, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return Fail(fmt::format("fork/exec {}: {}", program, ErrnoText(rc)));
  // Only the child holds its side now, so its end hangs the terminal up.
  child_side.Close();

  // The constructor is private, which rules out std::make_unique.
  std::unique_ptr<PtyProcess> process(new PtyProcess());
  process->pid_ = pid;
  // Reads and writes must not block in the kernel, where Interrupt could not reach them; the
  // waiting is done in WaitReady instead.
  fcntl(master.get(), F_SETFL, fcntl(master.get(), F_GETFL) | O_NONBLOCK);
  process->master_ = AboveStdio(master.Release());
  // Stays at -1 where the kernel offers no pidfd, and Signal then uses the pid. Likewise, without
  // an eventfd WaitReady polls every 50 ms.
  process->pidfd_ = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
  process->wake_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  return process;
}

PtyProcess::~PtyProcess() {
  (void)Close();
  // These go only after Close, which waits out the calls that may still be polling `wake_`.
  if (pidfd_ >= 0) ::close(pidfd_);
  if (wake_ >= 0) ::close(wake_);
}

bool PtyProcess::Enter() {
  std::lock_guard lock(mu_);
  // The check and the count share one lock. Close sets `interrupted_` before it waits for the
  // count, so a call admitted here is sure to be waited for. Each true result must be paired with
  // one Leave.
  if (interrupted_) return false;
  ++users_;
  return true;
}

void PtyProcess::Leave() {
  std::lock_guard lock(mu_);
  if (--users_ == 0) idle_.notify_all();
}

// Call it only while counted in `users_`, since it polls `master_` without the lock. The eventfd
// is not drained, so one Interrupt wakes every waiter; `interrupted_` is set before the eventfd is
// written, so a woken waiter finds it true on the next pass.
bool PtyProcess::WaitReady(short events) {
  for (;;) {
    {
      std::lock_guard lock(mu_);
      if (interrupted_) return false;
    }
    pollfd fds[2] = {{master_, events, 0}, {wake_, POLLIN, 0}};
    // Without an eventfd, interruption is looked at now and then.
    int n = poll(fds, wake_ >= 0 ? 2 : 1, wake_ >= 0 ? -1 : 50);
    if (n < 0 && errno != EINTR) return true;  // the next call reports it
    // Ready beats interrupted: what is there is still read.
    if (n > 0 && fds[0].revents != 0) return true;
  }
}

Result<std::string> PtyProcess::Read(size_t max_bytes) {
  {
    std::lock_guard lock(mu_);
    if (closed_) {
      // What the terminal still held when it was closed comes first.
      if (pending_.empty()) return Fail(PtyClosedError("read"));
      // With 10 bytes kept and a `max_bytes` of 4, successive calls return 4, 4 and 2 bytes, and
      // the next one fails with kClosed.
      size_t take = std::min(max_bytes, pending_.size());
      std::string out = pending_.substr(0, take);
      pending_.erase(0, take);
      return out;
    }
    ++users_;  // reads go on after Interrupt, only without waiting
  }
  // The lock is not held while reading, so Write, Interrupt and window calls can run meanwhile;
  // the count in `users_` alone keeps the descriptor open.
  std::string out(max_bytes, '\0');
  for (;;) {
    ssize_t n = ::read(master_, out.data(), out.size());
    if (n > 0) {
      Leave();
      out.resize(static_cast<size_t>(n));
      return out;
    }
    // A read of zero bytes is reported like a hang-up, so the caller sees a single form of end.
    int err = n == 0 ? EIO : errno;
    if (err == EINTR) continue;
    if (err == EAGAIN || err == EWOULDBLOCK) {
      // After Interrupt, WaitReady returns false without waiting, so a read that finds nothing
      // ends here with kClosed while one that finds data has already returned it.
      if (WaitReady(POLLIN)) continue;
      Leave();
      return Fail(PtyClosedError("read"));
    }
    Leave();
    return Fail(PtyError("read", err));
  }
}

std::pair<size_t, std::optional<Error>> PtyProcess::Write(std::string_view bytes) {
  if (!Enter()) return {0, PtyClosedError("write")};
  size_t written = 0;
  std::optional<Error> failure;
  while (written < bytes.size()) {
    ssize_t n = ::write(master_, bytes.data() + written, bytes.size() - written);
    if (n > 0) {
      written += static_cast<size_t>(n);
      continue;
    }
    // A write that takes nothing is treated as a full terminal and waits for POLLOUT.
    int err = n == 0 ? EAGAIN : errno;
    if (err == EINTR) continue;
    if (err == EAGAIN || err == EWOULDBLOCK) {
      if (WaitReady(POLLOUT)) continue;
      // Bytes already accepted stay counted: if the interrupt comes after 4096 of 5000, the result
      // is 4096 together with the kClosed error.
      failure = PtyClosedError("write");
      break;
    }
    failure = PtyError("write", err);
    break;
  }
  Leave();
  return {written, failure};
}

Status PtyProcess::SetWindowSize(uint16_t rows, uint16_t cols) {
  if (!Enter()) return Fail(PtyClosedError("ioctl"));
  struct winsize size {};
  size.ws_row = rows;
  size.ws_col = cols;
  int rc = ioctl(master_, TIOCSWINSZ, &size);
  // Saved before Leave, whose locking and notifying may change errno.
  int err = errno;
  Leave();
  if (rc != 0) return Fail(PtyError("ioctl", err));
  return {};
}

Result<std::pair<uint16_t, uint16_t>> PtyProcess::WindowSize() {
  if (!Enter()) return Fail(PtyClosedError("ioctl"));
  struct winsize size {};
  int rc = ioctl(master_, TIOCGWINSZ, &size);
  int err = errno;
  Leave();
  if (rc != 0) return Fail(PtyError("ioctl", err));
  return std::pair<uint16_t, uint16_t>{size.ws_row, size.ws_col};
}

void PtyProcess::Interrupt() {
  std::lock_guard lock(mu_);
  if (interrupted_) return;
  // Set under the lock and before the eventfd is written, the order WaitReady relies on. The
  // descriptor itself is left alone, because other calls may still be using it.
  interrupted_ = true;
  if (wake_ >= 0) {
    uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(wake_, &one, sizeof(one));
  }
}

Status PtyProcess::Close() {
  Interrupt();
  std::unique_lock lock(mu_);
  // The wait releases `mu_`, which Leave needs to lower the count. Read may still enter after an
  // interrupt and raise the count again, so the condition is tested under the lock each time.
  idle_.wait(lock, [&] { return users_ == 0; });
  if (closed_) return {};
  // From here to the end the lock stays held, so a Read arriving now waits and then finds
  // `closed_` set and `pending_` complete. A concurrent second Close returns at the check above.
  closed_ = true;
  int fd = std::exchange(master_, -1);
  if (fd < 0) return {};
  // Output the child wrote before it ended (or before this close) is kept
  // for Read: a shell's last words must not be lost to the race between
  // its end and the reader.
  char buf[16384];
  while (pending_.size() < kPtyDrainBytes) {
    // Never asks for more than the cap has left: with 1040000 bytes kept, at most 8576 are read.
    // The descriptor is non-blocking, so a child that is still running but silent ends the loop
    // with EAGAIN.
    ssize_t n = ::read(fd, buf, std::min(sizeof(buf), kPtyDrainBytes - pending_.size()));
    if (n > 0) {
      pending_.append(buf, static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    break;  // nothing more now (EAGAIN), or the child side is gone (EIO)
  }
  if (::close(fd) != 0) return Fail(PtyError("close", errno));
  return {};
}

Status PtyProcess::Signal(int sig) {
  int rc = 0;
  if (pidfd_ >= 0) {
    rc = static_cast<int>(syscall(SYS_pidfd_send_signal, pidfd_, sig, nullptr, 0));
  } else {
    // Without a pidfd, `reaped_` guards the number: once Wait has set it, the call reports ESRCH
    // instead of signalling a pid that the kernel may have handed to another process.
    rc = reaped_.load() ? (errno = ESRCH, -1) : kill(pid_, sig);
  }
  if (rc == 0) return {};
  if (errno == ESRCH) return Fail("os: process already finished", ErrorKind::kClosed);
  return Fail(fmt::format("os: {}", ErrnoText(errno)));
}

Status PtyProcess::Wait() {
  int status = 0;
  pid_t r = 0;
  do {
    // Blocks without holding `mu_`, so other threads can go on reading, signalling or closing.
    // They may have to: a child stuck writing to a full terminal does not end until its output is
    // read or the terminal is closed.
    r = waitpid(pid_, &status, 0);
  } while (r < 0 && errno == EINTR);
  if (r < 0) return Fail(fmt::format("wait: {}", ErrnoText(errno)));
  // Set only after a successful waitpid, so a failed wait does not make Signal treat the child as
  // gone.
  reaped_.store(true);
  int exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  int signal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
  if (auto err = ExitStatusError(exit_code, signal)) return Fail(*err);
  return {};
}

}  // namespace halcyra
