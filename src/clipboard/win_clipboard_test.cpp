/*
 * Tests WinClipboard against the in-memory board, with a fake clock in place of real waiting.
 * Offer plays another program by writing to the board directly, and SetFaultForTesting hooks count
 * opens or inject errors by operation name. The last test uses a board with a lock file:
 * OtherProgram holds that lock from a child process while RunWithRetries moves the fake clock
 * forward, so running out of attempts takes little real time.
 */
#include "clipboard/win_clipboard.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "clipboard/echo_guard.h"
#include "clipboard/encodings.h"
#include "clipboard/image_testing.h"
#include "platform/clipboard_memory.h"

namespace murvane::clipboard {
namespace {

using namespace std::chrono_literals;
using platform::CF_DIB;
using platform::CF_HDROP;
using platform::CF_UNICODETEXT;
using platform::MemoryClipboard;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Puts items on the board the way another program would.
void Offer(MemoryClipboard& board, std::vector<std::pair<uint32_t, Bytes>> items) {
  // Goes around WinClipboard because that writes one format at a time, while these tests need
  // several side by side in one session. The session closes when the function returns, which
  // leaves the board free for the next reader.
  auto session = board.Open();
  ASSERT_TRUE(session) << session.error().message();
  ASSERT_TRUE((*session)->Empty());
  for (auto& [format, bytes] : items) {
    ASSERT_TRUE((*session)->SetData(format, std::move(bytes)));
  }
}

Bytes Text(std::string_view s) { return EncodeUTF16LE(s); }

// The leading :: matters: inside this namespace a plain testing names the module's own image
// helpers, as in testing::MakeImage.
class WinClipboardTest : public ::testing::Test {
 protected:
  std::shared_ptr<MemoryClipboard> board = std::make_shared<MemoryClipboard>();
  FakeClock clock;
  // Declared last because it is built from board and clock and keeps a reference to the clock; it
  // is also destroyed first.
  WinClipboard clip{board, clock};
};

TEST_F(WinClipboardTest, EmptyClipboardReadsAsNothing) {
  auto c = clip.Read();
  ASSERT_TRUE(c);
  EXPECT_EQ(c->Kind, "");
  EXPECT_EQ(c->Hash, "");
}

TEST_F(WinClipboardTest, ReadPrefersFilesThenImageThenText) {
  Image img = testing::MakeImage(1, 1, {10, 20, 30, 255});
  Bytes dib = EncodeDIB(testing::PngOf(img)).value();
  Bytes drop = EncodeDropFiles({"/tmp/a.txt"}).value();
  // A list whose only name is blank.
  Bytes blank_drop = {20, 0, 0, 0, 0, 0, 0, 0,   0, 0, 0, 0, 0,
                      0,  0, 0, 1, 0, 0, 0, ' ', 0, 0, 0, 0, 0};
  // Items are listed with the less preferred format first in some rows, so the result must come
  // from Read's order and not from the order of offering.
  struct Case {
    const char* name;
    std::vector<std::pair<uint32_t, Bytes>> items;
    std::string kind;
  } cases[] = {
      {"files and text", {{CF_UNICODETEXT, Text("t")}, {CF_HDROP, drop}}, "files"},
      {"bitmap and text", {{CF_UNICODETEXT, Text("t")}, {CF_DIB, dib}}, "image"},
      {"blank file list and bitmap", {{CF_HDROP, blank_drop}, {CF_DIB, dib}}, "image"},
      {"broken file list and text", {{CF_HDROP, Bytes(5, 1)}, {CF_UNICODETEXT, Text("t")}}, "text"},
      {"broken bitmap and text", {{CF_DIB, Bytes(39, 0)}, {CF_UNICODETEXT, Text("t")}}, "text"},
      {"empty items only", {{CF_HDROP, {}}, {CF_DIB, {}}, {CF_UNICODETEXT, {}}}, ""},
      {"text starting with NUL", {{CF_UNICODETEXT, {0, 0, 'a', 0, 0, 0}}}, ""},
      {"text only", {{CF_UNICODETEXT, Text("t")}}, "text"},
      {"an unknown format only", {{49161, Bytes{1, 2, 3}}}, ""},
  };
  for (auto& c : cases) {
    // Offer takes its items by value and empties the board first, so no row sees formats left by
    // the row before.
    Offer(*board, c.items);
    auto content = clip.Read();
    ASSERT_TRUE(content) << c.name;
    EXPECT_EQ(content->Kind, c.kind) << c.name;
  }
}

TEST_F(WinClipboardTest, WritesReadBackWithTheirHashes) {
  ASSERT_TRUE(clip.WriteText("héllo\r\nworld"));
  auto text = clip.Read();
  ASSERT_TRUE(text);
  EXPECT_EQ(text->Kind, "text");
  EXPECT_EQ(text->Text, "héllo\r\nworld");
  EXPECT_EQ(text->Hash, HashText("héllo\r\nworld"));

  // The leading space of the first name is gone when the list is read back, and the hash is that
  // of the trimmed names.
  ASSERT_TRUE(clip.WriteFiles({" /tmp/a.txt", "/tmp/b c.txt"}));
  auto files = clip.Read();
  ASSERT_TRUE(files);
  EXPECT_EQ(files->Kind, "files");
  EXPECT_THAT(files->Files, ElementsAre("/tmp/a.txt", "/tmp/b c.txt"));
  EXPECT_EQ(files->Hash, HashFiles({"/tmp/a.txt", "/tmp/b c.txt"}));
  EXPECT_TRUE(files->Text.empty());

  // The second pixel is fully transparent, so the hash comparison below also covers alpha on its
  // way through the bitmap format.
  Bytes png = testing::PngOf(testing::MakeImage(2, 1, {1, 2, 3, 255, 4, 5, 6, 0}));
  ASSERT_TRUE(clip.WriteImageDIB(png));
  auto image = clip.Read();
  ASSERT_TRUE(image);
  EXPECT_EQ(image->Kind, "image");
  // The echo guard records HashImageBytes of the file: it must match Read.
  EXPECT_EQ(image->Hash, HashImageBytes(png));
  // The PNG that Read returns was encoded anew from the bitmap; its bytes may differ from the
  // input, but its pixel hash may not.
  EXPECT_EQ(HashImageBytes(image->PNGBytes), image->Hash);
  EXPECT_TRUE(image->Files.empty());

  // Each write replaces everything with one format.
  auto session = board->Open();
  ASSERT_TRUE(session);
  EXPECT_TRUE((*session)->IsFormatAvailable(CF_DIB));
  EXPECT_FALSE((*session)->IsFormatAvailable(CF_HDROP));
  EXPECT_FALSE((*session)->IsFormatAvailable(CF_UNICODETEXT));
}

TEST_F(WinClipboardTest, ItemsUpTo128MiBAreRead) {
  // A file list padded with zeros to the size under test; its names end at
  // the first empty name, so decoding it is quick.
  Bytes big = EncodeDropFiles({"/a"}).value();
  // Exactly the limit, 134,217,728 bytes, must still be read as files.
  big.resize(kMaxClipboardItemBytes, 0);
  Offer(*board, {{CF_HDROP, big}, {CF_UNICODETEXT, Text("fallback")}});
  auto at_limit = clip.Read();
  ASSERT_TRUE(at_limit);
  EXPECT_EQ(at_limit->Kind, "files");
  EXPECT_THAT(at_limit->Files, ElementsAre("/a"));

  // One byte over the limit: the file list is passed over and the text offered with it is
  // returned.
  big.push_back(0);
  Offer(*board, {{CF_HDROP, std::move(big)}, {CF_UNICODETEXT, Text("fallback")}});
  auto over = clip.Read();
  ASSERT_TRUE(over);
  EXPECT_EQ(over->Kind, "text");
}

TEST_F(WinClipboardTest, ConditionalWritesRefuseAfterAnotherChange) {
  Bytes png = testing::PngOf(testing::MakeImage(1, 1, {1, 2, 3, 255}));
  struct Case {
    const char* name;
    std::function<Status(uint32_t)> write;
    std::string kind;
  } cases[] = {
      {"text", [&](uint32_t s) { return clip.WriteTextIfCurrent("mine", s); }, "text"},
      {"image", [&](uint32_t s) { return clip.WriteImageIfCurrent(png, s); }, "image"},
      {"files", [&](uint32_t s) { return clip.WriteFilesIfCurrent({"/tmp/x"}, s); }, "files"},
  };
  for (auto& c : cases) {
    // Taken before the other program's write, so this value is out of date by the time the write
    // under test uses it.
    uint32_t seen = clip.Sequence();
    Offer(*board, {{CF_UNICODETEXT, Text("theirs")}});
    auto refused = c.write(seen);
    ASSERT_FALSE(refused) << c.name;
    EXPECT_TRUE(refused.error().Is(ErrClipboardChanged));
    EXPECT_EQ(refused.error().message(), "本机剪贴板已有新内容，未覆盖");
    auto kept = clip.Read();
    ASSERT_TRUE(kept);
    EXPECT_EQ(kept->Text, "theirs") << c.name;

    // The same write with a fresh counter value goes through, which shows that the stale value
    // alone caused the refusal.
    ASSERT_TRUE(c.write(clip.Sequence())) << c.name;
    auto now = clip.Read();
    ASSERT_TRUE(now);
    EXPECT_EQ(now->Kind, c.kind) << c.name;
    EXPECT_NE(clip.Sequence(), seen);
  }
}

TEST_F(WinClipboardTest, EncodingErrorsLeaveTheClipboardUnopened) {
  std::atomic<int> opens{0};
  // Returning nullopt injects no fault; the hook is here just to count opens.
  board->SetFaultForTesting([&](std::string_view op, uint32_t) -> std::optional<Error> {
    opens += op == "open" ? 1 : 0;
    return std::nullopt;
  });
  ASSERT_TRUE(clip.WriteText("before"));
  uint32_t seq = clip.Sequence();
  // Reset because the setup write above opened the clipboard itself.
  opens = 0;

  Bytes junk = {'j', 'u', 'n', 'k'};
  auto image = clip.WriteImageDIB(junk);
  ASSERT_FALSE(image);
  EXPECT_EQ(image.error().message(), "decode image: image: unknown format");
  auto cond = clip.WriteImageIfCurrent(junk, seq);
  ASSERT_FALSE(cond);
  EXPECT_EQ(cond.error().message(), "decode image: image: unknown format");
  auto files = clip.WriteFiles({});
  ASSERT_FALSE(files);
  EXPECT_EQ(files.error().message(), "no file paths provided");
  auto blank = clip.WriteFilesIfCurrent({" "}, seq);
  ASSERT_FALSE(blank);
  EXPECT_EQ(blank.error().message(), "no valid file paths provided");

  // Checked before the Read below, which opens the clipboard and would raise the count.
  EXPECT_EQ(opens, 0);
  EXPECT_EQ(clip.Sequence(), seq);
  EXPECT_EQ(clip.Read()->Text, "before");
}

TEST_F(WinClipboardTest, PlatformFailuresAreWrappedWithTheirStep) {
  struct Case {
    std::string op;
    std::string want;
  } cases[] = {
      {"empty", "EmptyClipboard failed: boom"},
      {"set", "SetClipboardData(format=13) failed: boom"},
  };
  for (const auto& c : cases) {
    // The hook refers to the row of the current round, and the next round replaces it before that
    // row is gone.
    board->SetFaultForTesting([&](std::string_view op, uint32_t) -> std::optional<Error> {
      return op == c.op ? std::optional<Error>(Error("boom")) : std::nullopt;
    });
    auto st = clip.WriteText("x");
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), c.want);
  }
  // A failing read of one format only moves on to the next.
  board->SetFaultForTesting(nullptr);
  // Offered with no hook in place, since the "set" fault of the last row would make Offer itself
  // fail.
  Offer(*board, {{CF_HDROP, EncodeDropFiles({"/a"}).value()}, {CF_UNICODETEXT, Text("t")}});
  board->SetFaultForTesting([](std::string_view op, uint32_t format) -> std::optional<Error> {
    return op == "get" && format == CF_HDROP ? std::optional<Error>(Error("boom")) : std::nullopt;
  });
  auto c = clip.Read();
  ASSERT_TRUE(c);
  EXPECT_EQ(c->Kind, "text");
}

