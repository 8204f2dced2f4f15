// The X11 clipboard against a real X server and xclip as the other program.
// Needs a display; CI runs these under Xvfb:
//   xvfb-run -a build/clipboard_test --gtest_filter='X11*'
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <thread>

#include "clipboard/echo_guard.h"
#include "clipboard/image_testing.h"
#include "clipboard/win_clipboard.h"
#include "platform/clipboard_x11.h"

namespace murvane::clipboard {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Returns the command's standard output byte for byte, NUL bytes included, so it also serves for
// PNG data. A failed start gives an empty string and the exit status is ignored; a failing xclip
// therefore shows up as a mismatch in the caller.
std::string Shell(const std::string& command) {
  std::string out;
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) {
    return out;
  }
  char buf[65536];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, pipe)) > 0) {
    out.append(buf, n);
  }
  pclose(pipe);
  return out;
}

// Each test gets its own connection, a WinClipboard running on the real clock, and a temporary
// directory. The display's clipboard is shared by everything on that display, so another program
// copying during a run can upset the results.
class X11ClipboardTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* display = std::getenv("DISPLAY");
    if (display == nullptr || *display == '\0') {
      GTEST_SKIP() << "no X display (run under xvfb-run)";
    }
    system_ = NewSystemClipboard();
    // NewSystemClipboard falls back to the in-memory board with just a log line, so the type is
    // checked before a test relies on xclip seeing its writes.
    ASSERT_NE(dynamic_cast<platform::X11Clipboard*>(system_.get()), nullptr)
        << "a display is set, so the X11 clipboard must be chosen";
    clip_ = std::make_unique<WinClipboard>(system_);
    char tmpl[] = "/tmp/murvane-x11-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  // Runs after a skipped or failed SetUp too, hence the checks for a missing clip_ and an empty
  // dir_.
  void TearDown() override {
    // Taking the selection back ends any xclip still serving it.
    if (clip_) {
      (void)clip_->WriteText("");
    }
    clip_.reset();
    // clip_ shares ownership of the board, so with both references dropped the fixture no longer
    // keeps the connection alive.
    system_.reset();
    if (!dir_.empty()) {
      fs::remove_all(dir_);
    }
  }

  // Lets xclip own the clipboard with data of target, and waits until the
  // change has been seen.
  void XclipSets(const std::string& target, const std::string& data) {
    fs::path file = dir_ / "xclip-input";
    // The temporary stream is closed at the end of this statement, so the file is complete before
    // xclip opens it.
    std::ofstream(file, std::ios::binary) << data;
    // Read before xclip starts; taken later, it could already include the change and the wait
    // would time out.
    uint32_t before = clip_->Sequence();
    // xclip goes on serving the selection from the background after the command returns. A failed
    // assertion leaves just this helper, and the calling test continues.
    ASSERT_EQ(
        std::system(("xclip -selection clipboard -t '" + target + "' -i " + file.string()).c_str()),
        0);
    ASSERT_TRUE(WaitForSequenceAbove(before)) << "no owner change seen for " << target;
  }

  // Polls up to 500 times, 10 ms apart, about 5 seconds. Any difference counts as a change, not
  // just a larger value.
  bool WaitForSequenceAbove(uint32_t before) {
    for (int i = 0; i < 500; ++i) {
      if (clip_->Sequence() != before) {
        return true;
      }
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }

  std::shared_ptr<platform::Clipboard> system_;
  std::unique_ptr<WinClipboard> clip_;
  fs::path dir_;
};

TEST_F(X11ClipboardTest, TextWrittenIsReadByXclip) {
  const std::string text = "héllo 世界\nsecond line";
  ASSERT_TRUE(clip_->WriteText(text));
  EXPECT_EQ(Shell("xclip -selection clipboard -o"), text);
  EXPECT_EQ(Shell("xclip -selection clipboard -o -t 'text/plain;charset=utf-8'"), text);
  std::string targets = Shell("xclip -selection clipboard -o -t TARGETS");
  EXPECT_THAT(targets, HasSubstr("UTF8_STRING"));
  // Text is all that was written, so no image target may be advertised.
  EXPECT_THAT(targets, ::testing::Not(HasSubstr("image/png")));

  auto back = clip_->Read();
  ASSERT_TRUE(back);
  EXPECT_EQ(back->Kind, "text");
  EXPECT_EQ(back->Hash, HashText(text));
}

TEST_F(X11ClipboardTest, ImagesAndFilesWrittenAreServedAsPNGAndURIs) {
  Bytes png = testing::PngOf(testing::MakeImage(2, 1, {1, 2, 3, 255, 4, 5, 6, 255}));
  ASSERT_TRUE(clip_->WriteImageDIB(png));
  std::string served = Shell("xclip -selection clipboard -o -t image/png");
  // Compared by pixel hash because the PNG served is encoded anew from the stored bitmap and need
  // not match byte for byte.
  EXPECT_EQ(HashImageBytes(AsBytes(served)), HashImageBytes(png));
  auto read = clip_->Read();
  ASSERT_TRUE(read);
  EXPECT_EQ(read->Kind, "image");
  EXPECT_EQ(read->Hash, HashImageBytes(png));

  ASSERT_TRUE(clip_->WriteFiles({"/tmp/a b.txt", "/tmp/ü"}));
  // The space becomes %20 and ü, two bytes in UTF-8, becomes %C3%BC. Here each line ends in CR LF;
  // the GNOME form below starts with a verb and has no final line end.
  EXPECT_EQ(Shell("xclip -selection clipboard -o -t text/uri-list"),
            "file:///tmp/a%20b.txt\r\nfile:///tmp/%C3%BC\r\n");
  EXPECT_EQ(Shell("xclip -selection clipboard -o -t x-special/gnome-copied-files"),
            "copy\nfile:///tmp/a%20b.txt\nfile:///tmp/%C3%BC");
}

