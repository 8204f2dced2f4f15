// Folder expansion, source information and the re-proving open, on real
// files in a temporary folder.
#include "sender/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "sender/test_util.h"

namespace murvane::sender {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using testing::WriteText;

TEST(ExpandFilePathsTest, EachFileOnceByIdentityInFolderOrder) {
  TempDir tmp;
  fs::path dir = tmp.path() / "docs";
  WriteText(dir / "README.txt", "upper");
  WriteText(dir / "Readme.txt", "mixed");
  WriteText(dir / "b.txt", "b");
  WriteText(dir / "sub" / "c.txt", "c");
  fs::path elsewhere = tmp.path() / "other";
  fs::create_directories(elsewhere);
  ASSERT_EQ(::link((dir / "b.txt").c_str(), (elsewhere / "b-link.txt").c_str()), 0);

  // Relative spellings become absolute.
  ASSERT_EQ(::chdir(tmp.path().c_str()), 0);
  auto got =
      ExpandFilePaths({" docs ", "", (dir / "Readme.txt").string(), "other/../docs/./Readme.txt",
                       (elsewhere / "b-link.txt").string(), (tmp.path() / "missing").string()});
  ASSERT_TRUE(got) << got.error().message();
  const std::string base = fs::canonical(dir).string();
  EXPECT_EQ(*got, (std::vector<std::string>{base + "/README.txt", base + "/Readme.txt",
                                            base + "/b.txt"}));

  // The same file named twice directly: the first spelling stays.
  auto twice = ExpandFilePaths({(elsewhere / "b-link.txt").string(), (dir / "b.txt").string()});
  ASSERT_TRUE(twice);
  EXPECT_EQ(*twice, (std::vector<std::string>{fs::canonical(elsewhere).string() + "/b-link.txt"}));
}

TEST(ExpandFilePathsTest, NothingToSend) {
  TempDir tmp;
  fs::create_directories(tmp.path() / "empty" / "only-a-folder");
  for (const auto& paths : {std::vector<std::string>{(tmp.path() / "empty").string()},
                            std::vector<std::string>{(tmp.path() / "nope.txt").string(), "   "},
                            std::vector<std::string>{}}) {
    auto got = ExpandFilePaths(paths);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), "未找到可发送的文件（空文件夹或路径不存在）");
  }
}

TEST(OpenSelectedFileTest, ReprovesTheFileAtEveryOpen) {
  TempDir tmp;
  fs::path p = tmp.path() / "a.bin";
  WriteText(p, "0123456789");
  auto info = relaySourceInfo(p.string());
  ASSERT_TRUE(info) << info.error().message();
  ASSERT_TRUE(openSelectedFile(p.string(), *info));

  struct Case {
    std::string name;
    std::function<void()> change;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"edited in place (size)", [&] { WriteText(p, "0123456789ab"); }, "源文件已改变，请重新选择"},
      {"replaced by a rename",
       [&] {
         WriteText(tmp.path() / "new.bin", "0123456789");
         fs::rename(tmp.path() / "new.bin", p);
       },
       "源文件已改变，请重新选择"},
      {"removed", [&] { fs::remove(p); }, "源文件不可用"},
      {"a link now",
       [&] {
         fs::remove(p);
         fs::create_symlink(tmp.path() / "target", p);
       },
       "源文件不可用"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::error_code ec;
    fs::remove(p, ec);
    WriteText(tmp.path() / "target", "x");
    WriteText(p, "0123456789");
    auto fresh = relaySourceInfo(p.string());
    ASSERT_TRUE(fresh);
    c.change();
    auto f = openSelectedFile(p.string(), *fresh);
    ASSERT_FALSE(f);
    EXPECT_EQ(f.error().message(), c.want);
  }

  // Same size, new modification time: changed too.
  std::error_code ec;
  fs::remove(p, ec);
  WriteText(p, "0123456789");
  auto fresh = relaySourceInfo(p.string());
  ASSERT_TRUE(fresh);
  struct timespec times[2] = {{0, UTIME_OMIT},
                              {fresh->mod_time.time_since_epoch().count() / 1000000000 + 5, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, 0), 0);
  auto f = openSelectedFile(p.string(), *fresh);
  ASSERT_FALSE(f);
  EXPECT_EQ(f.error().message(), "源文件已改变，请重新选择");
}

TEST(ReadersTest, BufferedAndSectionReadersOwnTheirFile) {
  TempDir tmp;
  fs::path p = tmp.path() / "r.bin";
  std::string data(1'500'000, '\0');
  for (size_t i = 0; i < data.size(); ++i) {
    data[i] = static_cast<char>(i * 7);
  }
  WriteText(p, data);
  auto read_all = [](ReadCloser& r, size_t piece) {
    std::string out;
    std::vector<uint8_t> buf(piece);
    for (;;) {
      auto n = r.Read(buf);
      EXPECT_TRUE(n);
      if (!n || *n == 0) {
        return out;
      }
      out.append(reinterpret_cast<const char*>(buf.data()), *n);
    }
  };
  for (size_t piece : {size_t{1000}, size_t{600'000}}) {
    auto f = openSelectedFile(p.string(), std::nullopt);
    ASSERT_TRUE(f);
    bufferedFileCloser whole(std::move(*f));
    EXPECT_EQ(read_all(whole, piece), data);
    EXPECT_TRUE(whole.Close());
    auto again = whole.Close();
    ASSERT_FALSE(again);
    EXPECT_NE(again.error().message().find("invalid argument"), std::string::npos);
  }
  auto f = openSelectedFile(p.string(), std::nullopt);
  ASSERT_TRUE(f);
  sectionFileCloser part(std::move(*f), 1'000'000, 300'000);
  EXPECT_EQ(read_all(part, 4096), data.substr(1'000'000, 300'000));
  EXPECT_TRUE(part.Close());
  EXPECT_FALSE(part.Close());
}

}  // namespace
}  // namespace murvane::sender