// Holds an exclusive lock on path in a child process until told to stop.
class OtherProgram {
 public:
  // Two pipes link parent and child: ready carries one byte saying whether the lock was taken, and
  // stop keeps the child waiting until its write end is closed. The constructor returns only after
  // the child has reported or died, so held() is settled from then on.
  explicit OtherProgram(const std::filesystem::path& path) {
    int ready[2];
    int stop[2];
    if (pipe(ready) != 0 || pipe(stop) != 0) {
      std::abort();
    }
    pid_ = fork();
    if (pid_ == 0) {
      // Only async-signal-safe calls in the child.
      close(ready[0]);
      // The child must drop its own copy of the write end, or its read on stop would never see end
      // of file.
      close(stop[1]);
      int fd = open(path.c_str(), O_RDWR | O_CREAT, 0600);
      char byte = fd >= 0 && flock(fd, LOCK_EX) == 0 ? 'y' : 'n';
      (void)!write(ready[1], &byte, 1);
      (void)!read(stop[0], &byte, 1);
      // Ends the child without exit handlers or flushing stdio buffers copied from the test
      // process; the kernel then closes fd and with it drops the lock.
      _exit(0);
    }
    // With the parent's copy closed, the read below returns 0 instead of hanging if the child dies
    // before reporting.
    close(ready[1]);
    close(stop[0]);
    stop_ = stop[1];
    char byte = 0;
    held_ = read(ready[0], &byte, 1) == 1 && byte == 'y';
    close(ready[0]);
  }
  ~OtherProgram() { Release(); }
  // Closing stop lets the child's read return. Waiting for its exit means the lock is free once
  // this returns; stop_ at -1 makes a second call, such as the destructor's, do nothing.
  void Release() {
    if (stop_ >= 0) {
      close(stop_);
      stop_ = -1;
      int status = 0;
      waitpid(pid_, &status, 0);
    }
  }
  bool held() const { return held_; }

