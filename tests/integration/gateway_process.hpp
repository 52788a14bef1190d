#pragma once
// The gateway binary run as a child process in a scratch working directory, for the tests that
// drive it over loopback.

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "loopback_util.hpp"

namespace corvane::itest {

// The gateway running as a child in its own working directory; killed if the test leaves it.
class Gateway {
 public:
  explicit Gateway(std::filesystem::path dir) : dir_(std::move(dir)) {
    const std::string err = (dir_ / "stderr.log").string();
    pid_ = ::fork();
    if (pid_ == 0) {
      if (::chdir(dir_.c_str()) != 0) ::_exit(127);
      const int fd = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      ::dup2(fd, 2);
      const int null = ::open("/dev/null", O_RDWR);
      ::dup2(null, 0);
      ::dup2(null, 1);
      ::execl(CORVANE_BINARY, CORVANE_BINARY, static_cast<char*>(nullptr));
      ::_exit(127);
    }
  }
  ~Gateway() {
    if (!status_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }

  std::string Stderr() const { return FileText(dir_ / "stderr.log"); }
  void Signal(int sig) const { ::kill(pid_, sig); }

  // The exit status once the process ended within `limit`; nullopt while it still runs.
  std::optional<int> WaitExit(std::chrono::steady_clock::duration limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (!status_) {
      int st = 0;
      if (::waitpid(pid_, &st, WNOHANG) == pid_) {
        status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
        break;
      }
      if (std::chrono::steady_clock::now() >= until) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return status_;
  }

  // Waits until `port` accepts connections; false when the process ended or time ran out.
  bool WaitListening(int port,
                     std::chrono::steady_clock::duration limit = std::chrono::seconds(30)) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
      if (WaitExit(std::chrono::seconds(0))) return false;
      if (const int fd = ConnectLoopback(port); fd >= 0) {
        ::close(fd);
        return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }

  // Waits until standard error holds `text`; false when the process ended first or time ran out.
  bool WaitStderr(std::string_view text,
                  std::chrono::steady_clock::duration limit = std::chrono::seconds(30)) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
      if (Stderr().find(text) != std::string::npos) return true;
      if (WaitExit(std::chrono::seconds(0))) return Stderr().find(text) != std::string::npos;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }

 private:
  std::filesystem::path dir_;
  pid_t pid_ = -1;
  std::optional<int> status_;
};

}  // namespace corvane::itest
