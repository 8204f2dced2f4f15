// Tracked LAN sends against the stand-in playing the receiver: the records
// of a batch, lists refused before anything is sent, a changed source, the
// failures that must read as "no receipt", and a whole-batch cancel.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "core/crypto.h"
#include "fault_proxy/fault_proxy.h"
#include "sender/api.h"
#include "sender/errors.h"
#include "sender/lan_tracked.h"
#include "sender/messages.h"
#include "sender/tracked_test_util.h"

namespace murvane::sender {
namespace {

using testing::kBatch;
using testing::PatternBytes;

constexpr auto kPush = "/api/v1/lan/push";
constexpr auto kInit = "/api/v1/lan/multipart/init";
constexpr int64_t kMiB = 1024 * 1024;

// What record heard, in order.
class Records {
 public:
  LANRecordFunc Func(std::function<Status(int64_t, const std::string&)> also = nullptr) {
    return [this, also](int64_t index, const std::string& state) -> Status {
      {
        std::lock_guard lock(mu_);
        seen_.push_back(std::to_string(index) + " " + state);
      }
      return also ? also(index, state) : Ok();
    };
  }
  std::vector<std::string> Seen() {
    std::lock_guard lock(mu_);
    return seen_;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> seen_;
};

class TrackedSendTest : public testing::ReceiptPeerFixture {
 protected:
  void SetUp() override {
    ReceiptPeerFixture::SetUp();
    // The receiver confirms what it read, as a receipt-keeping peer does.
    peerServer->Route(kPush, [](const standin::Recorded& r) {
      return standin::Answer{.body = R"({"ok":true,"bytes":)" + std::to_string(r.bodyBytes) +
                                     R"(,"mode":"lan","transfer_id":"lan_)" +
                                     r.headers.Value("X-Murvane-Batch-Index") + "\"}"};
    });
  }
  std::vector<TrackedFile> Files(const std::vector<int64_t>& sizes) {
    std::vector<TrackedFile> files;
    for (size_t i = 0; i < sizes.size(); ++i) {
      files.push_back(File("f" + std::to_string(i) + ".bin",
                           PatternBytes(static_cast<int64_t>(i) * 7, sizes[i]),
                           static_cast<int64_t>(i)));
    }
    return files;
  }
  PushOutcome Send(const std::vector<TrackedFile>& files, const LANRecordFunc& record,
                   const LANBatchHooks& hooks = {}, int64_t total = -1) {
    return sender->SendTrackedLANWithCancel(Context::Background(), peer, kBatch,
                                            total < 0 ? static_cast<int64_t>(files.size()) : total,
                                            files, record, hooks);
  }
  void ExpectNothingSentOrRegistered() {
    EXPECT_TRUE(registry.Snapshot().empty());
    EXPECT_EQ(peerServer->Count(kPush), 0u);
  }

