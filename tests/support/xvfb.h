// Test-only: an Xvfb server of the test's own on a display number no other
// server holds, and the CLIPBOARD selection read back through xclip.
// Stopped (and waited for) when destroyed. It does not reset when its last
// client leaves: a reset refuses the connections that come meanwhile, so a
// program started just after another one ended could not open the display.
//
// The number is claimed through the server's lock file (/tmp/.X<n>-lock):
// Xvfb started on an explicit display takes that lock before it makes any
// socket, and ends at once when another live server holds it, so the next
// number is tried. (With -displayfd it takes no lock, and a server in a
// network namespace of its own, whose abstract sockets are private, then
// picks a number that a server outside uses too, replaces that server's
// socket file and removes it again when it ends.)
//
//   if (!murvane::testing::Xvfb::Installed()) GTEST_SKIP() << "...";
//   murvane::testing::Xvfb x;
//   ASSERT_TRUE(x.ok());
//   start the program with "DISPLAY=" + x.display(); x.Clipboard() == "hello"
#pragma once

#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "child_process.h"
#include "eventually.h"
#include "shell.h"

namespace murvane::testing {

class Xvfb {
 public:
  static constexpr const char* kServer = "/usr/bin/Xvfb";
  static constexpr const char* kXclip = "/usr/bin/xclip";

  // Whether the server and xclip are there (scripts/setup installs both).
  [[nodiscard]] static bool Installed() {
    return std::filesystem::exists(kServer) && std::filesystem::exists(kXclip);
  }

  // screen: width x height x depth of screen 0.
  explicit Xvfb(const std::string& screen = "640x480x24") {
    // Numbers spread by process, so that tests starting at once seldom
    // meet on one; the range stays clear of xvfb-run's 99 upwards.
    const int first = 1000 + static_cast<int>(::getpid() % 4000);
    for (int n = first; n < first + kTries && pid_ < 0; ++n) {
      pid_ = SpawnChild({kServer, ":" + std::to_string(n), "-nolisten", "tcp", "-noreset",
                         "-screen", "0", screen},
                        {.out = "/dev/null", .err = "/dev/null"});
      if (pid_ > 0 && WaitAccepting(n)) {
        display_ = ":" + std::to_string(n);
        return;
      }
      Stop();
    }
  }
  ~Xvfb() { Stop(); }
  Xvfb(const Xvfb&) = delete;
  Xvfb& operator=(const Xvfb&) = delete;

  [[nodiscard]] bool ok() const { return pid_ > 0; }
  [[nodiscard]] const std::string& display() const { return display_; }

  // The text on the CLIPBOARD selection ("" when none is owned); xclip is
  // given at most 5 s.
  [[nodiscard]] std::string Clipboard() const {
    return Shell("timeout 5 " + std::string(kXclip) + " -display " + display_ +
                 " -selection clipboard -o 2>/dev/null");
  }

 private:
  void Stop() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
      pid_ = -1;
    }
  }

  static constexpr int kTries = 64;

  // Whether the server on display n accepts connections within 10 s; false
  // as soon as it has ended (the number was taken).
  bool WaitAccepting(int n) {
    const std::string path = "/tmp/.X11-unix/X" + std::to_string(n);
    bool ended = false;
    const bool up = murvane::e2e::Eventually(
        [&] {
          int status = 0;
          ended = ::waitpid(pid_, &status, WNOHANG) == pid_;
          return ended || Accepts(path);
        },
        std::chrono::seconds(10));
    if (ended) pid_ = -1;
    return up && !ended;
  }

  // Whether a connection to the socket at path is accepted.
  static bool Accepts(const std::string& path) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    path.copy(addr.sun_path, sizeof(addr.sun_path) - 1);
    const bool accepted = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0;
    ::close(fd);
    return accepted;
  }

  std::string display_;
  pid_t pid_ = -1;
};

}  // namespace murvane::testing