 private:
  pid_t pid_ = -1;
  int stop_ = -1;
  bool held_ = false;
};

// Runs op on a thread, advancing the fake clock each time it waits, and
// returns how much fake time passed.
template <typename Op>
Duration RunWithRetries(FakeClock& clock, Op op) {
  MonoTime start = clock.Monotonic();
  std::atomic<bool> done{false};
  std::thread worker([&] {
    op();
    done = true;
  });
  while (!done) {
    // The 50 ms limit lets the loop look at done again when op finishes without another pause.
    if (clock.WaitForTimers(1, 50ms)) {
      // Moves on by exactly one retry delay per pause, so the time returned is the number of
      // pauses times 30 ms.
      clock.Advance(kOpenClipboardRetryDelay);
    }
  }
  // Joining also makes results that op stored through references visible to the caller.
  worker.join();
  return clock.Monotonic() - start;
}

TEST(WinClipboardHeld, GivesUpAfterTenAttemptsAndChangesNothing) {
  char tmpl[] = "/tmp/murvane-clip-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  std::filesystem::path lock = std::filesystem::path(tmpl) / "clipboard.lock";
  auto board = std::make_shared<MemoryClipboard>(lock);
  FakeClock clock;
  WinClipboard clip(board, clock);
  // Written while the lock is still free, to have content and a counter value that the failed
  // attempts must not change.
  ASSERT_TRUE(clip.WriteText("original"));
  uint32_t seq = clip.Sequence();

  std::atomic<int> opens{0};
  board->SetFaultForTesting([&](std::string_view op, uint32_t) -> std::optional<Error> {
    opens += op == "open" ? 1 : 0;
    return std::nullopt;
  });
  OtherProgram other(lock);
  ASSERT_TRUE(other.held());

  Status write;
  Duration waited = RunWithRetries(clock, [&] { write = clip.WriteText("mine"); });
  ASSERT_FALSE(write);
  EXPECT_EQ(write.error().message(),
            "OpenClipboard failed after 10 retries: access denied: the clipboard is held open by "
            "another program");
  EXPECT_EQ(opens, 10);
  // Ten attempts with nine pauses between them: 9 times 30 ms.
  EXPECT_EQ(waited, 270ms);

  Result<Content> read = Content{};
  RunWithRetries(clock, [&] { read = clip.Read(); });
  ASSERT_FALSE(read);
  EXPECT_THAT(read.error().message(), HasSubstr("OpenClipboard failed after 10 retries"));

  // Must come before the direct calls below: against a held lock they would pause on a fake clock
  // that nobody advances.
  other.Release();
  EXPECT_EQ(clip.Sequence(), seq);
  EXPECT_EQ(clip.Read()->Text, "original");
  ASSERT_TRUE(clip.WriteText("mine"));
  EXPECT_EQ(clip.Read()->Text, "mine");
  std::filesystem::remove_all(tmpl);
}

}  // namespace
}  // namespace murvane::clipboard