TEST_F(X11ClipboardTest, ReadsWhatAnotherProgramSetWithTheRightKind) {
  XclipSets("UTF8_STRING", "from outside ✓");
  auto text = clip_->Read();
  ASSERT_TRUE(text) << text.error().message();
  EXPECT_EQ(text->Kind, "text");
  EXPECT_EQ(text->Text, "from outside ✓");

  // One of the four pixels is fully transparent, so the hash also checks alpha.
  Bytes png = testing::PngOf(
      testing::MakeImage(2, 2, {9, 8, 7, 255, 1, 1, 1, 255, 0, 0, 0, 0, 200, 100, 50, 255}));
  XclipSets("image/png", std::string(png.begin(), png.end()));
  auto image = clip_->Read();
  ASSERT_TRUE(image);
  EXPECT_EQ(image->Kind, "image");
  EXPECT_EQ(image->Hash, HashImageBytes(png));

  // Of the four lines two survive: the comment and the http address name no local file.
  XclipSets("text/uri-list",
            "# comment\r\nfile:///tmp/a%20b.txt\r\nhttp://x/\r\nfile:///tmp/c\r\n");
  auto files = clip_->Read();
  ASSERT_TRUE(files);
  EXPECT_EQ(files->Kind, "files");
  EXPECT_THAT(files->Files, ElementsAre("/tmp/a b.txt", "/tmp/c"));
  EXPECT_EQ(files->Hash, HashFiles({"/tmp/a b.txt", "/tmp/c"}));

  // A "cut" list reads just like a copied one; the verb does not become a path.
  XclipSets("x-special/gnome-copied-files", "cut\nfile:///tmp/g%C3%BC");
  auto gnome = clip_->Read();
  ASSERT_TRUE(gnome);
  EXPECT_EQ(gnome->Kind, "files");
  EXPECT_THAT(gnome->Files, ElementsAre("/tmp/gü"));
}

TEST_F(X11ClipboardTest, CounterRisesOnEachOutsideChange) {
  uint32_t start = clip_->Sequence();
  // XclipSets returns after the counter has moved, so the next Sequence call already covers this
  // change.
  XclipSets("UTF8_STRING", "one");
  uint32_t after_one = clip_->Sequence();
  EXPECT_NE(after_one, start);
  XclipSets("UTF8_STRING", "two");
  EXPECT_NE(clip_->Sequence(), after_one);
  // And on this program's own writes, at once.
  uint32_t before_write = clip_->Sequence();
  ASSERT_TRUE(clip_->WriteText("mine"));
  EXPECT_NE(clip_->Sequence(), before_write);
}

TEST_F(X11ClipboardTest, ConditionalWriteKeepsNewerOutsideContent) {
  ASSERT_TRUE(clip_->WriteText("ours"));
  // Goes stale in the next step, because XclipSets waits until the outside change has been
  // counted.
  uint32_t seen = clip_->Sequence();
  XclipSets("UTF8_STRING", "theirs");
  auto st = clip_->WriteTextIfCurrent("late", seen);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "本机剪贴板已有新内容，未覆盖");
  // Asked from outside as well, to show that xclip still owns the selection and the refused write
  // did not take it.
  EXPECT_EQ(Shell("xclip -selection clipboard -o"), "theirs");
  EXPECT_EQ(clip_->Read()->Text, "theirs");

  ASSERT_TRUE(clip_->WriteTextIfCurrent("now", clip_->Sequence()));
  EXPECT_EQ(Shell("xclip -selection clipboard -o"), "now");
}

TEST_F(X11ClipboardTest, LargeTransfersBothWays) {
  // Noise does not compress, so the PNG is several megabytes and goes out
  // in increments.
  std::mt19937 rng(7);
  Image noise;
  noise.width = 800;
  noise.height = 600;
  // 800 times 600 pixels at 4 bytes each: 1,920,000 bytes.
  noise.rgba.resize(size_t{noise.width} * noise.height * 4);
  for (size_t i = 0; i < noise.rgba.size(); ++i) {
    // Every fourth byte is alpha and stays at 255, so the pixels are opaque; the fixed seed gives
    // the same noise on each run.
    noise.rgba[i] = i % 4 == 3 ? 255 : static_cast<uint8_t>(rng());
  }
  Bytes png = testing::PngOf(noise);
  // Guards the test itself: a PNG of 1 MiB or less would not exercise a large transfer.
  ASSERT_GT(png.size(), 1u << 20);
  ASSERT_TRUE(clip_->WriteImageDIB(png));
  std::string served = Shell("xclip -selection clipboard -o -t image/png");
  EXPECT_EQ(HashImageBytes(AsBytes(served)), HashImageBytes(png));

  std::string big(5u << 20, 'x');
  // Breaks the 5,242,880 bytes into lines, with a line feed at every 97th position starting at 0.
  for (size_t i = 0; i < big.size(); i += 97) {
    big[i] = '\n';
  }
  XclipSets("UTF8_STRING", big);
  auto text = clip_->Read();
  ASSERT_TRUE(text) << text.error().message();
  EXPECT_EQ(text->Kind, "text");
  // Size and hash stand in for the text, so a mismatch does not print megabytes.
  EXPECT_EQ(text->Text.size(), big.size());
  EXPECT_EQ(text->Hash, HashText(big));
}

}  // namespace
}  // namespace murvane::clipboard