  Records records;
};

TEST_F(TrackedSendTest, EachItemIsProvenBeforeTheNextGoes) {
  auto files = Files({1000, 0, 300000});
  std::vector<std::string> kinds;
  sender->OnTask = [&](const transfer::Task& t, const std::string& kind, const std::string& path) {
    kinds.push_back(kind + " " + t.View().Name + " " + path);
  };
  auto sent = Send(files, records.Func());
  ASSERT_FALSE(sent.err) << sent.err->message();
  EXPECT_EQ(records.Seen(), (std::vector<std::string>{"0 pending", "0 delivered", "1 pending",
                                                      "1 delivered", "2 pending", "2 delivered"}));
  EXPECT_EQ(sent.result.Mode, "lan");
  EXPECT_EQ(sent.result.BatchID, kBatch);
  EXPECT_EQ(sent.result.TargetName, "Phone");
  EXPECT_EQ(sent.result.Count, 3);
  EXPECT_EQ(sent.result.Bytes, 301000);
  EXPECT_EQ(sent.result.TransferID, "lan_2");
  ASSERT_EQ(kinds.size(), 3u);
  EXPECT_EQ(kinds[0], "file f0.bin " + files[0].Path);

  auto pushes = testing::Requests(*peerServer, kPush);
  ASSERT_EQ(pushes.size(), 3u);
  for (size_t i = 0; i < pushes.size(); ++i) {
    EXPECT_EQ(pushes[i].headers.Value("X-Murvane-Receipt"), "1");
    EXPECT_EQ(pushes[i].headers.Value("X-Murvane-SHA256"), files[i].Digest);
    EXPECT_EQ(pushes[i].headers.Value("X-Murvane-Batch-Total"), "3");
    EXPECT_EQ(pushes[i].headers.Value("X-Murvane-Sync-Source"), "share")
        << "the files of a tracked batch are a share";
    EXPECT_FALSE(pushes[i].headers.Has("X-Murvane-Gap-Id")) << "no gaps without rediscovery";
    EXPECT_EQ(pushes[i].bodyBytes, files[i].Info->size);
  }
  EXPECT_TRUE(registry.Snapshot().empty()) << "nothing left running or failed";

  // A tail of a batch: the indexes of the whole batch, the total as given.
  peer.name = " ";
  auto tail = Send({files[2]}, records.Func(), {}, 5);
  ASSERT_FALSE(tail.err) << tail.err->message();
  EXPECT_EQ(tail.result.TargetName, testing::kPeerID);
  EXPECT_EQ(testing::Requests(*peerServer, kPush).back().headers.Value("X-Murvane-Batch-Index"),
            "2");
}

TEST_F(TrackedSendTest, ListsThatCannotBeTrackedAreRefusedBeforeAnything) {
  auto files = Files({10, 20, 30});
  auto folder = files[0];
  ASSERT_TRUE(folder.Info);
  folder.Info->mode = S_IFDIR | 0700;
  auto upperDigest = files[0];
  for (auto& c : upperDigest.Digest) {
    c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  }
  auto noInfo = files[0];
  noInfo.Info.reset();
  auto noPath = files[0];
  noPath.Path.clear();
  struct Case {
    const char* name;
    std::vector<TrackedFile> files;
    std::string batch = kBatch;
    bool record = true;
    int64_t total = 3;
  };
  const Case cases[] = {
      {"indexes 0, 2, 1", {files[0], files[2], files[1]}},
      {"an index twice", {files[0], files[0]}},
      {"upper-case batch id", {files[0]}, "b_0123456789ABCDEF0123456789abcdef"},
      {"33-digit batch id", {files[0]}, std::string(kBatch) + "0"},
      {"short batch id", {files[0]}, "b_0123456789ab"},
      {"upper-case digest", {upperDigest}},
      {"a folder", {folder}},
      {"no file information", {noInfo}},
      {"no path", {noPath}},
      {"an index past the total", {files[0], files[1], files[2]}, kBatch, true, 2},
      {"no record", {files[0]}, kBatch, false},
      {"no files", {}},
  };
  for (const auto& c : cases) {
    auto sent = sender->SendTrackedLANWithCancel(Context::Background(), peer, c.batch, c.total,
                                                 c.files, c.record ? records.Func() : nullptr, {});
    ASSERT_TRUE(sent.err) << c.name;
    EXPECT_TRUE(sent.err->Is(ErrLANInvalidList)) << c.name << ": " << sent.err->message();
    EXPECT_EQ(sent.result.BatchID, "") << c.name;
  }
  EXPECT_TRUE(records.Seen().empty());
  EXPECT_EQ(peerServer->Log().size(), 0u) << "not even a ping";
  EXPECT_TRUE(registry.Snapshot().empty());
}

TEST_F(TrackedSendTest, APeerThatCannotProveDeliveryGetsNothing) {
  auto files = Files({10, 20});
  LANBatchHooks gap;
  gap.RequireGap = true;
  auto sent = Send(files, records.Func(), gap);
  ASSERT_TRUE(sent.err);
  EXPECT_TRUE(sent.err->Is(ErrLANNoReceipt)) << "no gap without rediscovery";
  ExpectNothingSentOrRegistered();

  Ping(R"("receipt_version":"1")");
  sent = Send(files, records.Func());
  ASSERT_TRUE(sent.err);
  EXPECT_EQ(sent.err->message(), messages::kNoReceiptSupport);
  ExpectNothingSentOrRegistered();
  EXPECT_TRUE(records.Seen().empty());

  // A resumed item waits for the resume protocol; it is never sent whole.
  Ping(testing::kAllVersions);
  auto resumed = files;
  resumed[0].Resume = true;
  sent = Send(resumed, records.Func());
  ASSERT_TRUE(sent.err);
  EXPECT_TRUE(sent.err->Is(ErrLANNoReceipt));
  EXPECT_TRUE(records.Seen().empty()) << "a resumed item is never recorded pending";
  EXPECT_EQ(peerServer->Count(kPush), 0u);
}

TEST_F(TrackedSendTest, AChangedSourceFailsBeforeItIsRecordedPending) {
  auto files = Files({1000, 2000});
  files[1].Digest = Sha256Hex("something else");
  auto sent = Send(files, records.Func());
  ASSERT_TRUE(sent.err);
  EXPECT_TRUE(sent.err->Is(ErrSourceChanged)) << sent.err->message();
  EXPECT_EQ(sent.err->message(), messages::kSourceChanged);
  EXPECT_EQ(records.Seen(), (std::vector<std::string>{"0 pending", "0 delivered"}));
  EXPECT_EQ(sent.result.Count, 1) << "what was delivered stays in the result";
  EXPECT_EQ(peerServer->Count(kPush), 1u);

  // A file that is no longer the one prepared is refused by its identity,
  // and the user reads the one sentence: why goes to the log only.
  struct Case {
    const char* name;
    std::function<void(const std::string& path)> change;
  };
  const Case cases[] = {
      {"edited in place",
       [](const std::string& path) { testing::WriteText(path, PatternBytes(99, 1000)); }},
      {"now a symbolic link to the same file",
       [](const std::string& path) {
         std::filesystem::rename(path, path + ".moved");
         std::filesystem::create_symlink(path + ".moved", path);
       }},
  };
  for (const auto& c : cases) {
    Records later;
    auto changed = Files({1000});
    c.change(changed[0].Path);
    sent = Send(changed, later.Func());
    ASSERT_TRUE(sent.err) << c.name;
    EXPECT_TRUE(sent.err->Is(ErrSourceChanged)) << c.name << ": " << sent.err->message();
    EXPECT_EQ(FriendlyError(*sent.err), messages::kSourceChanged) << c.name;
    EXPECT_TRUE(later.Seen().empty()) << c.name;
    std::filesystem::remove(changed[0].Path);
    std::filesystem::remove(changed[0].Path + ".moved");
  }
}

TEST_F(TrackedSendTest, AnyPushFailureReadsAsNoReceipt) {
  auto files = Files({1000, 2000});
  struct Case {
    const char* name;
    standin::Answer answer;
  };
  const Case cases[] = {
      {"closed after the whole body", standin::Answer{.body = "{\"ok\":true}", .closeAfter = 0}},
      {"202", standin::Answer{.status = 202, .body = R"({"ok":true,"bytes":1000,"mode":"lan"})"}},
      {"500", standin::Answer{.status = 500, .body = R"({"ok":false,"code":"X"})"}},
  };
  for (const auto& c : cases) {
    peerServer->Script(kPush, c.answer);
    Records seen;
    auto sent = Send(files, seen.Func());
    ASSERT_TRUE(sent.err) << c.name;
    EXPECT_EQ(sent.err->message(), ErrLANNoReceipt.message()) << c.name;
    EXPECT_EQ(seen.Seen(), std::vector<std::string>{"0 pending"}) << c.name;
  }
  EXPECT_TRUE(registry.Snapshot().empty()) << "failed items leave the registry";
}

TEST_F(TrackedSendTest, ARefusedConnectionAtTheSecondItemIsNoReceipt) {
  auto proxy = faultproxy::Proxy::Start({.upstreamPort = peerServer->Port()});
  ASSERT_TRUE(proxy);
  peer.lan_addrs = std::vector<std::string>{(*proxy)->Address()};
  auto files = Files({1000, 2000});
  auto sent = Send(files, records.Func([&](int64_t index, const std::string& state) {
    if (index == 0 && state == "delivered") {
      (*proxy)->Reset();
      (*proxy)->Refuse();
    }
    return Status(Ok());
  }));
  ASSERT_TRUE(sent.err);
  EXPECT_EQ(sent.err->message(), ErrLANNoReceipt.message());
  EXPECT_EQ(records.Seen(), (std::vector<std::string>{"0 pending", "0 delivered", "1 pending"}));
  EXPECT_EQ(sent.result.Count, 1);
  EXPECT_EQ(sent.result.Bytes, 1000);
  EXPECT_TRUE(registry.Snapshot().empty()) << "nothing left running or failed";
}

TEST_F(TrackedSendTest, AMultipartItemNeverFallsBackAndStopsWhenThePeerIsHidden) {
  auto files = Files({12 * kMiB});
  peerServer->Script(kInit, standin::Answer{.status = 404, .body = R"({"ok":false})"});
  auto sent = Send(files, records.Func());
  ASSERT_TRUE(sent.err);
  EXPECT_TRUE(sent.err->Is(ErrLANNoReceipt));
  EXPECT_EQ(peerServer->Count(kInit), 1u);
  EXPECT_EQ(peerServer->Count(kPush), 0u) << "no whole push after the refused start";

  peerServer->Script(kInit, standin::Answer{.body = R"({"ok":true,"transfer_id":"t1",)"
                                                    R"("chunk_size":4194304,"mode":"lan"})"});
  const std::string prefix = "/api/v1/lan/multipart/t1/";
  for (int i = 0; i < 3; ++i) {
    peerServer->Route(prefix + std::to_string(i), [&](const standin::Recorded&) {
      Change([](config::Config& c) { c.HiddenDeviceIDs = {testing::kPeerID}; });
      return standin::Answer{.body = R"({"ok":true})"};
    });
  }
  peerServer->Script(prefix + "complete",
                     standin::Answer{.body = R"({"ok":true,"bytes":12582912,"mode":"lan",)"
                                             R"("transfer_id":"t1"})"});
  sent = Send(files, records.Func());
  ASSERT_TRUE(sent.err);
  EXPECT_TRUE(sent.err->Is(ErrLANNoReceipt)) << sent.err->message();
  EXPECT_EQ(peerServer->Count(prefix + "complete"), 0u);
  auto init = testing::Requests(*peerServer, kInit).back();
  EXPECT_EQ(init.headers.Value("X-Murvane-Receipt"), "1");
  EXPECT_EQ(init.headers.Value("X-Murvane-SHA256"), files[0].Digest);
  EXPECT_EQ(init.headers.Value("X-Murvane-Sync-Source"), "share");
  for (const auto& r : testing::Requests(*peerServer, prefix)) {
    EXPECT_FALSE(r.headers.Has("X-Murvane-Receipt")) << r.path;
  }
}

TEST_F(TrackedSendTest, AWholeBatchCancelRecordsTheRestCancelled) {
  auto files = Files({1000, 2000, 3000});
  const Error stopFailed("stop: the peer did not hear it");
  LANBatchHooks hooks;
  std::vector<std::string> stops;
  hooks.Stop = [&](int64_t index, bool whole) -> Status {
    stops.push_back(std::to_string(index) + (whole ? " whole" : " one"));
    return Fail(stopFailed);
  };
  std::string task1;
  sender->OnTask = [&](const transfer::Task& t, const std::string&, const std::string&) {
    if (t.View().Index == 1) {
      task1 = t.View().ID;
    }
  };
  auto sent = Send(files, records.Func([&](int64_t index, const std::string& state) -> Status {
    if (index == 1 && state == "pending") {
      (void)registry.Apply({task1}, "cancelled", true);
    }
    return Ok();
  }),
                   hooks);
  ASSERT_TRUE(sent.err);
  EXPECT_TRUE(sent.err->Is(transfer::ErrCancelled)) << sent.err->message();
  EXPECT_TRUE(sent.err->Is(stopFailed)) << sent.err->message();
  EXPECT_EQ(records.Seen(), (std::vector<std::string>{"0 pending", "0 delivered", "1 pending",
                                                      "1 cancelled", "2 cancelled"}));
  EXPECT_FALSE(stops.empty());
  EXPECT_EQ(sent.result.Count, 1);
  EXPECT_EQ(peerServer->Count(kPush), 1u) << "the cancelled item never went";
}

TEST_F(TrackedSendTest, ATaskCheckHoldsItsSenderWhileItAsks) {
  // The last owner lets the sender go while a check reads its configuration
  // (here, from inside the read itself).
  std::shared_ptr<Sender> owner;
  std::weak_ptr<Sender> weak;
  bool dropNow = false;
  bool aliveAfterDrop = false;
  owner = New(
      [&] {
        if (std::exchange(dropNow, false)) {
          owner.reset();
          aliveAfterDrop = !weak.expired();
        }
        return Cfg();
      },
      nullptr, {.Registry = &registry});
  weak = owner;
  auto ep = engineOf(owner)->receiptPeer(Context::Background(), peer);
  ASSERT_TRUE(ep) << ep.error().message();
  auto check = trackedTaskCheck(weak, std::move(*ep));
  EXPECT_TRUE(check());

  dropNow = true;
  EXPECT_TRUE(check());
  EXPECT_TRUE(aliveAfterDrop) << "held for the call";
  EXPECT_TRUE(weak.expired()) << "and let go after it";
  auto after = check();
  ASSERT_FALSE(after);
  EXPECT_TRUE(after.error().Is(ErrChannelUnavailable));
}

TEST(TrackedItem, IdentityRules) {
  const std::string digest(64, 'a');
  EXPECT_TRUE(validTrackedItem(kBatch, 0, 1, 0, digest));
  EXPECT_FALSE(validTrackedItem(kBatch, 1, 1, 0, digest));
  EXPECT_FALSE(validTrackedItem(kBatch, -1, 1, 0, digest));
  EXPECT_FALSE(validTrackedItem(kBatch, 0, 1, -1, digest));
  EXPECT_FALSE(validTrackedItem(kBatch, 0, 1, 0, digest.substr(1)));
  EXPECT_FALSE(validTrackedItem("c_0123456789abcdef0123456789abcdef", 0, 1, 0, digest));
  EXPECT_FALSE(validTrackedItem("b_0123456789abcdef0123456789abcdeg", 0, 1, 0, digest));
}

}  // namespace
}  // namespace murvane::sender
