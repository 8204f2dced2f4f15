// Tracked LAN batches between two real murvane programs on 127.0.0.1: A is
// started with "--send" and B as its default target, paired by
// configuration (the same token, B's address and pinned certificate). Where
// the user's actions on an interrupted batch are driven, A's data folder is
// opened in this process with real shelves, as the desktop window would.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/inotify.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <random>
#include <regex>
#include <set>

#include "app/records/delivery_cards.h"
#include "app/records/delivery_shelf.h"
#include "app/records/draft_shelf.h"
#include "app/records/history_journal.h"
#include "app/send/send_flow.h"
#include "config/store.h"
#include "core/executor.h"
#include "core/files.h"
#include "core/test_pattern.h"
#include "fault_proxy/fault_proxy.h"
#include "murvane_process.h"
#include "platform/sealer.h"
#include "standin/standin.h"
#include "support/cert_fingerprint.h"
#include "support/ports.h"
#include "support/record_events.h"
#include "transfer/task.h"

namespace murvane {
namespace {

using namespace std::chrono_literals;
using e2e::MurvaneProcess;
namespace fs = std::filesystem;

constexpr const char* kToken = "Tok3nSharedByBothPCsOfThisTest02";
constexpr const char* kBalloon = "balloon: Murvane 纯局域网已就绪";
constexpr const char* kHandedToUser = "balloon: 自动重连已停止，请手动处理";

// A TCP port nobody listens on (on any interface), below the ephemeral
// range.
int FreePort() { return ::murvane::testing::FreeLowPort(INADDR_ANY); }

using ::murvane::testing::Pattern;

std::vector<std::string> RecordFiles(const fs::path& outbox) {
  std::vector<std::string> out;
  std::error_code ec;
  for (fs::directory_iterator it(outbox, ec); !ec && it != fs::directory_iterator();
       it.increment(ec)) {
    if (it->path().extension() == ".lan") {
      out.push_back(it->path().filename().string());
    }
  }
  return out;
}

size_t CountFiles(const fs::path& dir) {
  size_t n = 0;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec); !ec && it != fs::directory_iterator();
       it.increment(ec)) {
    ++n;
  }
  return n;
}

// The receipts in B's folder that prove a delivery.
size_t DeliveredReceipts(const MurvaneProcess& b) {
  size_t n = 0;
  std::error_code ec;
  const std::regex proof("^delivered(-gap)?:[0-9a-f]{64}$");
  for (fs::directory_iterator it(b.data() / "lan-receipts", ec);
       !ec && it != fs::directory_iterator(); it.increment(ec)) {
    n += std::regex_match(ReadFile(it->path()).value_or(""), proof) ? 1 : 0;
  }
  return n;
}

// B running with the shared token; A's configuration pairs it with B at
// address (B itself, or a proxy in front of it).
class TwoPrograms : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(b_.data());
    ASSERT_TRUE(WriteFileAtomic(
        b_.data() / "config.json",
        "{\"lan_port\": " + std::to_string(FreePort()) + ", \"token\": \"" + kToken + "\"}\n",
        0600));
    ASSERT_TRUE(b_.Start({}, {"--tray"}));
    ASSERT_TRUE(b_.WaitListening()) << b_.Log();
    bID_ = b_.Config()["device_id"].get<std::string>();
    fingerprint_ = murvane::testing::CertPemFingerprint(b_.data() / "cert.pem");
    ASSERT_EQ(fingerprint_.size(), 64u);
    out_ = a_.home() / "outgoing";
    fs::create_directories(out_);
    // Made here so that the record's arrival can be watched from A's start.
    fs::create_directories(Outbox());
    ::chmod(a_.data().c_str(), 0700);
    ::chmod(Outbox().c_str(), 0700);
  }

  void PairA(const std::string& address) {
    std::string cfg = "{\"lan_port\": " + std::to_string(FreePort()) + ", \"token\": \"" + kToken +
                      "\", \"default_target_id\": \"" + bID_ + "\", \"routes\": {\"" + bID_ +
                      "\": {\"mask\": 1, \"address\": \"" + address + "\", \"fingerprint\": \"" +
                      fingerprint_ + "\", \"name\": \"PC B\"}}}\n";
    ASSERT_TRUE(WriteFileAtomic(a_.data() / "config.json", cfg, 0600));
  }

  fs::path Outbox() const { return a_.data() / app::kDeliveryFolder; }
  fs::path Received(const std::string& name) const { return b_.data() / "Received" / name; }

  // Writes the files to send: name, size and a seed for their bytes.
  std::vector<std::string> Files(const std::vector<std::pair<std::string, size_t>>& specs) {
    std::vector<std::string> paths;
    for (size_t i = 0; i < specs.size(); ++i) {
      const auto& spec = specs[i];
      contents_[spec.first] = Pattern(spec.second, static_cast<unsigned>(i + 7));
      EXPECT_TRUE(WriteFileAtomic(out_ / spec.first, contents_[spec.first], 0600));
      paths.push_back((out_ / spec.first).string());
    }
    return paths;
  }
  bool Landed(const std::string& name) const {
    std::error_code ec;
    return fs::file_size(Received(name), ec) == contents_.at(name).size() && !ec;
  }
  std::string Logs() const { return "A:\n" + a_.Log() + "\nB:\n" + b_.Log(); }

  MurvaneProcess b_;
  MurvaneProcess a_;
  std::string bID_, fingerprint_;
  fs::path out_;
  std::map<std::string, std::string> contents_;
};

