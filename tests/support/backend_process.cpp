/*
 * Spawns a child with pipes on its standard streams and collects its output on two reader threads.
 * The readers append to stdout_ and stderr_ under mu_, while the waiting methods poll those
 * strings until a deadline. Wait reaps the child once and keeps the status, which then stops
 * further signals to a pid the system may have reused. A reader ends when its pipe has no writer
 * left, so the joins in Wait and the destructor depend on that.
 */
#include "support/backend_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>

extern char** environ;

namespace halcyra::testing {

BackendProcess::BackendProcess(Options options) : options_(std::move(options)) {}

BackendProcess::~BackendProcess() {
  // A reader parked by PauseStdout would never reach the end of its pipe, and the joins below
  // would hang.
  ResumeStdout();
  if (pid_ > 0 && !exit_status_) {
    kill(pid_, SIGKILL);
    Wait(std::chrono::seconds(10));
  }
  if (stdin_fd_ >= 0) close(stdin_fd_);
  if (stdout_reader_.joinable()) stdout_reader_.join();
  if (stderr_reader_.joinable()) stderr_reader_.join();
}

bool BackendProcess::Start() {
  std::map<std::string, std::string> env;
  if (options_.inherit) {
    for (char** e = environ; *e != nullptr; ++e) {
      std::string kv(*e);
      auto eq = kv.find('=');
      if (eq == std::string::npos) continue;
      std::string k = kv.substr(0, eq);
      // Settings from the developer's shell must not reach the child; options_.env is applied
      // afterwards and can still set them.
      if (k.rfind("HALCYRA_", 0) == 0 || k == "PORT") continue;
      env[k] = kv.substr(eq + 1);
    }
  }
  for (const auto& [k, v] : options_.env) {
    if (v.empty()) env.erase(k);
    else env[k] = v;
  }
  std::vector<std::string> env_strings;
  for (const auto& [k, v] : env) env_strings.push_back(k + "=" + v);
  // envp points into env_strings, which must be complete by now: growing it would move the
  // strings. The same holds for argv.
  std::vector<char*> envp;
  for (auto& s : env_strings) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::vector<std::string> argv_strings{options_.program};
  argv_strings.insert(argv_strings.end(), options_.args.begin(), options_.args.end());
  std::vector<char*> argv;
  for (auto& s : argv_strings) argv.push_back(s.data());
  argv.push_back(nullptr);

  // O_CLOEXEC keeps these descriptors out of other children, where a copy of a write end would
  // hold off end of file. The dup2 copies on 0, 1 and 2 stay open in this child.
  int in_pipe[2] = {-1, -1}, out_pipe[2], err_pipe[2];
  if (options_.pipe_stdin && pipe2(in_pipe, O_CLOEXEC) != 0) return false;
  if (pipe2(out_pipe, O_CLOEXEC) != 0 || pipe2(err_pipe, O_CLOEXEC) != 0) return false;

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  if (options_.pipe_stdin) posix_spawn_file_actions_adddup2(&fa, in_pipe[0], 0);
  else posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, out_pipe[1], 1);
  posix_spawn_file_actions_adddup2(&fa, err_pipe[1], 2);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // The child would otherwise inherit signals blocked in the calling thread.
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK);
  // posix_spawn does not search PATH, so options_.program must be a path.
  int rc = posix_spawn(&pid_, argv[0], &fa, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  if (options_.pipe_stdin) close(in_pipe[0]);
  // While the parent kept a write end open, its reader would never see end of file.
  close(out_pipe[1]);
  close(err_pipe[1]);
  if (rc != 0) {
    pid_ = -1;
    if (options_.pipe_stdin) close(in_pipe[1]);
    close(out_pipe[0]);
    close(err_pipe[0]);
    return false;
  }
  stdin_fd_ = options_.pipe_stdin ? in_pipe[1] : -1;
  stdout_reader_ = std::thread([this, fd = out_pipe[0]] { ReadLoop(fd, &stdout_); });
  stderr_reader_ = std::thread([this, fd = err_pipe[0]] { ReadLoop(fd, &stderr_); });
  return true;
}

