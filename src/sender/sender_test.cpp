// Batches, tasks and their settling, with the channel step scripted through
// the test seam; real files in a temporary folder.
#include "sender/sender.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <mutex>
#include <regex>
#include <string>
#include <vector>

#include "core/crypto.h"
#include "core/executor.h"
#include "sender/api.h"
#include "sender/files.h"
#include "sender/internal.h"
#include "sender/sender_testing.h"
#include "sender/test_util.h"

namespace murvane::sender {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using testing::WriteText;

class SenderTest : public ::testing::Test {
 public:
  SenderTest() {
    cfg.DeviceID = "me";
    cfg.Token = "tok-123";
    target.device_id = "peer-1";
    target.name = "Phone";
  }
  std::shared_ptr<senderEngine> Make(Context root = Context::Background()) {
    return engineOf(New(
        [this] {
          std::lock_guard lock(mu);
          return cfg;
        },
        nullptr, {.Root = root, .Registry = &registry}));
  }
  std::vector<transfer::View> Views() { return registry.Snapshot(); }

  std::mutex mu;
  config::Config cfg;
  protocol::DeviceInfo target;
  Executor executor{4};
  transfer::Registry registry{SystemClock(), executor};
};

// A channel that reads each item's body whole and succeeds.
senderEngine::ChannelFunc ReadingChannel(std::vector<std::string>* bodies) {
  return [bodies](const Context&, const std::string& batchID, std::vector<uploadItem>& items,
                  protocol::DeviceInfo&) -> PushOutcome {
    PushOutcome out;
    out.result.BatchID = batchID;
    for (auto& item : items) {
      auto body = item.openBody();
      if (!body) {
        return {{}, body.error()};
      }
      auto all = ReadAtMost(**body, 1 << 20);
      (void)(*body)->Close();
      bodies->push_back(all.value_or(""));
      out.result.Bytes += item.size;
      ++out.result.Count;
    }
    return out;
  };
}

TEST_F(SenderTest, SelectedFilesRefusedBeforeAnyTask) {
  TempDir tmp;
  fs::path a = tmp.path() / "a.txt";
  WriteText(a, "alpha");
  auto s = Make();
  std::vector<std::string> bodies;
  SetChannelForTesting(*s, ReadingChannel(&bodies));
  std::vector<transfer::Task> tasks;
  s->OnTask = [&](const transfer::Task& t, const std::string&, const std::string&) {
    tasks.push_back(t);
  };
  auto picked = clipboard::ApproveFiles({a.string()});
  ASSERT_TRUE(picked) << picked.error().message();
  std::vector<std::optional<clipboard::FileStatus>> ids = {(*picked)[0]};

  // A rename put another file in its place.
  WriteText(tmp.path() / "new.txt", "alpha");
  fs::rename(tmp.path() / "new.txt", a);
  auto replaced = s->SendSelectedFiles(Context::Background(), target, {a.string()}, "share", ids);
  ASSERT_TRUE(replaced.err);
  EXPECT_EQ(replaced.err->message(), "源文件已改变，请重新选择");

  auto counts =
      s->SendSelectedFiles(Context::Background(), target, {a.string(), a.string()}, "share", ids);
  ASSERT_TRUE(counts.err);
  EXPECT_EQ(counts.err->message(), "文件选择已改变");

  auto invalid =
      s->SendSelectedFiles(Context::Background(), target, {a.string()}, "share", {std::nullopt});
  ASSERT_TRUE(invalid.err);
  EXPECT_EQ(invalid.err->message(), "无效的文件选择");

  auto missing = s->SendRegularFiles(Context::Background(), target,
                                     {(tmp.path() / "gone.txt").string()}, "share");
  ASSERT_TRUE(missing.err);
  EXPECT_TRUE(missing.err->message().starts_with("无法读取文件 gone.txt: "))
      << missing.err->message();

  auto folder = s->SendRegularFiles(Context::Background(), target, {tmp.path().string()}, "share");
  ASSERT_TRUE(folder.err);
  EXPECT_EQ(folder.err->message(), "请选择普通文件");

  auto none = s->SendRegularFiles(Context::Background(), target, {}, "share");
  ASSERT_TRUE(none.err);
  EXPECT_EQ(none.err->message(), "未选择文件");

  auto fresh = clipboard::ApproveFiles({a.string()});
  ASSERT_TRUE(fresh);
  protocol::DeviceInfo self = target;
  self.device_id = "me";
  auto to_self =
      s->SendSelectedFiles(Context::Background(), self, {a.string()}, "share", {(*fresh)[0]});
  ASSERT_TRUE(to_self.err);
  EXPECT_EQ(to_self.err->message(), "不能发送给本机");

  EXPECT_TRUE(tasks.empty());
  EXPECT_TRUE(bodies.empty());

  // Still the same file: it goes, and its body is what was picked.
  auto sent =
      s->SendSelectedFiles(Context::Background(), target, {a.string()}, "share", {(*fresh)[0]});
  ASSERT_FALSE(sent.err) << sent.err->message();
  EXPECT_EQ(bodies, (std::vector<std::string>{"alpha"}));
  ASSERT_EQ(tasks.size(), 1u);
  EXPECT_EQ(tasks[0].State(), "done");
}

TEST_F(SenderTest, FileReplacedAfterTheBatchStartedFailsAtItsOpen) {
  TempDir tmp;
  fs::path a = tmp.path() / "a.txt";
  WriteText(a, "alpha");
  auto s = Make();
  SetChannelForTesting(*s,
                       [&](const Context&, const std::string&, std::vector<uploadItem>& items,
                           protocol::DeviceInfo&) -> PushOutcome {
                         WriteText(tmp.path() / "swap.txt", "omega");
                         fs::rename(tmp.path() / "swap.txt", a);
                         auto body = items[0].openBody();
                         auto range = items[0].openRange(0, 2);
                         EXPECT_FALSE(range);
                         if (!body) {
                           return {{}, body.error()};
                         }
                         return {};
                       });
  auto picked = clipboard::ApproveFiles({a.string()});
  ASSERT_TRUE(picked);
  auto sent =
      s->SendSelectedFiles(Context::Background(), target, {a.string()}, "share", {(*picked)[0]});
  ASSERT_TRUE(sent.err);
  EXPECT_EQ(sent.err->message(), "源文件已改变，请重新选择");
  auto views = Views();
  ASSERT_EQ(views.size(), 1u);
  EXPECT_EQ(views[0].State, "failed");
  EXPECT_EQ(views[0].Note, "源文件已改变，请重新选择");
}

TEST_F(SenderTest, CancelledItemsAreCountedOff) {
  TempDir tmp;
  std::vector<std::string> paths;
  for (std::string n : {"1.txt", "2.txt", "3.txt"}) {
    WriteText(tmp.path() / n, n);
    paths.push_back((tmp.path() / n).string());
  }
  auto s = Make();
  std::vector<transfer::Task> tasks;
  s->OnTask = [&](const transfer::Task& t, const std::string&, const std::string&) {
    tasks.push_back(t);
  };
  std::vector<size_t> cancel;
  SetChannelForTesting(*s, [&](const Context&, const std::string& batchID,
                               std::vector<uploadItem>& items, protocol::DeviceInfo&) {
    for (size_t i : cancel) {
      EXPECT_TRUE(items[i].task.Control("cancelled"));
    }
    PushOutcome out;
    out.result.BatchID = batchID;
    out.result.Mode = "lan";
    out.result.Count = static_cast<int>(items.size());
    return out;
  });
  cancel = {0, 1, 2};
  auto all = s->SendRegularFiles(Context::Background(), target, paths, "share");
  ASSERT_TRUE(all.err);
  EXPECT_TRUE(all.err->Is(transfer::ErrCancelled));
  EXPECT_EQ(all.err->message(), "传输已取消");
  EXPECT_EQ(all.result.Count, 0);
  EXPECT_EQ(all.result.BatchID, "");

  cancel = {1};
  tasks.clear();
  auto one = s->SendRegularFiles(Context::Background(), target, paths, "share");
  ASSERT_FALSE(one.err);
  EXPECT_EQ(one.result.Count, 2);
  ASSERT_EQ(tasks.size(), 3u);
  EXPECT_EQ(tasks[0].State(), "done");
  EXPECT_EQ(tasks[1].State(), "cancelled");
  EXPECT_EQ(tasks[2].State(), "done");
}

TEST_F(SenderTest, FailedItemCarriesTheFriendlyTextAndRetriesAlone) {
  TempDir tmp;
  std::vector<std::string> paths;
  for (std::string n : {"a.txt", "b.txt"}) {
    WriteText(tmp.path() / n, n);
    paths.push_back((tmp.path() / n).string());
  }
  auto s = Make();
  std::mutex calls_mu;
  std::vector<std::pair<std::string, std::vector<int64_t>>> calls;
  const Error refused = APIError{401, "UNAUTHORIZED", "bad token"}.ToError();
  SetChannelForTesting(*s, [&](const Context&, const std::string& batchID,
                               std::vector<uploadItem>& items, protocol::DeviceInfo&) {
    std::vector<int64_t> indexes;
    for (const auto& i : items) {
      indexes.push_back(i.batchIndex);
    }
    std::lock_guard lock(calls_mu);
    calls.emplace_back(batchID, indexes);
    if (calls.size() == 1) {
      // The first item went through; the second did not.
      transfer::Receipt r;
      r.Mode = "lan";
      items[0].task.FinishUpload(r);
      return PushOutcome{{}, refused};
    }
    PushOutcome ok;
    ok.result.BatchID = batchID;
    ok.result.Count = 1;
    return ok;
  });
  auto sent = s->SendRegularFiles(Context::Background(), target, paths, "share");
  ASSERT_TRUE(sent.err);
  EXPECT_EQ(sent.err->message(), "HTTP 401 (UNAUTHORIZED): bad token");
  transfer::View failed;
  for (const auto& v : Views()) {
    if (v.State == "failed") {
      failed = v;
    }
  }
  ASSERT_EQ(failed.Index, 1);
  EXPECT_EQ(failed.Note, "共享密钥无效，请检查服务器与密钥配置");
  EXPECT_TRUE(failed.Retryable);

  ASSERT_TRUE(registry.ResolveFailure(failed.ID, failed.FailureID, "retry"));
  executor.WaitIdle();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[1].first, calls[0].first);
  EXPECT_EQ(calls[1].second, (std::vector<int64_t>{1}));
  EXPECT_TRUE(Views().empty()) << "nothing left running or failed";
}

