// Ingest throughput: a large body streamed through the aggregator (SHA-256
// and 512 KiB writes into the staging area, then a rename into the receive
// folder) beside a plain `cat` of the same file to /dev/null, with the peak
// resident memory before and after, which must stay flat.
//
//   ninja -C build receiver_bench && build/receiver_bench [MiB] [folder]
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "clipboard/echo_guard.h"
#include "clipboard/win_clipboard.h"
#include "platform/clipboard_memory.h"
#include "receiver/aggregator.h"
#include "receiver/cache_manager.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using murvane::receiver::FdReader;

long PeakRssKiB() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

double Seconds(std::chrono::steady_clock::time_point since) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

bool MakeInput(const fs::path& path, int64_t mib) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) {
    return false;
  }
  std::vector<char> block(512 * 1024);
  for (size_t i = 0; i < block.size(); ++i) {
    block[i] = static_cast<char>((i * 131) ^ (i >> 9));
  }
  for (int64_t i = 0; i < mib * 2; ++i) {
    if (::write(fd, block.data(), block.size()) != static_cast<ssize_t>(block.size())) {
      ::close(fd);
      return false;
    }
  }
  return ::close(fd) == 0;
}

double CatSeconds(const fs::path& path) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  std::string file = path.string();
  char cat[] = "cat";
  char* argv[] = {cat, file.data(), nullptr};
  auto start = std::chrono::steady_clock::now();
  pid_t pid = 0;
  if (posix_spawnp(&pid, "cat", &actions, nullptr, argv, environ) != 0) {
    posix_spawn_file_actions_destroy(&actions);
    return -1;
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  posix_spawn_file_actions_destroy(&actions);
  return Seconds(start);
}

}  // namespace

int main(int argc, char** argv) {
  const int64_t mib = argc > 1 ? std::atoll(argv[1]) : 1024;
  fs::path base = argc > 2 ? fs::path(argv[2]) : fs::temp_directory_path();
  std::string tmpl = (base / "murvane-bench-XXXXXX").string();
  if (::mkdtemp(tmpl.data()) == nullptr) {
    std::perror("mkdtemp");
    return 1;
  }
  const fs::path dir = tmpl;
  const fs::path input = dir / "input.bin";
  if (!MakeInput(input, mib)) {
    std::perror("write input");
    return 1;
  }
  const long rss_before = PeakRssKiB();

  auto staging = murvane::receiver::NewStaging(dir / "staging");
  if (!staging) {
    std::fprintf(stderr, "staging: %s\n", staging.error().message().c_str());
    return 1;
  }
  murvane::clipboard::EchoGuard guard;
  murvane::config::Config cfg;
  cfg.ReceiveDir = (dir / "Received").string();
  auto agg = murvane::receiver::NewAggregator({
      .cache = staging->get(),
      .clip = std::make_shared<murvane::clipboard::WinClipboard>(
          std::make_shared<murvane::platform::MemoryClipboard>()),
      .echoGuard = &guard,
      .getConfig = [cfg] { return cfg; },
  });

  double cat_seconds = CatSeconds(input);
  murvane::protocol::TransferMeta meta;
  meta.batch_id = "bench";
  meta.batch_total = 1;
  meta.kind = "file";
  meta.filename = "bench.bin";
  meta.mode = "lan";
  int fd = ::open(input.c_str(), O_RDONLY | O_CLOEXEC);
  FdReader body(fd);
  auto start = std::chrono::steady_clock::now();
  auto taken = agg->Ingest(meta, body);
  double ingest_seconds = Seconds(start);
  ::close(fd);
  agg->Close();
  const long rss_after = PeakRssKiB();

  if (!taken) {
    std::fprintf(stderr, "ingest: %s\n", taken.status.error().message().c_str());
    return 1;
  }
  const double mb = static_cast<double>(taken.bytes) / (1024.0 * 1024.0);
  std::printf("body                 %.0f MiB\n", mb);
  std::printf("ingest (sha+stage)   %.2f s  %.1f MB/s\n", ingest_seconds, mb / ingest_seconds);
  std::printf("cat > /dev/null      %.2f s  %.1f MB/s\n", cat_seconds, mb / cat_seconds);
  std::printf("peak RSS             %ld KiB before, %ld KiB after (growth %ld KiB)\n", rss_before,
              rss_after, rss_after - rss_before);
  std::error_code ec;
  fs::remove_all(dir, ec);
  return 0;
}
