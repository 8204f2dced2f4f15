/*
 * Checks the drawn QR symbol from the outside: the PNG is decoded back to pixels and, through the
 * external program zbarimg, to text that must equal the encoded link. The two tests that read
 * symbols look for the program first and skip without it; the failure test needs no tool. Their
 * path is a pairing link, EncodePNG, DecodeGrey for the pixel checks, then a file in a temporary
 * folder that ReadQR hands to a child process.
 */
#include "config/qr_png.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <stb/stb_image.h>
#include <stb/stb_image_write.h>

#include "config/config.h"
#include "config/pair_uri.h"
#include "config/test_util.h"
#include "core/files.h"

// POSIX leaves declaring environ to the program. ReadQR passes it to posix_spawn so that the child
// gets this process's environment.
extern char** environ;

namespace murvane::config {
namespace {

using testing::TempDir;

// zbarimg from the PATH, or empty when it is not installed.
std::string FindZbar() {
  const char* path = std::getenv("PATH");
  std::string dirs = path != nullptr ? path : "/usr/bin:/bin";
  size_t start = 0;
  // The bound includes dirs.size() so that an empty last entry is still looked at; an empty entry
  // gives the relative path "zbarimg", which means the current directory. With "/usr/bin:/bin"
  // start goes 0, 9, 14, and 14 is past the length of 13.
  while (start <= dirs.size()) {
    size_t end = dirs.find(':', start);
    if (end == std::string::npos) end = dirs.size();
    auto candidate = std::filesystem::path(dirs.substr(start, end - start)) / "zbarimg";
    if (::access(candidate.c_str(), X_OK) == 0) return candidate.string();
    start = end + 1;
  }
  return {};
}

// What zbarimg reads from the PNG file (QR codes only), or nullopt when it
// finds nothing. zbarimg ends each symbol with a line feed.
std::optional<std::string> ReadQR(const std::string& zbar, const std::filesystem::path& png) {
  int out[2];
  if (::pipe(out) != 0) return std::nullopt;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_addclose(&actions, out[0]);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  std::vector<std::string> args = {zbar,        "--quiet",         "--raw",
                                   "-Sdisable", "-Sqrcode.enable", png.string()};
  // argv borrows the buffers of args, so args must stay alive and unchanged until posix_spawn
  // returns.
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  const int rc = posix_spawn(&pid, zbar.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  std::string text;
  char buf[4096];
  ssize_t n = 0;
  // End of file comes only once each copy of the write end is closed, which is why the parent
  // gives up its own copy first. Emptying the pipe before waitpid keeps a child with much output
  // from blocking on a full pipe.
  while (rc == 0 && (n = ::read(out[0], buf, sizeof buf)) > 0)
    text.append(buf, static_cast<size_t>(n));
  ::close(out[0]);
  // After a failed spawn there is no child to wait for, and both pipe ends are already closed
  // here.
  if (rc != 0) return std::nullopt;
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
  if (!text.empty() && text.back() == '\n') text.pop_back();
  return text;
}

// Pixels lie row by row without padding, so (x, y) is at y * width + x.
struct Grey {
  int width = 0;
  int height = 0;
  std::vector<uint8_t> pix;
  [[nodiscard]] bool Dark(int x, int y) const {
    return pix[static_cast<size_t>(y * width + x)] < 128;
  }
};

// Asking stb for one channel makes it convert whatever the file holds; channels only receives the
// file's own count. The check is an EXPECT because gtest's ASSERT macros need a function that
// returns void. When decoding fails, pix stays empty.
Grey DecodeGrey(const Bytes& png) {
  Grey g;
  int channels = 0;
  std::unique_ptr<unsigned char, void (*)(void*)> px(
      stbi_load_from_memory(png.data(), static_cast<int>(png.size()), &g.width, &g.height,
                            &channels, 1),
      stbi_image_free);
  EXPECT_NE(px, nullptr) << stbi_failure_reason();
  if (px) g.pix.assign(px.get(), px.get() + static_cast<size_t>(g.width) * g.height);
  return g;
}

// Reads the error-correction level from the format bits next to the top-left
// finder pattern: 0 = M, 1 = L, 2 = H, 3 = Q.
int ErrorCorrectionLevel(const Grey& g) {
  int origin = 0;
  while (origin < g.width && !g.Dark(origin, origin)) ++origin;
  // Walks right until the light separator beside the finder. A 21-module symbol drawn at 320
  // pixels has scale 320 / 29 = 11 and origin (320 - 231) / 2 = 44, so run is 77 and the division
  // below gives 11 again.
  int run = 0;
  while (origin + run < g.width && g.Dark(origin + run, origin)) ++run;
  const int scale = run / 7;  // the finder's top row is seven dark modules
  // Half a module is added so that the sample is taken at the module's centre, not on its edge.
  auto module = [&](int mx, int my) {
    return g.Dark(origin + mx * scale + scale / 2, origin + my * scale + scale / 2) ? 1 : 0;
  };
  // Format bits 14 and 13 sit at (0, 8) and (1, 8), masked with 1 and 0.
  return ((module(0, 8) ^ 1) << 1) | module(1, 8);
}

// Both reading tests build their link from this configuration, so BuildPairURI is given a name
// with a space and multi-byte UTF-8 characters.
Config PairedWithChineseName() {
  Config cfg;
  cfg.ServerURL = "https://relay.example.com";
  cfg.Token = "q8Wm0y3Jk2V_pL9-rT5xZc1nB7hD4fGa";
  cfg.DeviceID = "win-1a2b3c4d";
  cfg.DeviceName = "客厅 电脑";
  return cfg;
}

TEST(EncodePNG, PairingLinkReadsBackAtEverySize) {
  const std::string zbar = FindZbar();
  if (zbar.empty()) GTEST_SKIP() << "zbarimg (zbar-tools) is not installed; cannot read QR images";
  const std::string link =
      BuildPairURI("192.168.1.20:18443", "AB:CD:EF:01:23", PairedWithChineseName());
  TempDir dir;
  struct Case {
    int asked;
    int want;
  };
  // 0 and -1 fall back to the default of 320. The others must come out to the pixel, even where
  // the module count does not divide the size and the rest becomes border.
  for (const Case c :
       {Case{0, 320}, Case{-1, 320}, Case{320, 320}, Case{173, 173}, Case{600, 600}}) {
    SCOPED_TRACE(c.asked);
    auto png = EncodePNG(link, c.asked);
    ASSERT_TRUE(png.has_value()) << png.error().message();
    const Grey g = DecodeGrey(*png);
    EXPECT_EQ(g.width, c.want);
    EXPECT_EQ(g.height, c.want);
    EXPECT_EQ(ErrorCorrectionLevel(g), 0) << "want level M";
    const auto file = dir.path() / ("qr-" + std::to_string(c.asked) + ".png");
    ASSERT_TRUE(WriteFileAtomic(file, std::string(png->begin(), png->end()), 0600).has_value());
    EXPECT_EQ(ReadQR(zbar, file), link);
  }
}

TEST(EncodePNG, SmallestSizeIsOnePixelPerModule) {
  const std::string zbar = FindZbar();
  if (zbar.empty()) GTEST_SKIP() << "zbarimg (zbar-tools) is not installed; cannot read QR images";
  const std::string link = BuildPairURI("10.0.0.2:18443", "", PairedWithChineseName());
  int smallest = 0;
  // Sizes below the module count are refused, so the first success is that count itself, drawn at
  // one pixel per module.
  for (int size = 1; size <= 320 && smallest == 0; ++size) {
    if (EncodePNG(link, size).has_value()) smallest = size;
  }
  ASSERT_GT(smallest, 0);
  // A symbol is 17 + 4v modules wide for version v, plus the quiet zones.
  EXPECT_EQ((smallest - 2 * kQRQuietZone - 17) % 4, 0) << smallest;

  auto png = EncodePNG(link, smallest);
  ASSERT_TRUE(png.has_value());
  const Grey g = DecodeGrey(*png);
  EXPECT_EQ(g.width, smallest);
  // Covers the top row, the left column and row 3, the last row of the top quiet zone.
  for (int i = 0; i < smallest; ++i) {
    ASSERT_FALSE(g.Dark(i, 0) || g.Dark(0, i) || g.Dark(i, kQRQuietZone - 1))
        << "quiet zone at " << i;
  }
  // zbar needs more than one pixel per module: read it scaled up four times.
  constexpr int kUp = 4;
  std::vector<uint8_t> up(static_cast<size_t>(smallest * kUp) *
                          static_cast<size_t>(smallest * kUp));
  // Integer division maps each 4 by 4 block to one source pixel, so modules keep hard edges.
  for (int y = 0; y < smallest * kUp; ++y) {
    for (int x = 0; x < smallest * kUp; ++x) {
      up[static_cast<size_t>(y * smallest * kUp + x)] = g.Dark(x / kUp, y / kUp) ? 0 : 255;
    }
  }
  std::string scaled;
  auto append = [](void* ctx, void* data, int n) {
    static_cast<std::string*>(ctx)->append(static_cast<const char*>(data), static_cast<size_t>(n));
  };
  ASSERT_NE(stbi_write_png_to_func(append, &scaled, smallest * kUp, smallest * kUp, 1, up.data(),
                                   smallest * kUp),
            0);
  TempDir dir;
  const auto file = dir.path() / "qr.png";
  ASSERT_TRUE(WriteFileAtomic(file, scaled, 0600).has_value());
  EXPECT_EQ(ReadQR(zbar, file), link);
}

TEST(EncodePNG, Failures) {
  struct Case {
    const char* name;
    std::string content;
    int size;
    std::string want;
  };
  // EncodePNG checks the upper size limit first, then the content, and the lower size limit last,
  // because that one needs the symbol's width. 3000 bytes stay under the 8192 checked up front, so
  // that refusal comes from the encoder's ERANGE.
  const Case cases[] = {
      {"no content", "", 320, "encode qr png: no data to encode"},
      {"more than a symbol holds", std::string(3000, 'x'), 320,
       "encode qr png: input too long for a qr code"},
      // One character fits version 1: 21 modules and two quiet zones of 4.
      {"size below the symbol and its quiet zone", "T", 20,
       "encode qr png: size 20 is smaller than the 29 modules of the symbol and its quiet zone"},
      {"size above the limit", "murvane://pair?url=&token=T", kMaxQRSize + 1,
       "encode qr png: size 4097 exceeds the limit of 4096"},
  };
  for (const auto& c : cases) {
    auto png = EncodePNG(c.content, c.size);
    ASSERT_FALSE(png.has_value()) << c.name;
    EXPECT_EQ(png.error().message(), c.want) << c.name;
  }
}

}  // namespace
}  // namespace murvane::config
