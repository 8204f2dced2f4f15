// Test-only: an Xvfb server of the test's own on a display number it picks
// itself (-displayfd), so that no other X server is ever mistaken for it,
// and the CLIPBOARD selection read back through xclip. Stopped (and waited
// for) when destroyed.
//
//   if (!murvane::testing::Xvfb::Installed()) GTEST_SKIP() << "...";
//   murvane::testing::Xvfb x;
//   ASSERT_TRUE(x.ok());
//   start the program with "DISPLAY=" + x.display(); x.Clipboard() == "hello"
#pragma once

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "child_process.h"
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
    int fds[2];
    if (::pipe(fds) != 0) {
      return;
    }
    std::vector<std::string> args = {kServer, "-displayfd", std::to_string(fds[1]), "-nolisten",
                                     "tcp",   "-screen",    "0",                    screen};
    pid_ = SpawnChild(std::move(args), {.out = "/dev/null", .err = "/dev/null", .close = {fds[0]}});
    ::close(fds[1]);
    // The server writes the display number once it accepts connections.
    std::string number;
    pollfd p{.fd = fds[0], .events = POLLIN, .revents = 0};
    while (pid_ > 0 && ::poll(&p, 1, 10000) == 1) {
      char c = 0;
      if (::read(fds[0], &c, 1) != 1 || c == '\n') {
        break;
      }
      number.push_back(c);
    }
    ::close(fds[0]);
    if (number.empty()) {
      Stop();
      return;
    }
    display_ = ":" + number;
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

  std::string display_;
  pid_t pid_ = -1;
};

}  // namespace murvane::testing
