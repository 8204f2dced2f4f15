// The window process's channel and call queue, with the tray played over
// real pipes by the test.
#include "desktop/page_calls.h"

#include <unistd.h>

#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/signals.h"
#include "desktop/child_channel.h"

namespace murvane::desktop {
namespace {

// The tray's end of both pipes: it reads commands and writes responses.
struct trayEnd {
  // Index 0 of each pair reads and index 1 writes, as pipe() fills them. The child therefore gets
  // toChild[0] and fromChild[1], and the test works the two opposite ends.
  int toChild[2];
  int fromChild[2];
  std::unique_ptr<jsonStreamReader> reader;
  trayEnd() {
    EXPECT_EQ(::pipe(toChild), 0);
    EXPECT_EQ(::pipe(fromChild), 0);
    reader = std::make_unique<jsonStreamReader>(fromChild[0]);
  }
  ~trayEnd() {
    closeReplies();
    ::close(toChild[0]);
    ::close(fromChild[0]);
    ::close(fromChild[1]);
  }
  int childIn() const { return toChild[0]; }
  int childOut() const { return fromChild[1]; }
  // Blocks until a command arrives. When the stream ends instead, the expectation fails and a
  // default command comes back, so the caller's checks go on without dereferencing an empty
  // result.
  command read() {
    auto c = reader->nextCommand();
    EXPECT_TRUE(c);
    return c ? *c : command{};
  }
  void answer(int64_t seq, OrderedJson data, std::string error = "") {
    ASSERT_TRUE(writeAll(toChild[1], encodeResponse({seq, std::move(data), std::move(error)})));
  }
  // May be called more than once: tests close early, and the destructors of harness and trayEnd
  // close again. The -1 keeps a repeated call from closing a descriptor number that has since been
  // reused.
  void closeReplies() {
    if (toChild[1] >= 0) ::close(toChild[1]);
    toChild[1] = -1;
  }
};

// Calls come from the queue's worker and from the picker's thread while the test thread reads
// events(), so the log is kept under mu.
class recordingWindow final : public windowServices {
 public:
  // Only the width is logged: {1, 2, 0, 40} becomes "rect:0".
  void placeDropTarget(const std::array<int64_t, 4>& rect) override { log("rect", rect[2]); }
  void focus() override { log("focus"); }
  void theme(bool dark) override { log(dark ? "dark" : "light"); }
  std::string chooseFolder() override { return "/chosen"; }
  // Stays inside the call until the test fires pickerOpen, which stands for a dialog the user has
  // not closed yet. pickerFiles is read without the mutex, so a test fills it before it asks for
  // the picker.
  Result<std::vector<std::string>> pickFiles() override {
    log("picker");
    pickerOpen.Wait();
    return pickerFiles;
  }
  void reveal() override { log("reveal"); }
  void toast(const std::string& text) override { log("toast:" + text); }
  void messageBox(const std::string& title, const std::string& text) override {
    log("box:" + title + ":" + text);
  }
  std::vector<std::string> events() {
    std::lock_guard lock(mu);
    return seen;
  }
  Latch pickerOpen;
  std::vector<std::string> pickerFiles;

 private:
  // A negative n means no number, and the entry is the bare text.
  void log(const std::string& e, int64_t n = -1) {
    std::lock_guard lock(mu);
    seen.push_back(n < 0 ? e : e + ":" + std::to_string(n));
  }
  std::mutex mu;
  std::vector<std::string> seen;
};

// Member order matters. The channel needs the tray's descriptors and the latches, the reader
// thread uses the channel as soon as it starts, and calls refers to both channel and window. Being
// last, calls is destroyed first and drains its queue while everything it refers to still exists.
struct harness {
  trayEnd tray;
  Latch closed;
  Latch pushed;
  childChannel channel{tray.childIn(),
                       tray.childOut(),
                       {.push = [this] { pushed.Fire(); }, .closed = [this] { closed.Fire(); }}};
  std::thread reader{[this] { channel.readReplies(); }};
  recordingWindow window;
  std::string key = std::string(48, 'k');
  pageCalls calls{channel, window, key};

