// The handler of notice addresses: what is written, what the registration
// test accepts, and the same test against GIO's own reading of the files.
#include "platform/notice_handler.h"

#include <glib.h>
#include <sys/stat.h>

#include <cstdlib>

#include <gtest/gtest.h>

#include "core/files.h"
#include "core/test_temp_dir.h"
#include "platform/desktop_entries.h"

namespace murvane::platform {
namespace {

namespace fs = std::filesystem;

constexpr const char* kExe = "/opt/My App/murvane";

TEST(NoticeRegistration, MatchesOnlyAnEntryAndDefaultThatLeadToThisExecutable) {
  const std::string right = NoticeEntryText(kExe);
  const std::string command = NoticeCommand(kExe);
  EXPECT_EQ(command, "\"/opt/My App/murvane\" --murvane-notice %u");
  auto replaced = [&](const std::string& from, const std::string& to) {
    std::string t = right;
    t.replace(t.find(from), from.size(), to);
    return t;
  };
  const SchemeDefault ours{std::string(kNoticeHandlerID), command};
  struct matchCase {
    const char* name;
    std::string exe;
    std::optional<std::string> entry;  // nullopt: no readable file
    std::optional<SchemeDefault> association;
    bool matches;
  };
  const matchCase cases[] = {
      {"the right entry", kExe, right, ours, true},
      {"another executable", "/usr/bin/murvane", right, ours, false},
      {"Exec with a quoted %1", kExe, replaced("%u", "\"%1\""), ours, false},
      {"Exec with extra text", kExe, replaced("%u", "%u --debug"), ours, false},
      {"no MimeType", kExe, replaced("MimeType=x-scheme-handler/murvane-notice;\n", ""), ours,
       false},
      {"MimeType of another scheme", kExe, replaced("murvane-notice;", "murvane-other;"), ours,
       false},
      {"DBusActivatable", kExe, right + "DBusActivatable=true\n", ours, false},
      {"DBusActivatable off", kExe, right + "DBusActivatable=false\n", ours, true},
      {"another Name", kExe, replaced("Name=Murvane", "Name=Other"), ours, false},
      {"no entry file", kExe, std::nullopt, ours, false},
      {"no default in mimeapps.list", kExe, right, std::nullopt, false},
      {"a default naming another entry", kExe, right, SchemeDefault{"other.desktop", command},
       false},
      {"a default with another command", kExe, right,
       SchemeDefault{std::string(kNoticeHandlerID), "\"/usr/bin/murvane\" --murvane-notice %u"},
       false},
      {"E with a quote", "/opt/a\"b/murvane", NoticeEntryText("/opt/a\"b/murvane"),
       SchemeDefault{std::string(kNoticeHandlerID), NoticeCommand("/opt/a\"b/murvane")}, false},
      {"E with a percent", "/opt/a%b/murvane", NoticeEntryText("/opt/a%b/murvane"),
       SchemeDefault{std::string(kNoticeHandlerID), NoticeCommand("/opt/a%b/murvane")}, false},
      {"E relative", "murvane", NoticeEntryText("murvane"),
       SchemeDefault{std::string(kNoticeHandlerID), NoticeCommand("murvane")}, false},
      {"E with $ and backslash", "/opt/a$b\\c/murvane", NoticeEntryText("/opt/a$b\\c/murvane"),
       SchemeDefault{std::string(kNoticeHandlerID), NoticeCommand("/opt/a$b\\c/murvane")}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    bool asked = false;
    bool got = sendRegistrationMatches(
        c.exe,
        [&]() -> std::optional<DesktopEntryKeys> {
          if (!c.entry) return std::nullopt;
          return ParseDesktopEntry(*c.entry);
        },
        [&] {
          asked = true;
          return c.association;
        });
    EXPECT_EQ(got, c.matches);
    if (c.name == std::string("another executable")) {
      EXPECT_FALSE(asked) << "the entry fails first";
    }
  }
}

TEST(NoticeRegistration, FirstExecWordUnquotesAsTheDesktopDoes) {
  EXPECT_EQ(FirstExecWord("\"/a b/\\\"q\\$\\`\\\\\" --x"), "/a b/\"q$`\\");
  EXPECT_EQ(FirstExecWord("/usr/bin/murvane --x"), "/usr/bin/murvane");
  EXPECT_EQ(FirstExecWord("\"/unterminated"), std::nullopt);
}

TEST(NoticeRegistration, WritesWhatIsMissingOrNotOursAndKeepsTheOtherDefaults) {
  testing::TempDir tmp;
  const NoticeHandlerPlace place{tmp.path() / "data" / "applications" / "murvane-notice.desktop",
                                 tmp.path() / "config" / "mimeapps.list"};
  fs::create_directories(place.mimeapps.parent_path());
  const std::string others =
      "# mine\n[Default Applications]\ntext/html=firefox.desktop\n"
      "x-scheme-handler/murvane-notice=other.desktop;\n\n[Added Associations]\n"
      "image/png=gimp.desktop;\n";
  ASSERT_TRUE(WriteFileAtomic(place.mimeapps, others, 0600));

  ASSERT_TRUE(RegisterNoticeHandler(place, kExe));
  EXPECT_EQ(ReadFile(place.entry).value_or(""), NoticeEntryText(kExe));
  const std::string list = ReadFile(place.mimeapps).value_or("");
  for (const char* kept :
       {"# mine", "text/html=firefox.desktop", "[Added Associations]", "image/png=gimp.desktop;",
        "x-scheme-handler/murvane-notice=murvane-notice.desktop"}) {
    EXPECT_NE(list.find(kept), std::string::npos) << kept << "\n" << list;
  }
  EXPECT_EQ(list.find("other.desktop"), std::string::npos) << list;
  struct stat st {};
  ASSERT_EQ(::stat(place.entry.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  const ino_t entryInode = st.st_ino;
  ASSERT_EQ(::stat(place.mimeapps.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  const ino_t listInode = st.st_ino;

  // Ours already: nothing is rewritten.
  ASSERT_TRUE(RegisterNoticeHandler(place, kExe));
  ASSERT_EQ(::stat(place.entry.c_str(), &st), 0);
  EXPECT_EQ(st.st_ino, entryInode);
  ASSERT_EQ(::stat(place.mimeapps.c_str(), &st), 0);
  EXPECT_EQ(st.st_ino, listInode);

  // Another program's entry is replaced by this one's.
  ASSERT_TRUE(RegisterNoticeHandler(place, "/usr/bin/murvane"));
  EXPECT_EQ(ReadFile(place.entry).value_or(""), NoticeEntryText("/usr/bin/murvane"));

  // A list that is no key file is left as it is.
  ASSERT_TRUE(WriteFileAtomic(place.mimeapps, "not [a key file\n", 0644));
  EXPECT_FALSE(RegisterNoticeHandler(place, kExe));
  EXPECT_EQ(ReadFile(place.mimeapps).value_or(""), "not [a key file\n");
}

TEST(NoticeRegistration, WithoutAnAbsoluteHomeNothingIsWritten) {
  const char* home = std::getenv("HOME");
  const std::string saved = home ? home : "";
  ::unsetenv("HOME");
  ::unsetenv("XDG_DATA_HOME");
  ::unsetenv("XDG_CONFIG_HOME");
  auto st = RegisterNoticeHandlerForCurrentUser();
  if (home) ::setenv("HOME", saved.c_str(), 1);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(),
            "resolve data dir: neither XDG_DATA_HOME nor HOME is an absolute path");
}

// The registration as GIO reads it, for this test program. GLib keeps the
// user folders of its first look, so this runs in a process of its own
// (as CTest runs each test) and skips when GLib looked elsewhere before.
TEST(NoticeRegistration, GioFindsTheHandlerAndTheTestFollowsItsChanges) {
  testing::TempDir tmp;
  const fs::path data = tmp.path() / "data";
  const fs::path config = tmp.path() / "config";
  ::setenv("XDG_DATA_HOME", data.c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", config.c_str(), 1);
  if (fs::path(g_get_user_data_dir()) != data) {
    GTEST_SKIP() << "GLib read the user folders before this test";
  }
  ASSERT_TRUE(RegisterNoticeHandlerForCurrentUser());
  EXPECT_TRUE(sendRegistered());

  auto place = NoticeHandlerForCurrentUser();
  ASSERT_TRUE(place);
  const std::string entry = ReadFile(place->entry).value_or("");
  // The entry runs another program: no longer this one's.
  ASSERT_TRUE(WriteFileAtomic(place->entry, NoticeEntryText("/usr/bin/true"), 0644));
  EXPECT_FALSE(sendRegistered());
  ASSERT_TRUE(WriteFileAtomic(place->entry, entry, 0644));
  EXPECT_TRUE(sendRegistered());
  ::unsetenv("XDG_DATA_HOME");
  ::unsetenv("XDG_CONFIG_HOME");
}

}  // namespace
}  // namespace murvane::platform
