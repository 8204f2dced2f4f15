// A small process on both ends of an instance socket, for tests that need
// two real executables (one of them a copy in another folder):
//   murvane_forward_tool serve RUNTIME_DIR OUT_FILE [HOLD_FILE]
//       serves the instance socket of RUNTIME_DIR until SIGTERM; appends each
//       list it takes to OUT_FILE as one JSON line. With HOLD_FILE the
//       handler waits (up to 30 s) until that file exists before recording.
//   murvane_forward_tool send RUNTIME_DIR ITEM...
//       forwards the items; exit status 0 when handed over, 1 when not;
//       a message box is printed on standard error.
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "app/startup/launch_forwarding.h"
#include "core/json.h"

using namespace murvane;
namespace fs = std::filesystem;

namespace {

int Serve(const fs::path& runtimeDir, const fs::path& out, const fs::path& hold) {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::thread watcher([&set, stop = cancel] {
    int sig = 0;
    sigwait(&set, &sig);
    stop();
  });
  watcher.detach();
  app::serveOptions o;
  o.lockHeld = [] { return true; };
  o.handler = [&](const std::string&, const std::vector<std::string>& list) {
    if (!hold.empty()) {
      auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
      while (!fs::exists(hold) && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
    }
    OrderedJson arr = OrderedJson::array();
    for (const auto& s : list) arr.push_back(s);
    std::ofstream(out, std::ios::app) << WriteJson(arr) << "\n";
  };
  std::ofstream(out, std::ios::app).flush();
  auto st = app::serveExplorer(ctx, platform::pipeEndpoint(runtimeDir), o);
  return st ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() >= 3 && args[0] == "serve") {
    return Serve(args[1], args[2], args.size() > 3 ? fs::path(args[3]) : fs::path());
  }
  if (args.size() >= 3 && args[0] == "send") {
    std::vector<std::string> items(args.begin() + 2, args.end());
    bool ok =
        app::forwardToPipe(platform::pipeEndpoint(args[1]), items,
                           [](const std::string& t, const std::string& x, bool) {
                             std::fprintf(stderr, "message box: %s: %s\n", t.c_str(), x.c_str());
                           });
    return ok ? 0 : 1;
  }
  std::fprintf(stderr, "usage: murvane_forward_tool serve DIR OUT [HOLD] | send DIR ITEM...\n");
  return 2;
}