  // Closing the replies comes first: it ends readReplies(), without which join() would wait for
  // good. It also fails a call still waiting for the tray, so the queue can drain when calls is
  // destroyed afterwards.
  ~harness() {
    tray.closeReplies();
    reader.join();
  }
  // The promise is shared because std::function needs a copyable callable and a promise can only
  // be moved. An empty k stands for the right key.
  std::future<Result<OrderedJson>> call(OrderedJson object, std::string k = "") {
    auto p = std::make_shared<std::promise<Result<OrderedJson>>>();
    auto f = p->get_future();
    calls.submit(k.empty() ? key : k, std::move(object),
                 [p](Result<OrderedJson> r) { p->set_value(std::move(r)); });
    return f;
  }
};

TEST(PageCalls, ForwardedCallsAreNumberedFromOneAndMatchedBySeq) {
  harness h;
  auto first = h.call({{"action", "snapshot"}});
  command c1 = h.tray.read();
  // pageCalls sets Seq to 0 before it forwards, so the 1 is given by the channel.
  EXPECT_EQ(c1.Seq, 1);
  EXPECT_EQ(c1.Action, "snapshot");
  h.tray.answer(99, "stray");  // not filed: dropped
  h.tray.answer(1, {{"ok", true}});
  auto r1 = first.get();
  ASSERT_TRUE(r1);
  EXPECT_EQ(WriteJson(*r1), R"({"ok":true})");

  auto second = h.call({{"action", "review"}, {"value", "<a&b>"}});
  command c2 = h.tray.read();
  EXPECT_EQ(c2.Seq, 2);
  EXPECT_EQ(c2.Value, "<a&b>");
  h.tray.answer(2, nullptr);
  auto r2 = second.get();
  ASSERT_TRUE(r2);
  EXPECT_TRUE(r2->is_null());

  auto third = h.call({{"action", "clear"}});
  EXPECT_EQ(h.tray.read().Seq, 3);
  // The spaces on both sides show that the tray's error text reaches the page untrimmed.
  h.tray.answer(3, nullptr, "  历史文件无法读取  ");
  auto r3 = third.get();
  ASSERT_FALSE(r3);
  EXPECT_EQ(r3.error().message(), "  历史文件无法读取  ");
}

TEST(PageCalls, RefusedCallsForwardNothing) {
  harness h;
  const OrderedJson refused[] = {
      {{"action", "drop"}, {"files", {"/x"}}},
      {{"action", "nativeWindow"}},
  };
  for (const auto& o : refused) {
    auto r = h.call(o).get();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "无效的窗口请求");
  }
  auto wrongKey = h.call({{"action", "snapshot"}}, std::string(48, 'x')).get();
  ASSERT_FALSE(wrongKey);
  EXPECT_EQ(wrongKey.error().message(), "无效的窗口请求");
  // 47 of the 48 right characters: a mere prefix of the key is refused too.
  auto shortKey = h.call({{"action", "snapshot"}}, std::string(47, 'k')).get();
  ASSERT_FALSE(shortKey);
  // This one fails while the command is decoded, before the key is looked at, so the error names
  // the field instead of giving the general refusal.
  auto badMask = h.call({{"action", "port"}, {"mask", "18443"}}).get();
  ASSERT_FALSE(badMask);
  EXPECT_NE(badMask.error().message().find("Mask"), std::string::npos);
  // The next forwarded call is still the first one the tray sees.
  auto ok = h.call({{"action", "snapshot"}});
  // Sequence 1 shows that none of the refused calls used up a number.
  EXPECT_EQ(h.tray.read().Seq, 1);
  h.tray.answer(1, nullptr);
  EXPECT_TRUE(ok.get());
}

TEST(PageCalls, WindowActionsAndTheDropContext) {
  harness h;
  // This context is replaced as a whole by the next "rect", so the later drop must carry "dev" and
  // not "first". The width of 0 still reaches the window, where it means hidden.
  EXPECT_TRUE(h.call({{"action", "rect"}, {"rect", {1, 2, 0, 40}}, {"id", "first"}}).get());
  EXPECT_TRUE(h.call({{"action", "rect"},
                      {"rect", {10, 20, 300, 40}},
                      {"id", "dev"},
                      {"version", 4},
                      {"peerVersion", 5},
                      {"listVersion", 6},
                      {"value", "https://s"}})
                  .get());
  EXPECT_EQ(h.calls.dropRect(), (std::array<int64_t, 4>{10, 20, 300, 40}));
  EXPECT_TRUE(h.call({{"action", "theme"}, {"flag", false}}).get());
  EXPECT_TRUE(h.call({{"action", "focus"}}).get());
  auto folder = h.call({{"action", "folder"}}).get();
  ASSERT_TRUE(folder);
  EXPECT_EQ(*folder, "/chosen");
  EXPECT_TRUE(h.call({{"action", "firstFrame"}}).get());
  // Five entries for six calls, as chooseFolder() logs nothing.
  EXPECT_EQ(h.window.events(),
            (std::vector<std::string>{"rect:0", "rect:300", "light", "focus", "reveal"}));

  auto p = std::make_shared<std::promise<Result<bool>>>();
  h.calls.submitDrop({"/tmp/a", "/tmp/b"}, [p](Result<bool> r) { p->set_value(std::move(r)); });
  command drop = h.tray.read();
  EXPECT_EQ(drop.Seq, 1);
  EXPECT_EQ(drop.Action, "drop");
  EXPECT_EQ(drop.Files, (std::vector<std::string>{"/tmp/a", "/tmp/b"}));
  EXPECT_EQ(drop.ID, "dev");
  EXPECT_EQ(drop.Version, 4);
  EXPECT_EQ(drop.PeerVersion, 5u);
  EXPECT_EQ(drop.ListVersion, 6u);
  EXPECT_EQ(drop.Value, "https://s");
  // sendDrop copies the target's ID, value and versions but not its rectangle, which stays in the
  // window process.
  EXPECT_EQ(drop.Rect, (std::array<int64_t, 4>{}));
  h.tray.answer(1, nullptr, "设备已离线");
  // The message box is shown before done is called, so once the future is ready its entry is
  // already the last event.
  EXPECT_FALSE(p->get_future().get());
  EXPECT_EQ(h.window.events().back(), "box:Murvane:设备已离线");
}

TEST(PageCalls, TwoPickerCallsOpenOnePickerWhosePathsTravelAsADrop) {
  harness h;
  h.window.pickerFiles = {"/home/u/a.txt"};
  // The latch keeps the first picker open, so the second call finds the flag set. It still
  // succeeds, but its fields are thrown away, which is why the drop below names "phone".
  auto picked = h.call({{"action", "picker"}, {"id", "phone"}, {"version", 8}});
  auto again = h.call({{"action", "picker"}, {"id", "other"}});
  ASSERT_TRUE(picked.get());
  ASSERT_TRUE(again.get());
  // Polls go on while the picker is open.
  auto poll = h.call({{"action", "snapshot"}});
  EXPECT_EQ(h.tray.read().Action, "snapshot");
  // The poll is the first command to reach the tray, hence 1: the picker calls were answered in
  // the window process.
  h.tray.answer(1, nullptr);
  EXPECT_TRUE(poll.get());
  // Besides letting the files through, this frees the picker's thread, which the destructor of
  // calls would otherwise wait on for good.
  h.window.pickerOpen.Fire();
  command drop = h.tray.read();
  EXPECT_EQ(drop.Action, "drop");
  EXPECT_EQ(drop.ID, "phone");
  EXPECT_EQ(drop.Version, 8);
  EXPECT_EQ(drop.Files, (std::vector<std::string>{"/home/u/a.txt"}));
  h.tray.answer(drop.Seq, nullptr);
  // The drop's toast comes once the tray has taken it.
  auto after = h.call({{"action", "focus"}});
  // The focus job runs behind the drop job on the same queue, so when it is answered the toast has
  // been logged.
  EXPECT_TRUE(after.get());
  auto events = h.window.events();
  EXPECT_EQ(std::count(events.begin(), events.end(), "picker"), 1);
  EXPECT_NE(std::find(events.begin(), events.end(), "toast:已提交发送"), events.end());
}

TEST(PageCalls, TheTrayGoneFailsWaitingAndLaterCalls) {
  harness h;
  auto waiting = h.call({{"action", "snapshot"}});
  // Reading the command first makes sure the call is already waiting for its answer when the pipe
  // closes.
  EXPECT_EQ(h.tray.read().Seq, 1);
  h.tray.closeReplies();
  auto r = waiting.get();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "后台已退出");
  EXPECT_TRUE(h.closed.WaitFor(std::chrono::seconds(5)));
  // The queue is still running here, so this failure comes from the closed channel and not from a
  // refused post.
  auto later = h.call({{"action", "snapshot"}}).get();
  ASSERT_FALSE(later);
  EXPECT_EQ(later.error().message(), "后台已退出");
}

