// Benchmark (built on demand: ninja tracked_send_bench), never run by CTest:
//
//   tracked_send_bench [MiB]   one item of MiB (default 1024) sent to the real
//                              murvane on 127.0.0.1 twice from this process:
//                              as a plain LAN push (SendSelectedFiles), then
//                              as a tracked item (SendTrackedLAN, which hashes
//                              the file again before it sends it); one run
//                              each. Prints the MB/s of both, the time of one
//                              SHA-256 pass over the file, the ratio, and the
//                              sender's peak RSS during each send (it must
//                              stay flat, whatever the size).
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "clipboard/file_approval.h"
#include "core/crypto.h"
#include "core/encoding.h"
#include "core/executor.h"
#include "murvane_process.h"
#include "sender/files.h"
#include "sender/readers.h"
#include "sender/sender.h"
#include "standin/standin.h"
#include "support/bench_util.h"

using namespace murvane;
using namespace murvane::e2e;

namespace {

using murvane::bench::PeakRssKiB;
using murvane::bench::ResetPeakRss;
using murvane::bench::WriteRandomFile;

std::string HashFile(const std::string& path) {
  auto f = sender::openSelectedFile(path, std::nullopt);
  if (!f) {
    return "";
  }
  sender::bufferedFileCloser r(std::move(*f));
  Sha256Hasher h;
  std::vector<uint8_t> buf(4 << 20);
  for (;;) {
    auto n = r.Read(buf);
    if (!n || *n == 0) {
      break;
    }
    h.Update(std::span<const uint8_t>(buf.data(), *n));
  }
  auto d = h.Finish();
  return HexEncode(std::span<const uint8_t>(d.data(), d.size()));
}

double Seconds(std::chrono::steady_clock::duration d) {
  return std::chrono::duration<double>(d).count();
}

}  // namespace

int main(int argc, char** argv) {
  const int64_t mib = argc > 1 ? std::atoll(argv[1]) : 1024;
  const int64_t size = mib * 1024 * 1024;
  MurvaneProcess m;
  if (!m.Start() || !m.WaitListening()) {
    std::fprintf(stderr, "murvane did not start\n%s\n", m.Log().c_str());
    return 1;
  }
  OrderedJson peerCfg = m.Config();
  auto identity =
      standin::LoadIdentity((m.data() / "cert.pem").string(), (m.data() / "key.pem").string());
  if (!peerCfg.is_object() || !identity) {
    std::fprintf(stderr, "murvane's identity is unreadable\n");
    return 1;
  }
  protocol::DeviceInfo peer;
  peer.device_id = peerCfg["device_id"].get<std::string>();
  peer.name = "murvane";
  peer.lan_cert_fp = identity->fingerprint;
  peer.lan_addrs = std::vector<std::string>{"127.0.0.1:" + m.Port()};
  config::Config cfg;
  cfg.DeviceID = "android-bench0sender";
  cfg.Token = peerCfg["token"].get<std::string>();
  Executor executor(2);
  transfer::Registry registry(SystemClock(), executor);
  auto s = sender::New([cfg] { return cfg; }, nullptr, {.Registry = &registry});

  const fs::path plainPath = m.home() / "plain.bin";
  const fs::path trackedPath = m.home() / "tracked.bin";
  WriteRandomFile(plainPath, size);
  WriteRandomFile(trackedPath, size);

  // The plain push.
  auto picked = clipboard::ApproveFiles({plainPath.string()});
  if (!picked) {
    return 1;
  }
  ResetPeakRss();
  auto t0 = std::chrono::steady_clock::now();
  auto plain = s->SendSelectedFiles(Context::Background(), peer, {plainPath.string()}, "share",
                                    {(*picked)[0]});
  const double plainSeconds = Seconds(std::chrono::steady_clock::now() - t0);
  const long plainRss = PeakRssKiB();
  if (plain.err) {
    std::fprintf(stderr, "plain push: %s\n", plain.err->message().c_str());
    return 1;
  }

  // One hash pass, as the caller and the tracked send each make.
  t0 = std::chrono::steady_clock::now();
  const std::string digest = HashFile(trackedPath.string());
  const double hashSeconds = Seconds(std::chrono::steady_clock::now() - t0);

  sender::TrackedFile f;
  f.Path = trackedPath.string();
  auto info = sender::relaySourceInfo(f.Path);
  if (!info) {
    return 1;
  }
  f.Info = *info;
  f.Digest = digest;
  ResetPeakRss();
  t0 = std::chrono::steady_clock::now();
  auto tracked =
      s->SendTrackedLAN(Context::Background(), peer, "b_" + RandomHex(16).value_or(""), 1, {f},
                        [](int64_t, const std::string&) { return Status(Ok()); });
  const double trackedSeconds = Seconds(std::chrono::steady_clock::now() - t0);
  const long trackedRss = PeakRssKiB();
  if (tracked.err) {
    std::fprintf(stderr, "tracked send: %s\n", tracked.err->message().c_str());
    return 1;
  }

  const double mb = static_cast<double>(size) / 1e6;
  std::printf("item            %lld MiB\n", static_cast<long long>(mib));
  std::printf("plain push      %.1f MB/s (%.2f s), peak RSS %ld KiB\n", mb / plainSeconds,
              plainSeconds, plainRss);
  std::printf("tracked send    %.1f MB/s (%.2f s, hash included), peak RSS %ld KiB\n",
              mb / trackedSeconds, trackedSeconds, trackedRss);
  std::printf("one hash pass   %.2f s (%.1f MB/s)\n", hashSeconds, mb / hashSeconds);
  std::printf("tracked / plain %.2f\n", plainSeconds / trackedSeconds);
  return 0;
}
