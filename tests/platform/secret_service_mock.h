// SecretServiceMock: the Secret Service of tests/platform/secret_service_mock.py
// on a private session bus: it replays what gnome-keyring was seen to do when
// it must prompt (for a new keyring's password, or to unlock a locked one),
// and nobody ever answers the prompt. While it runs,
// DBUS_SESSION_BUS_ADDRESS names its bus; stop() (or the destructor) ends it
// and the bus and restores the variable.
//
// The session bus connection is process-wide: a test binary uses at most
// one bus, so a binary starts at most one mock.
//
// Thread safety: one object, used from the test's thread.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>

namespace varnel::testing {

class SecretServiceMock {
 public:
  SecretServiceMock() = default;
  ~SecretServiceMock() { stop(); }
  SecretServiceMock(const SecretServiceMock&) = delete;
  SecretServiceMock& operator=(const SecretServiceMock&) = delete;

  // Starts the mock: `scenario` "new-keyring" or "locked-keyring"; a prompt
  // left pending `releaseSeconds` ends the mock (a safety net: a client that
  // blocks on the prompt is then released, and its test fails instead of
  // hanging). False with skipReason() when it cannot run here.
  bool start(const std::string& scenario, int releaseSeconds) {
    if (std::system("/usr/bin/python3 -c 'import dbusmock' >/dev/null 2>&1") != 0) {
      skipReason_ = "python3-dbusmock is not installed";
      return false;
    }
    if (std::system("command -v dbus-daemon >/dev/null 2>&1") != 0) {
      skipReason_ = "dbus-daemon is not installed";
      return false;
    }
    const char* source = std::getenv("VARNEL_SOURCE_DIR");
    const std::string script =
        std::string(source ? source : ".") + "/tests/platform/secret_service_mock.py";
    const std::string release = std::to_string(releaseSeconds);
    int toChild[2], fromChild[2];
    if (::pipe2(toChild, O_CLOEXEC) != 0) return false;
    if (::pipe2(fromChild, O_CLOEXEC) != 0) return false;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(toChild[0], 0);
      ::dup2(fromChild[1], 1);
      ::execl("/usr/bin/python3", "/usr/bin/python3", script.c_str(), scenario.c_str(),
              release.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(toChild[0]);
    ::close(fromChild[1]);
    in_ = toChild[1];
    out_ = fromChild[0];
    const std::string first = readLine(20000);
    if (first.rfind("address ", 0) != 0) {
      skipReason_ = "the Secret Service mock did not start: " + first;
      stop();
      return false;
    }
    const char* old = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    hadAddress_ = old != nullptr;
    savedAddress_ = old ? old : "";
    addressSet_ = true;
    ::setenv("DBUS_SESSION_BUS_ADDRESS", first.substr(8).c_str(), 1);
    return true;
  }
  const std::string& skipReason() const { return skipReason_; }

  // Sends a command of the mock ("calls", "prompts", "scenario NAME",
  // "dismiss answered|silent": see the script) and returns its answer
  // without the leading "ok " ("error ..." answers come back whole).
  std::string command(const std::string& line) {
    if (in_ < 0) return "error not running";
    const std::string text = line + "\n";
    if (::write(in_, text.data(), text.size()) != static_cast<ssize_t>(text.size()))
      return "error write";
    const std::string answer = readLine(20000);
    if (answer == "ok") return "";
    if (answer.rfind("ok ", 0) == 0) return answer.substr(3);
    return answer;
  }

  void stop() {
    if (in_ >= 0) {
      ::close(in_);  // the end of its input ends the mock and its bus
      in_ = -1;
    }
    if (pid_ > 0) {
      int status = 0;
      // A safety net: a mock that does not end within 20 s is killed.
      for (int i = 0; i < 200 && pid_ > 0; ++i) {
        if (::waitpid(pid_, &status, WNOHANG) == pid_) pid_ = -1;
        if (pid_ > 0) ::poll(nullptr, 0, 100);
      }
      if (pid_ > 0) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, &status, 0);
        pid_ = -1;
      }
    }
    if (out_ >= 0) {
      ::close(out_);
      out_ = -1;
    }
    if (addressSet_) {
      if (hadAddress_) {
        ::setenv("DBUS_SESSION_BUS_ADDRESS", savedAddress_.c_str(), 1);
      } else {
        ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
      }
    }
    addressSet_ = false;
  }

 private:
  std::string readLine(int timeoutMs) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
      const std::size_t nl = buffer_.find('\n');
      if (nl != std::string::npos) {
        std::string line = buffer_.substr(0, nl);
        buffer_.erase(0, nl + 1);
        return line;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                            deadline - std::chrono::steady_clock::now())
                            .count();
      if (left <= 0 || out_ < 0) return "error time-out";
      pollfd p{out_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left)) <= 0) continue;
      char chunk[4096];
      const ssize_t n = ::read(out_, chunk, sizeof chunk);
      if (n <= 0) return "error the mock has ended";
      buffer_.append(chunk, static_cast<std::size_t>(n));
    }
  }

  pid_t pid_ = -1;
  int in_ = -1, out_ = -1;
  std::string buffer_, skipReason_, savedAddress_;
  bool hadAddress_ = false;
  bool addressSet_ = false;
};

}  // namespace varnel::testing
