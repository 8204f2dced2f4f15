// The autostart and send-to entries as a desktop reads them, the places
// they go without a usable home, and the executable they name.
#include "platform/desktop_entries.h"

#include <stb/stb_image.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>

#include <gtest/gtest.h>

#include "core/files.h"
#include "core/test_temp_dir.h"

namespace murvane::platform {
namespace {

namespace fs = std::filesystem;

// Sets (or, with nullopt, removes) environment variables for one scope.
class ScopedEnv {
 public:
  ScopedEnv(std::initializer_list<std::pair<const char*, std::optional<std::string>>> vars) {
    for (const auto& [name, value] : vars) {
      const char* old = std::getenv(name);
      saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
      if (value) {
        ::setenv(name, value->c_str(), 1);
      } else {
        ::unsetenv(name);
      }
    }
  }
  ~ScopedEnv() {
    for (const auto& [name, value] : saved_) {
      if (value) {
        ::setenv(name.c_str(), value->c_str(), 1);
      } else {
        ::unsetenv(name.c_str());
      }
    }
  }

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

TEST(AutostartEntry, IsOnAsTheDesktopReadsItAtLogIn) {
  testing::TempDir tmp;
  auto entry = Autostart::For(tmp.path() / "config", "/opt/Murvane App/murvane");
  const std::string written = entry.contents();
  struct readCase {
    const char* name;
    std::optional<std::string> text;  // nullopt: no file
    bool on;
  };
  const readCase cases[] = {
      {"no file", std::nullopt, false},
      {"as written", written, true},
      {"hidden", written + "Hidden=true\n", false},
      {"switched off by the desktop", written + "X-GNOME-Autostart-enabled=false\n", false},
      {"blank Exec", "[Desktop Entry]\nType=Application\nName=Murvane\nExec=   \n", false},
      {"no Exec", "[Desktop Entry]\nType=Application\nName=Murvane\n", false},
      {"shown again", written + "Hidden=false\n", true},
      {"not a key file", "Exec=\"/x\" --tray\n", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(entry.file());
    if (c.text) {
      fs::create_directories(entry.file().parent_path());
      ASSERT_TRUE(WriteFileAtomic(entry.file(), *c.text, 0644));
    }
    auto on = entry.IsEnabled();
    ASSERT_TRUE(on) << on.error().message();
    EXPECT_EQ(*on, c.on);
  }

  // A folder in its place: off, with the error.
  fs::remove(entry.file());
  fs::create_directories(entry.file());
  auto folder = entry.IsEnabled();
  ASSERT_FALSE(folder);
  EXPECT_NE(folder.error().message().find("is a directory"), std::string::npos)
      << folder.error().message();
  fs::remove(entry.file());

  // Switched on over a hidden entry: the whole entry is replaced.
  ASSERT_TRUE(WriteFileAtomic(entry.file(), written + "Hidden=true\n", 0644));
  ASSERT_TRUE(entry.SetEnabled(true));
  EXPECT_EQ(ReadFile(entry.file()).value_or(""), written);
  EXPECT_TRUE(*entry.IsEnabled());
  struct stat st {};
  ASSERT_EQ(::stat(entry.file().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  // Off twice: both succeed.
  EXPECT_TRUE(entry.SetEnabled(false));
  EXPECT_TRUE(entry.SetEnabled(false));
  EXPECT_FALSE(fs::exists(entry.file()));
}

TEST(SendToEntry, CarriesItsDescriptionFolderAndIcon) {
  testing::TempDir tmp;
  const fs::path data = tmp.path() / "data";
  auto entry = SendToEntry::For(data, "/opt/My App/murvane");
  const std::string& text = entry.contents();
  for (const char* line :
       {"Comment=使用 Murvane 发送文件到默认目标设备\n", "Exec=\"/opt/My App/murvane\" --send %F\n",
        "Path=/opt/My App\n", "Icon=murvane\n", "MimeType=application/octet-stream;\n",
        "NoDisplay=true\n"}) {
    EXPECT_NE(text.find(line), std::string::npos) << line << text;
  }
  EXPECT_FALSE(*entry.IsEnabled());
  EXPECT_TRUE(entry.SetEnabled(false)) << "removing a missing entry";
  ASSERT_TRUE(entry.SetEnabled(true));
  EXPECT_TRUE(*entry.IsEnabled());
  for (int size : {32, 256}) {
    const std::string side = std::to_string(size);
    auto png = ReadFile(data / "icons" / "hicolor" / (side + "x" + side) / "apps" / "murvane.png");
    ASSERT_TRUE(png) << side;
    int w = 0, h = 0, n = 0;
    ASSERT_TRUE(stbi_info_from_memory(reinterpret_cast<const stbi_uc*>(png->data()),
                                      static_cast<int>(png->size()), &w, &h, &n));
    EXPECT_EQ(w, size);
    EXPECT_EQ(h, size);
  }
  // Deleted by hand, then switched off: success.
  fs::remove(entry.file());
  EXPECT_FALSE(*entry.IsEnabled());
  EXPECT_TRUE(entry.SetEnabled(false));
  // Any file there counts as on.
  fs::create_directories(entry.file());
  EXPECT_TRUE(*entry.IsEnabled());
}

TEST(DesktopEntryPlaces, WithoutAnAbsoluteHomeNothingIsWrittenAndEachSaysWhy) {
  testing::TempDir tmp;
  struct envCase {
    const char* name;
    std::optional<std::string> home;
  };
  const envCase cases[] = {{"HOME unset", std::nullopt}, {"HOME relative", "home/me"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedEnv env(
        {{"HOME", c.home}, {"XDG_CONFIG_HOME", std::nullopt}, {"XDG_DATA_HOME", "relative/data"}});
    auto autostart = Autostart::ForCurrentUser();
    auto st = autostart.SetEnabled(true);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(),
              "open autostart dir: neither XDG_CONFIG_HOME nor HOME is an absolute path");
    EXPECT_FALSE(autostart.IsEnabled());
    EXPECT_FALSE(autostart.SetEnabled(false));
    auto sendto = SendToEntry::ForCurrentUser();
    st = sendto.SetEnabled(true);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(),
              "resolve data dir: neither XDG_DATA_HOME nor HOME is an absolute path");
    auto on = sendto.IsEnabled();
    ASSERT_FALSE(on);
    EXPECT_EQ(on.error().message(), st.error().message());
    EXPECT_FALSE(sendto.SetEnabled(false));
  }
  EXPECT_FALSE(fs::exists("/.config/autostart/Murvane.desktop"));
  // An absolute XDG folder is enough without HOME.
  ScopedEnv env({{"HOME", std::nullopt}, {"XDG_CONFIG_HOME", (tmp.path() / "c").string()}});
  auto autostart = Autostart::ForCurrentUser();
  EXPECT_EQ(autostart.file(), tmp.path() / "c" / "autostart" / "Murvane.desktop");
  ASSERT_TRUE(autostart.SetEnabled(true));
  auto exe = ResolveExecutable();
  ASSERT_TRUE(exe);
  EXPECT_NE(ReadFile(autostart.file()).value_or("").find("Exec=\"" + exe->string() + "\" --tray"),
            std::string::npos);
}

TEST(DesktopEntryPlaces, AnAutostartFolderThatCannotBeMadeIsReportedAsSuch) {
  testing::TempDir tmp;
  ASSERT_TRUE(WriteFileAtomic(tmp.path() / "file", "x", 0644));
  ScopedEnv env({{"XDG_CONFIG_HOME", (tmp.path() / "file").string()}});
  auto st = Autostart::ForCurrentUser().SetEnabled(true);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message().rfind("open autostart dir: ", 0), 0u) << st.error().message();
}

TEST(ResolveExecutable, ANameThatIsGoneIsNeverGuessed) {
  testing::TempDir tmp;
  const fs::path program = tmp.path() / "murvane";
  ASSERT_TRUE(WriteFileAtomic(program, "#!/bin/sh\n", 0755));
  const fs::path plain = tmp.path() / "plain.txt";
  ASSERT_TRUE(WriteFileAtomic(plain, "x", 0644));
  struct linkCase {
    const char* name;
    std::optional<std::string> target;  // nullopt: no link at all
    std::optional<fs::path> resolved;   // nullopt: an error
  };
  const linkCase cases[] = {
      {"the program", program.string(), program},
      {"replaced while running", program.string() + " (deleted)", program},
      {"deleted and gone", (tmp.path() / "gone").string() + " (deleted)", std::nullopt},
      {"deleted, not executable", plain.string() + " (deleted)", std::nullopt},
      {"no link", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path link = tmp.path() / "exe";
    fs::remove(link);
    if (c.target) {
      fs::create_symlink(*c.target, link);
    }
    auto got = ResolveExecutable(link);
    if (c.resolved) {
      ASSERT_TRUE(got) << got.error().message();
      EXPECT_EQ(*got, *c.resolved);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().message().rfind("resolve executable path: ", 0), 0u)
          << got.error().message();
    }
  }
}

TEST(QuoteExecArgument, QuotesBothLevels) {
  EXPECT_EQ(QuoteExecWord("/a b/\"c\"$`\\%"), "\"/a b/\\\"c\\\"\\$\\`\\\\%%\"");
  EXPECT_EQ(QuoteExecArgument("/a\\b"), "\"/a\\\\\\\\b\"");
  EXPECT_EQ(EscapeEntryString(" lead\ttab"), "\\slead\\ttab");
}

}  // namespace
}  // namespace murvane::platform