TEST_F(SenderTest, RetryNearExitEndsWithTheRootsCancel) {
  auto [root, stopAll] = WithCancel(Context::Background());
  auto s = Make(root);
  std::atomic<int> calls{0};
  SetChannelForTesting(*s,
                       [&](const Context& ctx, const std::string&, std::vector<uploadItem>&,
                           protocol::DeviceInfo&) -> PushOutcome {
                         ++calls;
                         if (auto err = ctx.Err()) {
                           return {{}, *err};
                         }
                         return {{}, Error("peer unreachable")};
                       });
  auto sent = s->SendText(Context::Background(), target, "hello", "share");
  ASSERT_TRUE(sent.err);
  // The application lets go of the sender and is exiting.
  std::weak_ptr<Sender> weak = s;
  s.reset();
  EXPECT_FALSE(weak.expired()) << "a failed item's retry keeps the sender";
  stopAll();
  auto views = Views();
  ASSERT_EQ(views.size(), 1u);
  ASSERT_TRUE(registry.ResolveFailure(views[0].ID, views[0].FailureID, "retry"));
  executor.WaitIdle();
  EXPECT_EQ(calls.load(), 2);
  views = Views();
  ASSERT_EQ(views.size(), 1u);
  EXPECT_EQ(views[0].State, "failed");
  EXPECT_EQ(views[0].Note, "context canceled");
}