TEST_F(TwoPrograms, ASendLaunchOfThreeFilesIsOneConfirmedBatch) {
  PairA("127.0.0.1:" + b_.Port());
  auto paths = Files({{"small.bin", 1000}, {"large.bin", 3u << 20}, {"middle.bin", 300000}});
  int fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  ASSERT_GE(fd, 0);
  ASSERT_GE(::inotify_add_watch(fd, Outbox().c_str(), IN_MOVED_TO | IN_DELETE), 0);

  std::vector<std::string> args = {"--send"};
  args.insert(args.end(), paths.begin(), paths.end());
  ASSERT_TRUE(a_.Start({}, args));
  EXPECT_TRUE(e2e::Eventually(
      [&] {
        return Landed("small.bin") && Landed("large.bin") && Landed("middle.bin") &&
               RecordFiles(Outbox()).empty() && DeliveredReceipts(b_) == 3;
      },
      60s))
      << Logs();
  EXPECT_EQ(a_.Stop(), 0);

  for (const auto& [name, data] : contents_) {
    EXPECT_TRUE(ReadFile(Received(name)).value_or("") == data) << name;
  }
  EXPECT_EQ(CountFiles(b_.data() / "Received"), 3u);

  // The sealed record was moved into place and, once all was confirmed,
  // removed again.
  const std::vector<std::string> events = ::murvane::testing::RecordEvents(fd);
  ::close(fd);
  ASSERT_GE(events.size(), 2u) << Logs();
  ASSERT_TRUE(std::regex_match(events.front(), std::regex("in b_[0-9a-f]{32}\\.lan")))
      << events.front();
  const std::string record = events.front().substr(3);
  EXPECT_EQ(events.back(), "out " + record);
  const std::string batch = record.substr(0, record.size() - 4);

  // A's history: the three items, all under the record's batch.
  platform::KeyFileSealer sealer(a_.data());
  Executor executor(1);
  transfer::Registry registry(SystemClock(), executor);
  auto history = app::openHistoryReadOnly(a_.data(), 7, {sealer, registry});
  ASSERT_TRUE(history);
  std::map<std::string, std::vector<std::string>> byBatch;
  for (const auto& e : history->snapshot().entries) byBatch[e.Batch].push_back(e.Name);
  ASSERT_EQ(byBatch.size(), 1u) << byBatch.begin()->first;
  EXPECT_EQ(byBatch.begin()->first, batch);
  auto names = byBatch.begin()->second;
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"large.bin", "middle.bin", "small.bin"}));
  EXPECT_EQ(b_.Stop(), 0);
}