// A call or a drop that comes while the window ends (its queue stopped) is
// answered at once rather than never: the page host's request waiting on it
// would hold the host's end for good.
TEST(PageCalls, CallsAfterTheQueueStoppedAreAnsweredAtOnce) {
  harness h;
  h.calls.drainAndStop();
  auto call = h.call({{"action", "snapshot"}});
  // The wait is bounded so that a call left unanswered fails the test instead of hanging it.
  ASSERT_EQ(call.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  auto r = call.get();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "后台已退出");

  std::promise<Result<bool>> dropped;
  auto drop = dropped.get_future();
  // Capturing by reference is enough, as a stopped queue has done called before submitDrop
  // returns.
  h.calls.submitDrop({"/tmp/a.txt"}, [&](Result<bool> d) { dropped.set_value(std::move(d)); });
  ASSERT_EQ(drop.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  auto d = drop.get();
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error().message(), "后台已退出");
}

TEST(ChildChannel, PushAndAnnounce) {
  trayEnd tray;
  Latch pushed;
  childChannel ch(tray.childIn(), tray.childOut(), {.push = [&] { pushed.Fire(); }, .closed = {}});
  ASSERT_TRUE(ch.announce(0x4200001));
  command first = tray.read();
  EXPECT_EQ(first.Action, "nativeWindow");
  // The announcement carries sequence 0 and puts the window's number in Version. It is no call and
  // takes no number from the sequence.
  EXPECT_EQ(first.Seq, 0);
  EXPECT_EQ(first.Version, 0x4200001);
  std::thread reader([&] { ch.readReplies(); });
  // Calls are numbered from 1, so a reply with sequence 0 belongs to none of them and can only be
  // a push.
  tray.answer(0, "somethingElse");
  tray.answer(0, "refreshTransfers");
  EXPECT_TRUE(pushed.WaitFor(std::chrono::seconds(5)));
  tray.closeReplies();
  reader.join();
  EXPECT_TRUE(ch.isClosed());
}

TEST(ChildChannel, AFailedWriteFailsTheCallAndClosesTheWindow) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  ::close(fds[0]);  // nobody reads: the write fails (SIGPIPE is ignored by the test main)
  Latch closed;
  // This pipe only gives the channel a valid descriptor to hold; no reader thread runs in this
  // test.
  int in[2];
  ASSERT_EQ(::pipe(in), 0);
  childChannel ch(in[0], fds[1], {.push = {}, .closed = [&] { closed.Fire(); }});
  ::signal(SIGPIPE, SIG_IGN);
  command c;
  c.Action = "snapshot";
  auto r = ch.forward(c);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "后台已退出");
  // Checked without waiting: with no reader thread to notice the end, forward itself must have
  // reported the closing before it returned.
  EXPECT_TRUE(closed.Fired());
  ::close(fds[1]);
  ::close(in[0]);
  ::close(in[1]);
}

}  // namespace
}  // namespace murvane::desktop