TEST_F(SenderTest, TextAndImageItems) {
  auto s = Make();
  std::vector<uploadItem> seen;
  std::vector<std::string> bodies;
  auto reading = ReadingChannel(&bodies);
  SetChannelForTesting(*s, [&](const Context& ctx, const std::string& id,
                               std::vector<uploadItem>& items, protocol::DeviceInfo& t) {
    seen.insert(seen.end(), items.begin(), items.end());
    return reading(ctx, id, items, t);
  });
  std::vector<std::string> tasks;
  s->OnTask = [&](const transfer::Task& t, const std::string& kind, const std::string& path) {
    tasks.push_back(t.View().Name + "|" + kind + "|" + path);
  };
  // The registry reports sends on its executor's threads, in no set order.
  std::mutex historyMu;
  std::vector<std::string> history;
  registry.OnSent([&](const transfer::View& v) {
    std::lock_guard lock(historyMu);
    history.push_back(v.Receipt.HistoryText);
  });

  ASSERT_FALSE(s->SendText(Context::Background(), target, "hello 世界", "share").err);
  ASSERT_FALSE(s->SendText(Context::Background(), target, "token tok-123 inside", "share").err);
  ASSERT_FALSE(s->SendText(Context::Background(), target, "from clipboard", "Clipboard").err);
  ASSERT_FALSE(s->SendImageBytes(Context::Background(), target, "  ", "PNGDATA", "x").err);
  EXPECT_EQ(s->SendText(Context::Background(), target, "", "share").err->message(), "文本内容为空");
  EXPECT_EQ(s->SendImageBytes(Context::Background(), target, "a.png", "", "share").err->message(),
            "图片内容为空");
  executor.WaitIdle();

  ASSERT_EQ(seen.size(), 4u);
  EXPECT_EQ(seen[0].kind, "text");
  EXPECT_EQ(seen[0].filename, "clipboard.txt");
  EXPECT_EQ(seen[0].mimeType, "text/plain; charset=utf-8");
  EXPECT_EQ(seen[0].size, static_cast<int64_t>(std::string("hello 世界").size()));
  EXPECT_EQ(seen[0].syncSource, "share");
  EXPECT_EQ(seen[2].syncSource, "clipboard");
  EXPECT_TRUE(std::regex_match(seen[0].batchID, std::regex("b_[0-9a-f]{12}")));
  EXPECT_NE(seen[0].batchID, seen[1].batchID);
  EXPECT_EQ(seen[3].kind, "image");
  EXPECT_EQ(seen[3].mimeType, "image/png");
  EXPECT_TRUE(std::regex_match(seen[3].filename, std::regex("clipboard_[0-9]{8}_[0-9]{6}\\.png")))
      << seen[3].filename;
  EXPECT_EQ(bodies, (std::vector<std::string>{"hello 世界", "token tok-123 inside",
                                              "from clipboard", "PNGDATA"}));
  auto range = seen[0].openRange(2, 3);
  ASSERT_TRUE(range);
  EXPECT_EQ(*ReadAtMost(**range, 100), "llo");
  // Only shared text without pairing material is kept as history.
  std::sort(history.begin(), history.end());
  EXPECT_EQ(history, (std::vector<std::string>{"", "", "", "hello 世界"}));
  ASSERT_EQ(tasks.size(), 4u);
  EXPECT_EQ(tasks[0], "clipboard.txt|text|");
}

TEST(GenerateBatchIDTest, RandomOrTime) {
  EXPECT_TRUE(std::regex_match(generateBatchID(), std::regex("b_[0-9a-f]{12}")));
  SetRandomSourceForTesting([](std::span<uint8_t>) -> Status { return Fail("no entropy"); });
  FakeClock clock;
  std::string id = generateBatchID(clock);
  SetRandomSourceForTesting(nullptr);
  EXPECT_EQ(id, "b_" + std::to_string(UnixNanos(clock.Now())));
}

}  // namespace
}  // namespace murvane::sender