void BackendProcess::ReadLoop(int fd, std::string* sink) {
  char buf[8192];
  for (;;) {
    ssize_t n = read(fd, buf, sizeof(buf));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    std::unique_lock lock(mu_);
    sink->append(buf, static_cast<size_t>(n));
    // A pause takes hold after the chunk in hand, so up to 8192 more bytes may still arrive. The
    // wait releases mu_, so Stdout and the polling methods keep working.
    if (sink == &stdout_) stdout_resumed_.wait(lock, [&] { return !stdout_paused_; });
  }
  close(fd);
  if (sink == &stdout_) {
    std::lock_guard lock(mu_);
    stdout_closed_ = true;
  }
}

std::optional<std::string> BackendProcess::FirstLine(std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    {
      std::lock_guard lock(mu_);
      auto nl = stdout_.find('\n');
      if (nl != std::string::npos) return stdout_.substr(0, nl);
      // Tested after the newline search, so a line written just before the exit is still found. An
      // unterminated last line gives nullopt.
      if (stdout_closed_) return std::nullopt;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return std::nullopt;
}

bool BackendProcess::WaitForOutput(const std::string& needle, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    {
      std::lock_guard lock(mu_);
      if (stdout_.find(needle) != std::string::npos) return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return false;
}

std::optional<std::string> BackendProcess::WaitForLine(const std::string& needle, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    {
      std::lock_guard lock(mu_);
      // Rescans from the start each time, so lines printed before the call count. A tail without
      // its newline is left for a later pass.
      for (size_t start = 0, end; (end = stdout_.find('\n', start)) != std::string::npos; start = end + 1) {
        std::string_view line(stdout_.data() + start, end - start);
        if (line.find(needle) != std::string_view::npos) return std::string(line);
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return std::nullopt;
}

std::string BackendProcess::Stdout() {
  std::lock_guard lock(mu_);
  return stdout_;
}

std::string BackendProcess::Stderr() {
  std::lock_guard lock(mu_);
  return stderr_;
}

void BackendProcess::PauseStdout() {
  std::lock_guard lock(mu_);
  stdout_paused_ = true;
}

void BackendProcess::ResumeStdout() {
  {
    std::lock_guard lock(mu_);
    stdout_paused_ = false;
  }
  stdout_resumed_.notify_all();
}

void BackendProcess::Signal(int sig) {
  if (pid_ > 0 && !exit_status_) kill(pid_, sig);
}

void BackendProcess::CloseStdin() {
  if (stdin_fd_ >= 0) {
    close(stdin_fd_);
    stdin_fd_ = -1;
  }
}

std::optional<int> BackendProcess::Wait(std::chrono::milliseconds timeout) {
  if (exit_status_) return exit_status_;
  if (pid_ <= 0) return std::nullopt;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    int status = 0;
    pid_t r = waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
      // Comes before the joins, which a paused reader would block. Once they return, both output
      // strings are complete.
      ResumeStdout();
      // An exit code of 3 gives 3; death by SIGKILL (9) gives 137.
      exit_status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      if (stdout_reader_.joinable()) stdout_reader_.join();
      if (stderr_reader_.joinable()) stderr_reader_.join();
      return exit_status_;
    }
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

// "HALCYRA_PORT=8080" gives 8080. Another prefix or a value without leading digits gives 0, which
// callers treat as failure.
int BackendProcess::ParsePortLine(const std::string& line) {
  constexpr std::string_view kPrefix = "HALCYRA_PORT=";
  if (line.rfind(kPrefix, 0) != 0) return 0;
  return std::atoi(line.c_str() + kPrefix.size());
}

TempHome::TempHome() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "halcyra-home-XXXXXX").string();
  // mkdtemp overwrites the X's in place, hence the writable string.
  char* p = mkdtemp(tmpl.data());
  path_ = p ? p : "";
}

TempHome::~TempHome() {
  if (path_.empty()) return;
  std::error_code ec;
  // A test may have taken away the folder's permissions, which would stop the removal. The
  // error_code forms keep the destructor from throwing.
  std::filesystem::permissions(path_, std::filesystem::perms::owner_all, std::filesystem::perm_options::add, ec);
  std::filesystem::remove_all(path_, ec);
}

}  // namespace halcyra::testing
