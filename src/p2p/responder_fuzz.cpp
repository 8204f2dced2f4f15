// libFuzzer entry for the responder's frame handler under any sequence of
// frames an initiator could send (authenticated, so only their fields are
// hostile): starts, chunks at any sequence number, ends with any length and
// digest, closes. The handler must keep its bounds (at most 256 chunks held
// out of order, all within the window ahead of the next expected one, text
// within 16 MiB, receipts always three at a time), end every step with a
// value or an error, and leave no file behind once the session is over.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "core/executor.h"
#include "p2p/frame_session.h"
#include "p2p/responder_internal.h"
#include "transfer/task.h"

namespace p2p = murvane::p2p;
namespace receiver = murvane::receiver;

namespace {

constexpr std::string_view kSession = "p2p_0011223344556677";
constexpr std::string_view kToken = "fuzz-token";

// A receive store that takes everything into a scratch folder.
class Store final : public receiver::TransferIngestor,
                    public receiver::CachedFileIngestor,
                    public receiver::VerifiedFileIngestor,
                    public receiver::ReceiveTracker {
 public:
  explicit Store(std::filesystem::path dir) : dir_(std::move(dir)) {}
  receiver::IngestResult Ingest(murvane::protocol::TransferMeta, receiver::Reader& body) override {
    uint8_t buf[4096];
    int64_t n = 0;
    for (;;) {
      auto got = body.Read(buf);
      if (!got || *got == 0) break;
      n += static_cast<int64_t>(*got);
    }
    return {n, murvane::Ok()};
  }
  murvane::Result<receiver::File> CreateCacheFile(std::string_view, std::string_view) override {
    std::string path = (dir_ / ("incoming-" + std::to_string(next_++) + ".part")).string();
    int fd = ::open(path.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0600);
    if (fd < 0) return murvane::Fail("create");
    return receiver::File(fd, path);
  }
  murvane::Status IngestCachedFile(murvane::protocol::TransferMeta, const std::string& path,
                                   int64_t) override {
    std::filesystem::remove(path);
    return murvane::Ok();
  }
  murvane::Status IngestVerifiedFile(murvane::protocol::TransferMeta, const std::string& path,
                                     int64_t, const murvane::Sha256Digest&,
                                     receiver::CheckFunc check) override {
    if (auto st = check(); !st) return st;
    std::filesystem::remove(path);
    return murvane::Ok();
  }
  receiver::EndFunc BeginReceive(const murvane::protocol::TransferMeta&) override {
    return [] {};
  }

 private:
  std::filesystem::path dir_;
  uint64_t next_ = 0;
};

struct Fixed {
  std::filesystem::path dir;
  p2p::SessionKey key = p2p::DeriveSessionKey(kToken, kSession);
  p2p::SessionAEAD sealer = std::move(*p2p::NewSessionAEAD(key));
  p2p::SessionAEAD opener = std::move(*p2p::NewSessionAEAD(key));
  p2p::SessionAEAD reader = std::move(*p2p::NewSessionAEAD(key));
  murvane::Executor executor{2};
  murvane::transfer::Registry registry{murvane::SystemClock(), executor};
  std::shared_ptr<Store> store;

  Fixed() {
    char tmpl[] = "/tmp/murvane-responder-fuzz-XXXXXX";
    dir = ::mkdtemp(tmpl);
    store = std::make_shared<Store>(dir);
  }
  // The run ends through exit, which destroys this: its folder goes too.
  ~Fixed() {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
};

Fixed& F() {
  static Fixed f;
  return f;
}

void Check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace murvane;
  Fixed& f = F();
  config::Config cfg;
  cfg.Token = std::string(kToken);
  cfg.DeviceID = "me";
  cfg.ServerURL = "https://relay.example";
  p2p::OfferOptions o;
  o.GroupGeneration = cfg.GroupGeneration;
  o.GetConfig = [cfg] { return cfg; };
  o.SessionID = std::string(kSession);
  o.Token = std::string(kToken);
  o.FromDeviceID = "phone";
  o.Ingestor = f.store;

  int receipts = 0;
  p2p::internal::responderLink link;
  link.aead = &f.opener;
  link.send = [&](std::span<const uint8_t> d, const p2p::udpEndpoint&) {
    auto frame = p2p::OpenFrame(f.reader, d);
    Check(frame.has_value() && frame->Role == p2p::RoleResponder);
    if (frame->Type == p2p::FILE_END_ACK) {
      Check(frame->Payload.size() == 1);
      ++receipts;
    }
    return true;
  };
  p2p::sessionTrace trace;
  auto store = *p2p::internal::responderStore::Of(f.store.get());
  {
    p2p::internal::frameHandler handler(Context::Background(), o, link, trace, store, f.registry,
                                        std::nullopt);
    p2p::FrameNonceCounter counter;
    // Each frame: type selector, index, sequence, payload length, payload.
    size_t at = 0;
    while (at + 8 <= size) {
      static constexpr uint8_t kTypes[] = {p2p::FILE_START, p2p::DATA, p2p::FILE_END, p2p::CLOSE,
                                           p2p::SACK};
      uint8_t type = kTypes[data[at] % 5];
      uint16_t idx = static_cast<uint16_t>(data[at + 1] % 4);
      uint32_t seq = (uint32_t{data[at + 2]} << 24) | (uint32_t{data[at + 3]} << 16) |
                     (uint32_t{data[at + 4]} << 8) | uint32_t{data[at + 5]};
      size_t len = std::min<size_t>(size_t{data[at + 6]} | (size_t(data[at + 7] & 0x07) << 8),
                                    size - at - 8);
      std::span<const uint8_t> payload(data + at + 8, len);
      at += 8 + len;
      std::string start;
      if (type == p2p::FILE_START && len > 0 && payload[0] == 0xff) {
        // A well-formed start, so that items really open.
        p2p::FileStartMeta m;
        m.BatchID = "b_fuzz";
        m.BatchIndex = idx;
        m.BatchTotal = 4;
        m.FromDeviceID = "phone";
        m.ToDeviceID = "me";
        m.Kind = len > 1 && payload[1] % 2 == 0 ? "text" : "file";
        m.Filename = "f.bin";
        start = p2p::EncodeFileStart(m, std::nullopt, false);
        payload = AsBytes(start);
      }
      auto sealed = p2p::SealFrame(f.sealer, type, p2p::RoleInitiator, idx, seq, counter, payload);
      Check(sealed.has_value());
      auto frame = p2p::OpenFrame(f.opener, *sealed);
      Check(frame.has_value());
      auto r = handler.handleFrame(*frame);
      Check(receipts % 3 == 0);
      if (!r || *r) break;
      if (auto* cur = handler.current()) {
        Check(cur->outOfOrder.size() <= p2p::internal::kReorderWindow);
        for (const auto& [s, chunk] : cur->outOfOrder) {
          Check(s > cur->expectedSeq && s - cur->expectedSeq <= p2p::internal::kReorderWindow);
        }
        Check(cur->textBuf.size() <= 16777216);
      }
    }
  }
  // The session's end aborted whatever was open: nothing is left behind.
  Check(std::filesystem::is_empty(f.dir));
  return 0;
}
