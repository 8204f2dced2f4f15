// Benchmark (built on demand: ninja phone_pull_bench; run by scripts/bench,
// never by CTest): a files pull from a desktop source over loopback TLS,
// 1000 files of 1 MiB by default, through the real pull engine (pinned live
// probe, reverse-check ticket, streaming multipart reader) into the pull's
// own staging in a receive folder (each file flushed). The source streams
// its answer as it writes it, so the process's peak RSS is the engine's and
// the staging's alone: it should stay flat however many bytes pass.
//
//   [TMPDIR=/dev/shm] phone_pull_bench [files] [KiB per file]
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "app/pull/pull_files.h"
#include "core/context.h"
#include "phoneclip/network.h"
#include "phoneclip/pull.h"
#include "phoneclip/scripted_source.h"
#include "sender/sender.h"

using namespace murvane;
namespace fs = std::filesystem;

namespace {

constexpr const char* kBoundary = "murvane-bench-5d2e";
constexpr size_t kChunk = 256 * 1024;

long peakMiB() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_maxrss / 1024;
}

std::string partHeader(int i, int64_t size) {
  return std::string("--") + kBoundary + "\r\nX-Murvane-Filename: file-" + std::to_string(i) +
         ".bin\r\nContent-Length: " + std::to_string(size) + "\r\n\r\n";
}

std::string closing() { return std::string("--") + kBoundary + "--\r\n"; }

// The desktop's answer, written as it goes: the head, then each part in
// chunks of one shared buffer.
void streamFiles(phoneclip::testing::SourceConn& c, int files, int64_t size) {
  int64_t length = static_cast<int64_t>(closing().size());
  for (int i = 0; i < files; ++i) {
    length += static_cast<int64_t>(partHeader(i, size).size()) + size + 2;
  }
  const std::string type = std::string("multipart/mixed; boundary=") + kBoundary;
  if (!c.Write("HTTP/1.1 200 OK\r\nX-Murvane-From-Id: D\r\nX-Murvane-To-Id: win-self\r\n"
               "X-Murvane-Kind: files\r\nX-Murvane-Mime: " +
               type + "\r\nContent-Type: " + type +
               "\r\nX-Murvane-File-Count: " + std::to_string(files) +
               "\r\nContent-Length: " + std::to_string(length) + "\r\n\r\n")) {
    return;
  }
  std::string chunk(kChunk, '\0');
  for (size_t i = 0; i < chunk.size(); ++i) {
    chunk[i] = static_cast<char>('a' + i % 26);
  }
  for (int i = 0; i < files; ++i) {
    if (!c.Write(partHeader(i, size))) {
      return;
    }
    for (int64_t left = size; left > 0;) {
      const size_t n = static_cast<size_t>(std::min<int64_t>(left, kChunk));
      if (!c.Write(std::string_view(chunk.data(), n))) {
        return;
      }
      left -= static_cast<int64_t>(n);
    }
    if (!c.Write("\r\n")) {
      return;
    }
  }
  (void)c.Write(closing());
}

}  // namespace

int main(int argc, char** argv) {
  const int files = argc > 1 ? std::atoi(argv[1]) : 1000;
  const int64_t size = (argc > 2 ? std::atoll(argv[2]) : 1024) * 1024;
  if (files < 1 || files > 10000 || size < 1) {
    std::fprintf(stderr, "usage: phone_pull_bench [files 1..10000] [KiB per file]\n");
    return 2;
  }
  // TMPDIR picks the disk the files go to (each file is flushed there).
  const char* tmp = std::getenv("TMPDIR");
  std::string pattern =
      std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/murvane-pull-bench-XXXXXX";
  if (::mkdtemp(pattern.data()) == nullptr) {
    return 1;
  }
  const fs::path root = pattern;

  phoneclip::testing::ScriptedSource desktop(true);
  desktop.AnswerPing("D", R"(,"clipboard_pull_supported":true)");
  desktop.Handle("/api/v1/lan/clipboard",
                 [&](const phoneclip::testing::SeenRequest&, phoneclip::testing::SourceConn& c) {
                   streamFiles(c, files, size);
                 });

  config::Config cfg;
  cfg.DeviceID = "win-self";
  cfg.Token = "bench-token-0123456789abcdef";
  cfg.WindowsPeers["D"].Version = 1;
  cfg.WindowsPeers["D"].Added = true;
  config::Route route;
  route.Mask = 1;
  route.Address = desktop.Addr();
  route.Fingerprint = desktop.Fingerprint();
  cfg.Routes["D"] = route;
  protocol::DeviceInfo source;
  source.device_id = "D";
  source.platform = "windows";
  source.LANOnly = true;
  source.lan_addrs = std::vector<std::string>{desktop.Addr()};
  source.lan_cert_fp = desktop.Fingerprint();

  auto sender = sender::New([cfg] { return cfg; }, nullptr, {});
  phoneclip::Puller puller(phoneclip::NetworkOf(sender));
  // The cache is a run's folder in a staging folder, as the program's is;
  // the receive folder must lie outside that staging folder.
  app::pullFiles staged(root.string(), (root / "staging" / "run").string(), cfg);
  phoneclip::LiveOptions options;
  options.Stage = [&staged](const std::string& name, int64_t n, phoneclip::Reader& r) {
    return staged.stage(name, n, r);
  };

  const long before = peakMiB();
  const auto start = std::chrono::steady_clock::now();
  auto pulled = puller.PullLive(
      Context::Background(), [cfg] { return cfg; }, cfg, source, options);
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const double mib = static_cast<double>(size) * files / (1024.0 * 1024.0);
  const bool ok = pulled.has_value() && staged.parts().size() == static_cast<size_t>(files);
  std::printf("%-52s %s %8.1f MiB/s  %6.2f s  peak RSS %ld MiB (before the pull %ld MiB)\n",
              (std::to_string(files) + " files, " + std::to_string(static_cast<int64_t>(mib)) +
               " MiB files pull over loopback TLS")
                  .c_str(),
              ok ? "ok " : "err", mib / seconds, seconds, peakMiB(), before);
  if (!pulled) {
    std::fprintf(stderr, "pull: %s\n", pulled.error().message().c_str());
  }
  staged.cleanup();
  std::error_code ec;
  fs::remove_all(root, ec);
  return ok ? 0 : 1;
}