TEST_F(TwoPrograms, ASenderKilledDuringAnItemResumesOnlyWhatIsMissing) {
  auto proxy = faultproxy::Proxy::Start({.upstreamPort = std::stoi(b_.Port())});
  ASSERT_TRUE(proxy) << proxy.error().message();
  PairA((*proxy)->Address());
  constexpr size_t kFirst = 200000;
  constexpr size_t kSecond = 48u << 20;
  constexpr size_t kThird = 300000;
  auto paths = Files({{"first.bin", kFirst}, {"second.bin", kSecond}, {"third.bin", kThird}});

  // The proxy holds still once 36 of the second file's 48 MiB are on their
  // way. Its 4 MiB chunks go out at most six at a time, so B has whole
  // chunks of it, and A is in the middle of the item when killed.
  constexpr uint64_t kStallAt = kFirst + (36u << 20);
  (*proxy)->StallAfter(kStallAt);
  std::vector<std::string> args = {"--send"};
  args.insert(args.end(), paths.begin(), paths.end());
  ASSERT_TRUE(a_.Start({}, args));
  ASSERT_TRUE((*proxy)->WaitForBytesUp(kStallAt, 60s)) << Logs();
  ASSERT_TRUE(e2e::Eventually([&] { return Landed("first.bin"); })) << Logs();
  a_.Kill();
  EXPECT_FALSE(fs::exists(Received("second.bin")));
  // The held connections end, and the way to B is open again.
  (*proxy)->Reset();
  (*proxy)->Pass();

  auto records = RecordFiles(Outbox());
  ASSERT_EQ(records.size(), 1u) << Logs();
  const std::string id = records[0].substr(0, records[0].size() - 4);

  // A started again sends nothing by itself, and keeps the record: not
  // while it starts, nor by the time its background work is up (the
  // greeting comes after it).
  const uint64_t upBefore = (*proxy)->BytesUp();
  const size_t greeted = a_.LogCount(kBalloon);
  ASSERT_TRUE(a_.Start({}, {"--tray"}));
  ASSERT_TRUE(a_.WaitListening(2)) << a_.Log();
  ASSERT_TRUE(a_.WaitForLogLine(kBalloon, greeted + 1)) << a_.Log();
  EXPECT_EQ(a_.Stop(), 0);
  EXPECT_EQ(RecordFiles(Outbox()), records);
  EXPECT_LT((*proxy)->BytesUp() - upBefore, 1u << 20) << "no item sent again by itself";
  EXPECT_FALSE(fs::exists(Received("second.bin")));

  // From here on A reaches B through a pass-through that logs every
  // request, wearing B's own certificate.
  auto identity =
      standin::LoadIdentity((b_.data() / "cert.pem").string(), (b_.data() / "key.pem").string());
  ASSERT_TRUE(identity);
  auto front = standin::Server::Start({.identity = *identity});
  ASSERT_TRUE(front);
  (*front)->Forward("/", {.port = std::stoi(b_.Port()), .fingerprint = fingerprint_});
  const std::string via = "127.0.0.1:" + std::to_string((*front)->Port());

  // A's folder, opened as the desktop window's actions see it.
  auto opened = config::OpenStore(a_.data() / "config.json", "");
  ASSERT_TRUE(opened) << opened.error().message();
  config::Store& store = *opened->store;
  ASSERT_TRUE(store.Update([&](config::Config& c) { c.Routes[bID_].Address = via; }));
  platform::KeyFileSealer sealer(a_.data());
  auto drafts = app::openDraftShelf(a_.data() / app::kDraftsFolder, store.Network(), sealer);
  auto shelf = app::openDeliveryShelf(Outbox(), drafts.get(), store.Network(), sealer);
  Executor executor(2);
  transfer::Registry registry(SystemClock(), executor);
  auto [root, cancel] = WithCancel(Context::Background());
  app::windowsSends flow;
  flow.store = &store;
  flow.ledger = shelf.get();
  flow.drafts = drafts.get();
  flow.senderOptions.Registry = &registry;
  // What A's LAN discovery would find: B, behind the proxy, with its own
  // certificate.
  flow.local = [&] {
    protocol::DeviceInfo d;
    d.device_id = bID_;
    d.lan_cert_fp = fingerprint_;
    d.lan_addrs = std::vector<std::string>{via};
    d.LANOnly = true;
    return std::vector<protocol::DeviceInfo>{d};
  };
  auto states = [&] {
    std::vector<std::string> out;
    if (auto d = shelf->get(id)) {
      for (const auto& item : d->Items) out.push_back(item.State);
    }
    return out;
  };
  auto act = [&](const std::string& action) {
    auto st = flow.deliveryAction(root, id, action);
    EXPECT_TRUE(st) << action << ": " << (st ? "" : st.error().message());
    std::string feedback;
    EXPECT_TRUE(e2e::Eventually(
        [&] {
          auto d = shelf->get(id);
          if (!d || shelf->busy()) {
            return false;
          }
          feedback = d->Feedback;
          return !feedback.empty();
        },
        60s))
        << action;
    return feedback;
  };
  EXPECT_EQ(states(), (std::vector<std::string>{"delivered", "pending", "unsent"}));

  EXPECT_EQ(act("checkLAN"), "已找到局域网断点，点「继续传输」只补缺块和未发项");
  auto cards = flow.deliveries();
  ASSERT_EQ(cards.size(), 1u);
  auto offered = app::cardActions(cards[0]);
  EXPECT_NE(std::find(offered.begin(), offered.end(), "resumeLAN"), offered.end());
  EXPECT_FALSE(fs::exists(Received("second.bin"))) << "a check never sends";

  auto checked = shelf->get(id);
  ASSERT_TRUE(checked && checked->Items[1].Partial);
  const int64_t held = *checked->Items[1].Partial;
  EXPECT_GT(held, 0);
  const size_t logged = (*front)->Log().size();
  EXPECT_EQ(act("resumeLAN"), "本批已全部确认送达");
  EXPECT_EQ(states(), (std::vector<std::string>{"delivered", "delivered", "delivered"}));
  // Only the chunks B did not have went out, each once, and the third file
  // after them; nothing was pushed whole but the third file.
  auto requests = (*front)->Log();
  std::set<std::string> chunks;
  uint64_t chunkBytes = 0;
  std::vector<uint64_t> pushes;
  for (size_t i = logged; i < requests.size(); ++i) {
    const auto& r = requests[i];
    if (r.method == "PUT") {
      EXPECT_TRUE(chunks.insert(r.path).second) << r.path << " sent twice";
      chunkBytes += r.bodyBytes;
    } else if (r.path == "/api/v1/lan/push") {
      pushes.push_back(r.bodyBytes);
    }
  }
  EXPECT_EQ(chunkBytes, kSecond - static_cast<uint64_t>(held));
  EXPECT_EQ(pushes, (std::vector<uint64_t>{kThird}));
  for (const auto& [name, data] : contents_) {
    ASSERT_TRUE(e2e::Eventually([&] { return Landed(name); })) << name;
    EXPECT_TRUE(ReadFile(Received(name)).value_or("") == data) << name;
  }
  EXPECT_EQ(CountFiles(b_.data() / "Received"), 3u) << "every file once";
  EXPECT_EQ(RecordFiles(Outbox()), records) << "kept until the user removes it";
  ASSERT_TRUE(flow.deliveryAction(root, id, "removeLAN"));
  EXPECT_TRUE(RecordFiles(Outbox()).empty());
  cancel();
  flow.waitRequests();
  EXPECT_EQ(b_.Stop(), 0);
}

