// The murvane executable as a test starts it: a temporary application data
// folder (LOCALAPPDATA) and temporary folder (TMPDIR), the program started
// there with a clean environment, its log read for what it reports, its
// token and device id read from config.json, and a stop with SIGTERM as the
// session manager would send it.
//
//   MurvaneProcess m;                      // a fresh temporary folder
//   ASSERT_TRUE(m.Start() && m.WaitListening());
//   auto port = m.Port(); auto token = m.Config()["token"];
#pragma once

#include <algorithm>

#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "core/files.h"
#include "core/json.h"
#include "support/child_process.h"
#include "support/eventually.h"
#include "support/shell.h"

namespace murvane::e2e {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

inline constexpr const char* kListeningLine = "LAN HTTPS receiver listening on port ";

using murvane::testing::Shell;

class MurvaneProcess {
 public:
  // A new temporary home below base; removed again with everything in it.
  explicit MurvaneProcess(const fs::path& base = "/tmp") {
    std::string pattern = (base / "murvane-e2e-XXXXXX").string();
    if (::mkdtemp(pattern.data()) != nullptr) {
      home_ = pattern;
      std::error_code ec;
      fs::create_directory(home_ / "tmp", ec);
    }
    data_ = home_ / "Murvane";
  }
  ~MurvaneProcess() {
    Kill();
    if (!home_.empty()) {
      std::error_code ec;
      fs::remove_all(home_, ec);
    }
  }
  MurvaneProcess(const MurvaneProcess&) = delete;
  MurvaneProcess& operator=(const MurvaneProcess&) = delete;

  [[nodiscard]] const fs::path& home() const { return home_; }
  // The application data folder the program uses.
  [[nodiscard]] const fs::path& data() const { return data_; }
  [[nodiscard]] pid_t pid() const { return pid_; }
  [[nodiscard]] bool running() const { return pid_ > 0; }

  // Starts the executable with LOCALAPPDATA and HOME at the temporary home.
  [[nodiscard]] bool Start() { return Start({}, {}); }
  // The same with further environment entries ("NAME=value") and arguments.
  [[nodiscard]] bool Start(const std::vector<std::string>& extraEnv,
                           const std::vector<std::string>& args) {
    if (home_.empty() || pid_ > 0) {
      return false;
    }
    extraEnv_ = extraEnv;
    return Spawn(args, &pid_);
  }

  // Sets the executable Start and Launch run (default: MURVANE_BINARY).
  void SetBinary(const fs::path& binary) { binary_ = binary; }

  // A further, short-lived launch with the same folders and environment as
  // Start's: its exit status, -2 (and killed) when it still runs after limit.
  int Launch(const std::vector<std::string>& args, std::chrono::seconds limit = 20s) {
    pid_t pid = -1;
    if (home_.empty() || !Spawn(args, &pid)) {
      return -2;
    }
    return murvane::testing::WaitChildExitOrKill(pid, limit);
  }

  // What the launches wrote on their standard output and error streams.
  [[nodiscard]] std::string Output() const { return ReadFile(home_ / "stdio.txt").value_or(""); }

  // Waits for the process to end: its exit status, -1 after a signal, -2
  // when it is still running after limit.
  int WaitExit(std::chrono::seconds limit = 20s) {
    return murvane::testing::WaitChildExit(pid_, limit);
  }

  // SIGTERM and the exit status (see WaitExit).
  int Stop() { return murvane::testing::StopChild(pid_, 20s); }

  void Kill() { murvane::testing::KillChild(pid_); }

  [[nodiscard]] std::string Log() const { return ReadFile(data_ / "murvane.log").value_or(""); }

  // How often text occurs in the log.
  [[nodiscard]] size_t LogCount(const std::string& text) const {
    std::string log = Log();
    size_t n = 0;
    for (size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) {
      ++n;
    }
    return n;
  }

  // Waits until text occurs at least count times in the log.
  bool WaitForLogLine(const std::string& text, size_t count = 1,
                      std::chrono::seconds limit = 20s) const {
    return Eventually([&] { return LogCount(text) >= count; }, limit);
  }

  // Waits for the listening line of the start-th run in this folder (1 for
  // the first start).
  bool WaitListening(size_t start = 1) const { return WaitForLogLine(kListeningLine, start); }

  // The port of the latest listening line.
  [[nodiscard]] std::string Port() const {
    std::string log = Log();
    std::regex line("listening on port (\\d+)");
    std::string port;
    for (auto it = std::sregex_iterator(log.begin(), log.end(), line); it != std::sregex_iterator();
         ++it) {
      port = (*it)[1];
    }
    return port;
  }

  // config.json as written by the program (a null value when unreadable).
  [[nodiscard]] OrderedJson Config() const {
    auto text = ReadFile(data_ / "config.json");
    if (!text) {
      return nullptr;
    }
    auto parsed = ParseJson(*text);
    return parsed ? *parsed : OrderedJson(nullptr);
  }

 private:
  // Starts the executable with args; its standard streams append to
  // stdio.txt in the home.
  bool Spawn(const std::vector<std::string>& args, pid_t* pid) const {
    // Its temporary files stay in the home, so that what a killed program
    // had staged goes with the home instead of piling up in /tmp. GTK's
    // accessibility bridge stays off: without a session bus it has libdbus
    // fork a bus launcher, and under AddressSanitizer such a child of a
    // threaded process can spin forever on an allocator lock while the
    // program waits for it.
    std::vector<std::string> env = {"LOCALAPPDATA=" + home_.string(), "HOME=" + home_.string(),
                                    "TMPDIR=" + (home_ / "tmp").string(), "NO_AT_BRIDGE=1"};
    // A PATH among the extra entries replaces the default one.
    if (std::none_of(extraEnv_.begin(), extraEnv_.end(),
                     [](const std::string& e) { return e.rfind("PATH=", 0) == 0; })) {
      env.push_back("PATH=/usr/bin:/bin");
    }
    env.insert(env.end(), extraEnv_.begin(), extraEnv_.end());
    std::vector<std::string> argv = {binary_.empty() ? std::string(MURVANE_BINARY)
                                                     : binary_.string()};
    argv.insert(argv.end(), args.begin(), args.end());
    *pid = murvane::testing::SpawnChild(
        std::move(argv),
        {.env = std::move(env), .out = (home_ / "stdio.txt").string(), .errToOut = true});
    return *pid > 0;
  }

  fs::path home_;
  fs::path data_;
  fs::path binary_;
  std::vector<std::string> extraEnv_;
  pid_t pid_ = -1;
};

}  // namespace murvane::e2e
