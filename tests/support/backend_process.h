// BackendProcess: runs a program the way the desktop shell runs the backend.
// It spawns the program with a chosen environment and a pipe on its standard
// input, reads the first line of its standard output, keeps collecting the
// rest in the background, and can signal, close stdin and wait for the exit.
// Not thread-safe; one test owns one process. The destructor kills a process
// that is still running.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace halcyra::testing {

class BackendProcess {
 public:
  struct Options {
    std::string program;
    std::vector<std::string> args;
    // Environment of the child. Starts from the parent's environment minus
    // HALCYRA_* and PORT when `inherit` is set; `env` entries then override
    // (an empty value removes the variable).
    bool inherit = true;
    std::map<std::string, std::string> env;
    bool pipe_stdin = true;
  };

  explicit BackendProcess(Options options);
  ~BackendProcess();
  BackendProcess(const BackendProcess&) = delete;
  BackendProcess& operator=(const BackendProcess&) = delete;

  // Starts the program. Returns false when it could not be spawned.
  bool Start();
  // The first line of stdout without its newline; empty optional when the
  // stream ended or the time ran out first.
  std::optional<std::string> FirstLine(std::chrono::milliseconds timeout = std::chrono::seconds(20));
  // Waits until stdout (after the first line) holds `needle`.
  bool WaitForOutput(const std::string& needle, std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // The first whole line of standard output (its end written) holding
  // `needle`, without its newline; nullopt at the timeout.
  std::optional<std::string> WaitForLine(const std::string& needle,
                                         std::chrono::milliseconds timeout = std::chrono::seconds(10));
  std::string Stdout();  // everything read so far, first line included
  std::string Stderr();

  // Stops reading standard output (the pipe fills and the child's writes
  // block), as a parent that stopped reading would; Resume reads on. Wait
  // and the destructor resume first.
  void PauseStdout();
  void ResumeStdout();

  void Signal(int sig);
  void CloseStdin();
  // Waits for the exit; the exit status, 128+signal for a signal, or empty
  // when it is still running after `timeout`.
  std::optional<int> Wait(std::chrono::milliseconds timeout = std::chrono::seconds(30));
  pid_t pid() const { return pid_; }

  // Parses "HALCYRA_PORT=<n>" into n, or 0.
  static int ParsePortLine(const std::string& line);

 private:
  void ReadLoop(int fd, std::string* sink);

  Options options_;
  pid_t pid_ = -1;
  int stdin_fd_ = -1;
  std::optional<int> exit_status_;
  std::mutex mu_;
  std::string stdout_;
  std::string stderr_;
  bool stdout_closed_ = false;
  bool stdout_paused_ = false;
  std::condition_variable stdout_resumed_;
  std::thread stdout_reader_;
  std::thread stderr_reader_;
};

// A fresh temporary HOME for one test, removed on destruction.
class TempHome {
 public:
  TempHome();
  ~TempHome();
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

}  // namespace halcyra::testing