TEST_F(TwoPrograms, AReceiverKilledDuringAnItemLeavesItPending) {
  auto proxy = faultproxy::Proxy::Start({.upstreamPort = std::stoi(b_.Port())});
  ASSERT_TRUE(proxy) << proxy.error().message();
  PairA((*proxy)->Address());
  constexpr size_t kFirst = 200000;
  constexpr size_t kSecond = 24u << 20;
  auto paths = Files({{"first.bin", kFirst}, {"second.bin", kSecond}, {"third.bin", 300000}});
  constexpr uint64_t kStallAt = kFirst + (8u << 20);
  (*proxy)->StallAfter(kStallAt);
  std::vector<std::string> args = {"--send"};
  args.insert(args.end(), paths.begin(), paths.end());
  ASSERT_TRUE(a_.Start({}, args));
  ASSERT_TRUE((*proxy)->WaitForBytesUp(kStallAt, 60s)) << Logs();
  ASSERT_TRUE(e2e::Eventually([&] { return Landed("first.bin"); })) << Logs();
  b_.Kill();
  (*proxy)->Reset();
  (*proxy)->Pass();
  // A waits for B to come back for the item, then gives the batch to the
  // user.
  ASSERT_TRUE(a_.WaitForLogLine(kHandedToUser, 1, 240s)) << Logs();
  EXPECT_EQ(a_.Stop(), 0);
  EXPECT_EQ(CountFiles(b_.data() / "Received"), 1u) << "only the first file arrived";

  auto records = RecordFiles(Outbox());
  ASSERT_EQ(records.size(), 1u) << Logs();
  const std::string id = records[0].substr(0, records[0].size() - 4);
  auto states = [&] {
    auto opened = config::OpenStore(a_.data() / "config.json", "");
    EXPECT_TRUE(opened);
    platform::KeyFileSealer sealer(a_.data());
    auto drafts =
        app::openDraftShelf(a_.data() / app::kDraftsFolder, opened->store->Network(), sealer);
    auto shelf = app::openDeliveryShelf(Outbox(), drafts.get(), opened->store->Network(), sealer);
    std::vector<std::string> out;
    if (auto d = shelf->get(id)) {
      for (const auto& item : d->Items) out.push_back(item.State);
    }
    return out;
  };
  EXPECT_EQ(states(), (std::vector<std::string>{"delivered", "pending", "unsent"}));

  // Both started again: the batch is the user's, nothing goes out by itself.
  const uint64_t upBefore = (*proxy)->BytesUp();
  ASSERT_TRUE(b_.Start({}, {"--tray"}));
  ASSERT_TRUE(b_.WaitListening(2)) << b_.Log();
  const size_t greeted = a_.LogCount(kBalloon);
  ASSERT_TRUE(a_.Start({}, {"--tray"}));
  ASSERT_TRUE(a_.WaitForLogLine(kBalloon, greeted + 1)) << a_.Log();
  EXPECT_EQ(a_.Stop(), 0);
  EXPECT_LT((*proxy)->BytesUp() - upBefore, 1u << 20) << "no item sent again by itself";
  EXPECT_EQ(CountFiles(b_.data() / "Received"), 1u);
  EXPECT_EQ(states(), (std::vector<std::string>{"delivered", "pending", "unsent"}));
  EXPECT_EQ(b_.Stop(), 0);
}

}  // namespace
}  // namespace murvane
