/*
 * Exercises the store against real files in temporary folders: opening, importing, normalising,
 * saving, identity counters, listeners and locking, and then the path helpers. A typical case puts
 * a config.json in place, opens it through the fixture, changes it with Update or updateIf, and
 * compares the returned copy, Get and the file with each other. A backdated modification time
 * reveals rewrites, folders placed where files belong provoke I/O errors, and test hooks replace
 * the random source and the rename step. The threaded cases coordinate through flags, condition
 * variables or the lock under test.
 */
#include "config/store.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "config/config_file_internal.h"
#include "config/config_json.h"
#include "config/paths.h"
#include "config/test_util.h"
#include "core/crypto.h"

namespace murvane::config {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using testing::ModeOf;
using testing::ReadText;
using ::testing::StartsWith;
using testing::TempDir;
using testing::WriteText;

constexpr const char* kToken = "abcdefghijklmnopqrstuvwxyz012345";

// Gives a configuration already in normal form, so that saving and loading it yields an equal
// value. The identity fields are fixed because several tests compare against a second call of this
// function; an empty token, for instance, would be filled with random text each time.
Config Normalised() {
  Config c;
  c.DeviceID = "win-0a1b2c3d";
  c.DeviceName = "desk";
  c.Token = kToken;
  EXPECT_TRUE(c.Normalize().has_value());
  return c;
}

struct timespec MtimeOf(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0);
  return st.st_mtim;
}

// Dates the file back so that any rewrite shows in its modification time.
void Backdate(const fs::path& p) {
  // The first entry is the access time and the second the modification time; tests that name the
  // expected time directly repeat this pair.
  struct timespec times[2] = {{1600000000, 123}, {1600000000, 123}};
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, 0), 0);
}

// Nanoseconds count too, so a rewrite within the same second still shows.
bool SameTime(const struct timespec& a, const struct timespec& b) {
  return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

// A failed decode is recorded as a test failure and gives a default Config, so the caller's
// comparison can go on without touching a missing value.
Config DecodeFile(const fs::path& p) {
  auto decoded = unmarshalConfigWithDefaults(ReadText(p));
  EXPECT_TRUE(decoded.has_value());
  return decoded ? decoded->config : Config{};
}

// The store over a folder of its own; tests that start empty pass no
// portable path, so nothing beside the test binary is imported.
class StoreTest : public ::testing::Test {
 protected:
  // Only the path is built here. The folder does not exist until a test or the store makes it,
  // which lets the first-run tests check its mode or its absence.
  fs::path Dir() const { return dir_.path() / "Murvane"; }
  fs::path Path() const { return Dir() / "config.json"; }

  // Returns null after recording the failure, so callers assert on the pointer before they use it.
  // created_ changes only on success and describes the latest successful call.
  std::unique_ptr<Store> Open(const fs::path& portable = {}) {
    auto opened = OpenStore(Path(), portable);
    EXPECT_TRUE(opened.has_value()) << (opened ? "" : opened.error().message());
    if (!opened) {
      return nullptr;
    }
    created_ = opened->created;
    return std::move(opened->store);
  }

  // Writes the same encoding the store saves, so tests can detect a rewrite by comparing the text
  // byte for byte.
  void WriteConfig(const Config& c) {
    ASSERT_TRUE(MkdirAll(Dir(), 0700).has_value());
    WriteText(Path(), EncodeConfig(c));
  }

  TempDir dir_;
  bool created_ = false;
};

TEST_F(StoreTest, FirstRunWritesDefaults) {
  auto store = Open();
  ASSERT_TRUE(store);
  EXPECT_TRUE(created_);
  Config cfg = store->Get();
  EXPECT_THAT(cfg.DeviceID, ::testing::MatchesRegex("win-[0-9a-f]{8}"));
  EXPECT_THAT(cfg.Token, ::testing::MatchesRegex("[A-Za-z0-9_-]{32}"));
  EXPECT_EQ(ModeOf(Path()), 0600u);
  EXPECT_EQ(ModeOf(Dir()), 0700u);
  EXPECT_FALSE(fs::exists(Path().string() + ".tmp"));

  // Doubled braces are fmt escapes for literal ones; the three single pairs take the device ID,
  // the default device name and the token. Comparing the whole text also pins the key order, the
  // indentation and the final newline.
  const std::string want = fmt::format(R"({{
  "windows_drop_position": {{
    "edge": "top",
    "percent": 50
  }},
  "accent": "indigo",
  "taskbar_scope": "all",
  "taskbar_color": "#FF8A1F",
  "device_id": "{}",
  "device_name": "{}",
  "server_url": "",
  "token": "{}",
  "lan_port": 18443,
  "batch_mode": "atomic",
  "single_image_mode": "bitmap",
  "cache_retention_days": 7,
  "cache_max_mb": 2048,
  "send_lan_only": true,
  "pull_key": "",
  "hotkeys_global": false,
  "auto_sync_clipboard_text": false,
  "auto_sync_clipboard_image": false,
  "hotkey_enabled": true,
  "quick_send_hotkey": "Ctrl+Shift+MouseLeft",
  "relay_max_threads": 6,
  "windows_send_notices": {{
    "enabled": true,
    "start": false,
    "failure": true,
    "success": true,
    "sound": true
  }}
}}
)",
                                       cfg.DeviceID, defaultDeviceName(), cfg.Token);
  EXPECT_EQ(ReadText(Path()), want);

  // A second start loads the same record and leaves the file alone.
  Backdate(Path());
  auto before = MtimeOf(Path());
  auto again = Open();
  ASSERT_TRUE(again);
  EXPECT_FALSE(created_);
  EXPECT_TRUE(again->Get() == cfg);
  EXPECT_TRUE(SameTime(MtimeOf(Path()), before));
}

TEST_F(StoreTest, FirstRunFailsWithoutRandomness) {
  SetRandomSourceForTesting([](std::span<uint8_t>) { return Status(Fail("no entropy")); });
  auto opened = OpenStore(Path(), {});
  // The real source is put back before any assertion, because an ASSERT that returned early would
  // leave the failing one in place for later tests.
  SetRandomSourceForTesting(nullptr);
  ASSERT_FALSE(opened.has_value());
  EXPECT_THAT(opened.error().message(), HasSubstr("no entropy"));
  // Even the folder is absent, so the error came before anything was made on disk.
  EXPECT_FALSE(fs::exists(Dir()));
}

TEST_F(StoreTest, ImportsPortableConfig) {
  fs::path portable = dir_.path() / "portable" / "config.json";
  ASSERT_TRUE(MkdirAll(portable.parent_path(), 0700).has_value());
  // Two values here need normalising: port 0 becomes 18443, and the address loses its trailing
  // slash. send_lan_only is absent and loads as false, although a newly made default configuration
  // has it true.
  const std::string portable_text =
      R"({"device_id":"win-11112222","device_name":"Laptop","token":"tok","lan_port":0,)"
      R"("server_url":"https://relay.example.com/"})";
  WriteText(portable, portable_text);

  auto store = Open(portable);
  ASSERT_TRUE(store);
  EXPECT_FALSE(created_);
  Config cfg = store->Get();
  EXPECT_EQ(cfg.DeviceID, "win-11112222");
  EXPECT_EQ(cfg.DeviceName, "Laptop");
  EXPECT_EQ(cfg.LANPort, 18443);
  EXPECT_EQ(cfg.ServerURL, "https://relay.example.com");
  EXPECT_FALSE(cfg.SendLANOnly);
  // The normalised import is saved at the main path, while the portable file keeps its text
  // exactly.
  EXPECT_TRUE(DecodeFile(Path()) == cfg);
  EXPECT_EQ(ReadText(portable), portable_text);
}

TEST_F(StoreTest, PortableErrors) {
  fs::path portable = dir_.path() / "portable.json";
  WriteText(portable, "{broken");
  auto opened = OpenStore(Path(), portable);
  ASSERT_FALSE(opened.has_value());
  EXPECT_THAT(opened.error().message(),
              StartsWith("parse portable config " + portable.string() + ": "));
  // A failed import must not leave a default configuration behind. The last step of this test
  // relies on that as well, since created is true only if the main file is still missing.
  EXPECT_FALSE(fs::exists(Path()));

  fs::path folder = dir_.path() / "folder.json";
  // A folder exists but cannot be read as a file, so this reaches the read error and not the parse
  // error above.
  fs::create_directory(folder);
  opened = OpenStore(Path(), folder);
  ASSERT_FALSE(opened.has_value());
  EXPECT_THAT(opened.error().message(),
              StartsWith("read portable config " + folder.string() + ": "));

  // A portable path equal to the main path is not an import.
  auto fresh = OpenStore(Path(), Path());
  ASSERT_TRUE(fresh.has_value());
  EXPECT_TRUE(fresh->created);
}

TEST_F(StoreTest, FirstSaveErrors) {
  // A folder where the temporary file belongs makes the first save fail.
  struct Case {
    bool with_portable;
    std::string prefix;
  };
  const Case cases[] = {
      {false, "save default config to " + Path().string() + ": write temp config: "},
      {true, "persist imported config to " + Path().string() + ": write temp config: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.prefix);
    fs::path portable;
    if (c.with_portable) {
      portable = dir_.path() / "portable.json";
      WriteText(portable, R"({"device_name":"Laptop"})");
    }
    // This also makes the parent folder, so the first step that can fail is writing the temporary
    // file. On the second pass the folder is already there, which create_directories does not
    // treat as an error.
    fs::create_directories(Path().string() + ".tmp");
    auto opened = OpenStore(Path(), portable);
    ASSERT_FALSE(opened.has_value());
    EXPECT_THAT(opened.error().message(), StartsWith(c.prefix));
    // The second pass needs this too: with a main file present, the portable one would not be
    // imported at all.
    EXPECT_FALSE(fs::exists(Path()));
  }
}

TEST_F(StoreTest, MainFileErrorsLeaveItUntouched) {
  struct Case {
    const char* text;
  };
  // The first text is not JSON. The other two are, but hold a string or a fraction where a whole
  // number is required, and they must be refused, not converted.
  const Case cases[] = {{"{not json"}, {R"({"lan_port":"18443"})"}, {R"({"cache_max_mb":1.5})"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    ASSERT_TRUE(MkdirAll(Dir(), 0700).has_value());
    WriteText(Path(), c.text);
    Backdate(Path());
    auto opened = OpenStore(Path(), {});
    ASSERT_FALSE(opened.has_value());
    EXPECT_THAT(opened.error().message(), StartsWith("parse config " + Path().string() + ": "));
    EXPECT_EQ(ReadText(Path()), c.text);
    EXPECT_TRUE(SameTime(MtimeOf(Path()), {1600000000, 123}));
  }
  // The file has to go before a folder can take its name. The path then exists, so no default is
  // created, but reading it fails.
  fs::remove(Path());
  fs::create_directories(Path() / "x");
  auto opened = OpenStore(Path(), {});
  ASSERT_FALSE(opened.has_value());
  EXPECT_THAT(opened.error().message(), StartsWith("read config " + Path().string() + ": "));
}

TEST_F(StoreTest, AbsentSendLanOnlyLoadsFalse) {
  Config c = Normalised();
  // Saved as true first, so the false seen after loading can only come from the missing key.
  c.SendLANOnly = true;
  std::string text = EncodeConfig(c);
  // The whole line with its indentation and comma, so that erasing it leaves valid JSON. The
  // assertion below stops the test if the output format changes, before erase would be called with
  // npos.
  const std::string key = "  \"send_lan_only\": true,\n";
  ASSERT_NE(text.find(key), std::string::npos);
  text.erase(text.find(key), key.size());
  ASSERT_TRUE(MkdirAll(Dir(), 0700).has_value());
  WriteText(Path(), text);
  auto store = Open();
  ASSERT_TRUE(store);
  EXPECT_FALSE(store->Get().SendLANOnly);
}

TEST_F(StoreTest, MissingLateKeyIsWrittenBack) {
  const char* keys[] = {"hotkey_enabled", "quick_send_hotkey", "relay_max_threads",
                        "hotkeys_global"};
  for (const char* key : keys) {
    SCOPED_TRACE(key);
    OrderedJson j = ToJson(Normalised());
    j.erase(key);
    ASSERT_TRUE(MkdirAll(Dir(), 0700).has_value());
    WriteText(Path(), WriteJson(j, {.indent = true, .final_newline = true}));
    auto store = Open();
    ASSERT_TRUE(store);
    // Opening alone restores the missing key with its default, so the file equals the complete
    // encoding again. Each pass writes config.json afresh, so one key's result does not carry over
    // to the next.
    EXPECT_EQ(ReadText(Path()), EncodeConfig(Normalised()));
  }
}

TEST_F(StoreTest, CompleteFileIsNotRewritten) {
  Config c = Normalised();
  // A file that differs from the defaults must be left alone as well, so some optional content is
  // added. It is normalised before the write so that loading finds nothing to correct.
  c.Routes["peer"].Mask = 1;
  c.Theme = "dark";
  ASSERT_TRUE(c.Normalize().has_value());  // binds the new list to its group
  WriteConfig(c);
  Backdate(Path());
  const std::string before = ReadText(Path());
  auto store = Open();
  ASSERT_TRUE(store);
  EXPECT_EQ(ReadText(Path()), before);
  EXPECT_TRUE(SameTime(MtimeOf(Path()), {1600000000, 123}));
  EXPECT_TRUE(store->Get() == c);
}

// Each case spoils a few fields of a good record and opens it. The loaded values are checked
// first, then the file, which must match the encoding of what was loaded and so proves the
// corrections were written back.
TEST_F(StoreTest, LoadNormalisesAndWritesBack) {
  struct Case {
    const char* name;
    std::function<void(OrderedJson&)> edit;
    std::function<void(const Config&)> check;
  };
  const Case cases[] = {
      {"lan port, threads, accent, drop edge",
       [](OrderedJson& j) {
         j["lan_port"] = 0;
         // Too large a count is cut to the limit, 40 to 12, whereas the unknown accent and edge
         // fall back to their defaults.
         j["relay_max_threads"] = 40;
         j["accent"] = "pink";
         j["windows_drop_position"]["edge"] = "middle";
       },
       [](const Config& c) {
         EXPECT_EQ(c.LANPort, 18443);
         EXPECT_EQ(c.RelayMaxThreads, 12);
         EXPECT_EQ(c.Accent, "indigo");
         EXPECT_EQ(c.DropPosition, (DropPosition{"top", 50}));
       }},
      {"legacy keyboard trigger, enabled",
       [](OrderedJson& j) {
         // A keyboard combination is not kept as the quick-send trigger. With the hotkey enabled
         // it moves to ClipboardKey, and the trigger returns to its default.
         j["quick_send_hotkey"] = "Ctrl+Alt+K";
         j["hotkey_enabled"] = true;
       },
       [](const Config& c) {
         EXPECT_EQ(c.ClipboardKey, "Ctrl+Alt+K");
         EXPECT_FALSE(c.HotkeyEnabled);
         EXPECT_EQ(c.QuickSendHotkey, "Ctrl+Shift+MouseLeft");
       }},
      {"legacy keyboard trigger, disabled",
       [](OrderedJson& j) {
         // With the hotkey off, the combination is dropped instead of moved, so ClipboardKey stays
         // empty.
         j["quick_send_hotkey"] = "Ctrl+Alt+K";
         j["hotkey_enabled"] = false;
       },
       [](const Config& c) {
         EXPECT_EQ(c.ClipboardKey, "");
         EXPECT_FALSE(c.HotkeyEnabled);
         EXPECT_EQ(c.QuickSendHotkey, "Ctrl+Shift+MouseLeft");
       }},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    OrderedJson j = ToJson(Normalised());
    tc.edit(j);
    ASSERT_TRUE(MkdirAll(Dir(), 0700).has_value());
    WriteText(Path(), WriteJson(j, {.indent = true, .final_newline = true}));
    auto store = Open();
    ASSERT_TRUE(store);
    Config got = store->Get();
    tc.check(got);
    EXPECT_EQ(ReadText(Path()), EncodeConfig(got));
  }
}

// The expected rises follow updateIf. ReceiptEpoch goes up when the token or the device ID
// differs; GroupGeneration goes up when the token differs, or when the device ID differs and the
// configuration before the update had a group. Both identity fields changing in one update still
// counts as one step.
TEST_F(StoreTest, IdentityCounters) {
  struct Case {
    const char* name;
    const char* group;  // windows_group before the update
    std::function<void(Config&)> edit;
    uint64_t epoch_rise;
    uint64_t generation_rise;
  };
  const Case cases[] = {
      {"token", "", [](Config& c) { c.Token = "another-token"; }, 1, 1},
      {"token with group", "g", [](Config& c) { c.Token = "another-token"; }, 1, 1},
      {"device name", "g", [](Config& c) { c.DeviceName = "renamed"; }, 0, 0},
      {"device id without group", "", [](Config& c) { c.DeviceID = "win-99999999"; }, 1, 0},
      {"device id with group", "g", [](Config& c) { c.DeviceID = "win-99999999"; }, 1, 1},
      {"token and device id", "g",
       [](Config& c) {
         c.Token = "another-token";
         c.DeviceID = "win-99999999";
       },
       1, 1},
      {"the update function cannot set the counters", "g",
       [](Config& c) {
         // Both values are discarded, because updateIf puts the stored counters back after the
         // function has run.
         c.ReceiptEpoch = 40;
         c.GroupGeneration = 40;
       },
       0, 0},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    Config start = Normalised();
    // Starting from 5, the setup update below brings the epoch to 6 and the generation to 1. The
    // token case then ends at 7 and 2, the device name case at 6 and 1.
    start.ReceiptEpoch = 5;
    start.WindowsGroup = tc.group;
    WriteConfig(start);
    auto store = Open();
    ASSERT_TRUE(store);
    // Move the generation off zero first, so a reset would show.
    ASSERT_TRUE(store->Update([](Config& c) { c.Token = "first-token"; }).has_value());
    Config before = store->Get();
    auto next = store->Update(tc.edit);
    ASSERT_TRUE(next.has_value()) << next.error().message();
    EXPECT_EQ(next->ReceiptEpoch, before.ReceiptEpoch + tc.epoch_rise);
    EXPECT_EQ(next->GroupGeneration, before.GroupGeneration + tc.generation_rise);
    EXPECT_TRUE(store->Get() == *next);
    // Only the epoch is compared with the file, since updateIf raises the generation after the
    // save.
    EXPECT_EQ(DecodeFile(Path()).ReceiptEpoch, next->ReceiptEpoch);
  }
}

TEST_F(StoreTest, AbandonedUpdateWritesNothing) {
  WriteConfig(Normalised());
  auto store = Open();
  ASSERT_TRUE(store);
  Backdate(Path());
  int calls = 0;
  store->OnChange([&](Config) { ++calls; });
  auto result = store->updateIf([](Config& c) {
    c.Token = "changed";
    c.Theme = "dark";
    // The copy was already edited at this point, so a store that ignored the refusal would show it
    // in Get, in the file time or in the call count.
    return false;
  });
  ASSERT_TRUE(result.has_value());
  EXPECT_TRUE(*result == Normalised());
  EXPECT_TRUE(store->Get() == Normalised());
  EXPECT_EQ(calls, 0);
  EXPECT_TRUE(SameTime(MtimeOf(Path()), {1600000000, 123}));
}

TEST_F(StoreTest, SaveFailureChangesNothing) {
  WriteConfig(Normalised());
  auto store = Open();
  ASSERT_TRUE(store);
  const std::string before = ReadText(Path());
  int calls = 0;
  store->OnChange([&](Config) { ++calls; });
  // The save now fails after ReceiptEpoch has been raised on the working copy. Nothing may leak
  // from that copy, because cfg_ is replaced only once the save has succeeded.
  fs::create_directory(Path().string() + ".tmp");

  auto result = store->Update([](Config& c) { c.Token = "changed"; });
  ASSERT_FALSE(result.has_value());
  EXPECT_THAT(result.error().message(), StartsWith("write temp config: "));
  EXPECT_TRUE(store->Get() == Normalised());
  EXPECT_EQ(ReadText(Path()), before);
  EXPECT_EQ(calls, 0);

  // Once the obstacle is gone the counters rise by one, not two.
  fs::remove(Path().string() + ".tmp");
  auto retry = store->Update([](Config& c) { c.Token = "changed"; });
  ASSERT_TRUE(retry.has_value());
  EXPECT_EQ(retry->ReceiptEpoch, 1u);
  EXPECT_EQ(retry->GroupGeneration, 1u);
  EXPECT_EQ(calls, 1);
}

TEST_F(StoreTest, FailedTokenGenerationInUpdateSavesNothing) {
  WriteConfig(Normalised());
  auto store = Open();
  ASSERT_TRUE(store);
  Backdate(Path());
  SetRandomSourceForTesting([](std::span<uint8_t>) { return Status(Fail("no entropy")); });
  // An empty token makes Normalize generate one. Without randomness that fails, and updateIf
  // returns the error before it reaches the save.
  auto result = store->Update([](Config& c) { c.Token.clear(); });
  SetRandomSourceForTesting(nullptr);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(store->Get().Token, kToken);
  EXPECT_TRUE(SameTime(MtimeOf(Path()), {1600000000, 123}));
}

TEST_F(StoreTest, SaveTightensLooseModes) {
  ASSERT_TRUE(MkdirAll(Dir(), 0700).has_value());
  // chmod sets the mode exactly, whereas a mode given at creation is subject to the umask. The
  // modes are checked after an update, because opening a complete file does not save it.
  ASSERT_EQ(::chmod(Dir().c_str(), 0755), 0);
  WriteText(Path(), EncodeConfig(Normalised()));
  ASSERT_EQ(::chmod(Path().c_str(), 0644), 0);
  auto store = Open();
  ASSERT_TRUE(store);
  ASSERT_TRUE(store->Update([](Config& c) { c.Theme = "dark"; }).has_value());
  EXPECT_EQ(ModeOf(Dir()), 0700u);
  EXPECT_EQ(ModeOf(Path()), 0600u);
}

// Makes the rename step of a save report EXDEV for as long as the object lives. The destructor
// restores the real rename, so a failed ASSERT that leaves the test early does not affect later
// tests. Copying is deleted because a copy's destructor would lift the override too soon.
class RenameFails {
 public:
  RenameFails() {
    internal::SetRenameForTesting([](const fs::path&, const fs::path&) { return EXDEV; });
  }
  ~RenameFails() { internal::SetRenameForTesting(nullptr); }
  RenameFails(const RenameFails&) = delete;
  RenameFails& operator=(const RenameFails&) = delete;
};

TEST_F(StoreTest, RenameFailureWritesInPlace) {
  Config big = Normalised();
  // Long on purpose: a write in place that did not truncate the file would leave the tail of these
  // 4096 characters behind the shorter text.
  big.ReceiveDir = std::string(4096, 'x');
  WriteConfig(big);
  ASSERT_EQ(::chmod(Path().c_str(), 0644), 0);
  auto store = Open();
  ASSERT_TRUE(store);
  RenameFails failing;
  auto next = store->Update([](Config& c) { c.ReceiveDir = "/short"; });
  ASSERT_TRUE(next.has_value()) << next.error().message();
  // The shorter text replaced the longer one exactly.
  EXPECT_EQ(ReadText(Path()), EncodeConfig(*next));
  // Writing into an existing file does not change its mode, so the 0644 set above has to be
  // tightened separately.
  EXPECT_EQ(ModeOf(Path()), 0600u);
  EXPECT_FALSE(fs::exists(Path().string() + ".tmp"));
}

TEST_F(StoreTest, FailedDirectWriteKeepsTheTemporaryFile) {
  // A non-empty folder where config.json belongs: the rename fails for
  // real, and so does the write in place.
  fs::create_directories(Path() / "child");
  Config c = Normalised();
  auto st = SaveToPath(Path(), c);
  ASSERT_FALSE(st.has_value());
  EXPECT_THAT(st.error().message(), StartsWith("write config " + Path().string() + ": "));
  // After both writes to the main path have failed, the temporary file is the one complete copy of
  // the new configuration, so it must survive, still with its tight mode.
  EXPECT_EQ(ReadText(Path().string() + ".tmp"), EncodeConfig(c));
  EXPECT_EQ(ModeOf(Path().string() + ".tmp"), 0600u);
}

TEST_F(StoreTest, SaveToPathErrors) {
  fs::path blocker = dir_.path() / "file";
  WriteText(blocker, "x");
  // A regular file stands where a parent folder is needed, so the save stops before any temporary
  // file is written.
  auto st = SaveToPath(blocker / "sub" / "config.json", Normalised());
  ASSERT_FALSE(st.has_value());
  EXPECT_THAT(st.error().message(), StartsWith("mkdir config dir: "));
}

TEST_F(StoreTest, UnknownKeysDroppedAtNextSave) {
  OrderedJson j = ToJson(Normalised());
  j["legacy_option"] = 3;
  ASSERT_TRUE(MkdirAll(Dir(), 0700).has_value());
  WriteText(Path(), WriteJson(j, {.indent = true, .final_newline = true}));
  auto store = Open();
  ASSERT_TRUE(store);
  // Nothing needed correcting, so opening did not save and the unknown key is still there.
  EXPECT_THAT(ReadText(Path()), HasSubstr("legacy_option"));
  // updateIf saves whenever the function applies, without checking for a difference, so even this
  // empty change encodes the file anew.
  ASSERT_TRUE(store->Update([](Config&) {}).has_value());
  EXPECT_THAT(ReadText(Path()), ::testing::Not(HasSubstr("legacy_option")));
}

TEST_F(StoreTest, ListenersGetPrivateCopiesInRegistrationOrder) {
  WriteConfig(Normalised());
  auto store = Open();
  ASSERT_TRUE(store);
  std::vector<std::string> log;
  store->OnChange([&](Config c) {
    log.push_back("first:" + c.Theme);
    // These edits must stay in this listener's copy. Deliver clones the configuration for each
    // call, so the second listener, the store and the returned value still show "dark" and no
    // routes.
    c.Theme = "scribbled";
    c.Routes["x"].Address = "scribbled";
  });
  store->OnChange([&](Config c) { log.push_back("second:" + c.Theme); });
  auto next = store->Update([](Config& c) { c.Theme = "dark"; });
  ASSERT_TRUE(next.has_value());
  EXPECT_EQ(log, (std::vector<std::string>{"first:dark", "second:dark"}));
  EXPECT_EQ(store->Get().Theme, "dark");
  EXPECT_TRUE(store->Get().Routes.empty());
  EXPECT_EQ(next->Theme, "dark");
}

TEST_F(StoreTest, ListenerMayUpdateTheStore) {
  WriteConfig(Normalised());
  auto store = Open();
  ASSERT_TRUE(store);
  std::vector<int64_t> first_seen;
  std::vector<int64_t> second_seen;
  int depth = 0;
  int max_depth = 0;
  store->OnChange([&](Config c) {
    // Counts the calls in progress; a delivery nested inside another would push max_depth to 2.
    max_depth = std::max(max_depth, ++depth);
    first_seen.push_back(c.CacheMaxMB);
    if (c.CacheMaxMB == 100) {
      EXPECT_EQ(store->Get().CacheMaxMB, 100);
      // No lock is held while a listener runs, so this call can proceed. For this slot Deliver
      // finds delivering set, leaves the 200 as pending and returns; the outer Deliver loop hands
      // it over after this call ends.
      EXPECT_TRUE(store->Update([](Config& n) { n.CacheMaxMB = 200; }).has_value());
    }
    --depth;
  });
  // The nested update has number 2 and reaches this slot first. When the outer loop arrives with
  // number 1, the test against newest drops it.
  store->OnChange([&](Config c) { second_seen.push_back(c.CacheMaxMB); });
  ASSERT_TRUE(store->Update([](Config& c) { c.CacheMaxMB = 100; }).has_value());
  EXPECT_EQ(store->Get().CacheMaxMB, 200);
  // The newer configuration is handed over once the outer call returns,
  // never into the middle of it.
  EXPECT_EQ(first_seen, (std::vector<int64_t>{100, 200}));
  EXPECT_EQ(max_depth, 1);
  // The nested update reached the second listener first; the older one that
  // followed was dropped.
  EXPECT_EQ(second_seen, (std::vector<int64_t>{200}));
  EXPECT_EQ(DecodeFile(Path()).CacheMaxMB, 200);
}

TEST_F(StoreTest, ConcurrentUpdatesStayOrdered) {
  WriteConfig(Normalised());
  auto store = Open();
  ASSERT_TRUE(store);
  const int64_t start = store->Get().CacheMaxMB;
  struct Seen {
    std::mutex mu;
    std::vector<int64_t> values;
    std::atomic<int> running{0};
    std::atomic<bool> overlapped{false};
  };
  std::vector<std::unique_ptr<Seen>> seen;
  for (int i = 0; i < 3; ++i) {
    seen.push_back(std::make_unique<Seen>());
    // The object lives on the heap, so this pointer stays valid when the vector grows.
    Seen* s = seen.back().get();
    store->OnChange([s](Config c) {
      if (s->running.fetch_add(1) != 0) {
        s->overlapped = true;
      }
      {
        // Calls to one listener should not overlap, but if they did, the mutex lets the test
        // report it through overlapped without racing on the vector.
        std::lock_guard lk(s->mu);
        s->values.push_back(c.CacheMaxMB);
      }
      // Some work, so that a second call made meanwhile would overlap.
      for (int k = 0; k < 50; ++k) {
        std::this_thread::yield();
      }
      s->running.fetch_sub(1);
    });
  }
  constexpr int kThreads = 8;
  constexpr int kUpdates = 25;
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kUpdates; ++i) {
        if (!store->Update([](Config& c) { ++c.CacheMaxMB; })) {
          ++failures;
        }
        static_cast<void>(store->TaskbarOptions());  // readers race the writers
      }
    });
  }
  // A pending configuration is delivered by a thread that is still inside its own Update. After
  // the joins no listener is running, so the recorded values can be read without a lock.
  for (auto& th : threads) {
    th.join();
  }
  EXPECT_EQ(failures.load(), 0);
  // Each update adds one to the value it copied under the lock, so 8 threads with 25 updates each
  // must end exactly 200 above the start.
  const int64_t last = start + kThreads * kUpdates;
  Config final_cfg = store->Get();
  EXPECT_EQ(final_cfg.CacheMaxMB, last);
  Config on_disk = DecodeFile(Path());
  // Copied over to keep it out of the comparison, because updateIf settles the generation after
  // writing the file.
  on_disk.GroupGeneration = final_cfg.GroupGeneration;
  EXPECT_TRUE(on_disk == final_cfg);
  for (const auto& s : seen) {
    ASSERT_FALSE(s->values.empty());
    // Gaps are allowed, since a newer configuration replaces one still pending, but the values
    // must rise strictly.
    for (size_t i = 1; i < s->values.size(); ++i) {
      EXPECT_LT(s->values[i - 1], s->values[i]);
    }
    EXPECT_EQ(s->values.back(), last);  // the newest is never dropped
    EXPECT_FALSE(s->overlapped.load());
  }
}

TEST_F(StoreTest, BusyListenerGetsNewerUpdateAfterwards) {
  WriteConfig(Normalised());
  auto store = Open();
  ASSERT_TRUE(store);
  std::mutex mu;
  std::condition_variable cv;
  bool entered = false;
  bool released = false;
  int inside = 0;
  bool overlapped = false;
  std::vector<int64_t> seen;
  store->OnChange([&](Config c) {
    std::unique_lock lk(mu);
    if (++inside > 1) {
      overlapped = true;
    }
    seen.push_back(c.CacheMaxMB);
    // Only the first configuration blocks; the second has to run straight through once this call
    // is over.
    if (c.CacheMaxMB == 1) {
      entered = true;
      cv.notify_all();
      // Held here until the second update has returned; a store that made
      // the second updater wait for this call never gets there.
      cv.wait_for(lk, std::chrono::seconds(10), [&] { return released; });
    }
    --inside;
  });
  // Needs a thread of its own, because this Update does not return until the listener does.
  std::thread first(
      [&] { EXPECT_TRUE(store->Update([](Config& c) { c.CacheMaxMB = 1; }).has_value()); });
  {
    std::unique_lock lk(mu);
    // Waiting for entered ensures that the first delivery is under way, so the second update
    // really meets a busy listener.
    ASSERT_TRUE(cv.wait_for(lk, std::chrono::seconds(10), [&] { return entered; }));
  }
  ASSERT_TRUE(store->Update([](Config& c) { c.CacheMaxMB = 2; }).has_value());
  {
    // The listener gives up mu while it waits on cv, so the lock can be taken here although its
    // call has not ended.
    std::lock_guard lk(mu);
    released = true;
    // The second update returned while the listener was still busy.
    EXPECT_EQ(seen, (std::vector<int64_t>{1}));
  }
  cv.notify_all();
  // The first thread also delivers the second configuration, so both calls are complete only after
  // this join.
  first.join();
  EXPECT_EQ(seen, (std::vector<int64_t>{1, 2}));
  EXPECT_FALSE(overlapped);
}

TEST_F(StoreTest, UpdatesWaitForGroupLockReaders) {
  WriteConfig(Normalised());
  auto store = Open();
  ASSERT_TRUE(store);
  // A shared hold stops updateIf at its first lock, before it copies the configuration or runs the
  // function.
  store->GroupLock.lock_shared();
  std::atomic<bool> done{false};
  std::thread updater([&] {
    EXPECT_TRUE(store->Update([](Config& c) { c.Theme = "dark"; }).has_value());
    done = true;
  });
  // Once the update waits for the lock, new readers are turned away.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  bool writer_waiting = false;
  while (!writer_waiting && std::chrono::steady_clock::now() < deadline) {
    if (store->GroupLock.try_lock_shared()) {
      // Success means the updater has not queued yet. Giving this hold back keeps the count at the
      // one taken above, so a single release later lets the update through.
      store->GroupLock.unlock_shared();
      std::this_thread::yield();
    } else {
      writer_waiting = true;
    }
  }
  EXPECT_TRUE(writer_waiting);
  EXPECT_FALSE(done.load());
  // Get needs only the store's own lock, which the updater has not reached, so it returns the old
  // value without waiting.
  EXPECT_EQ(store->Get().Theme, "");
  store->GroupLock.unlock_shared();
  updater.join();
  EXPECT_TRUE(done.load());
  EXPECT_EQ(store->Get().Theme, "dark");
}

TEST_F(StoreTest, TaskbarOptionsNeverWaits) {
  WriteConfig(Normalised());
  auto store = Open();
  ASSERT_TRUE(store);
  auto free = store->TaskbarOptions();
  EXPECT_TRUE(free.ok);
  EXPECT_EQ(free.scope, "all");
  EXPECT_EQ(free.color, "#FF8A1F");
  // Inside an update the store's lock is held: the read gives up at once.
  std::optional<TaskbarOptionsResult> inside;
  ASSERT_TRUE(store->Update([&](Config&) { inside = store->TaskbarOptions(); }).has_value());
  ASSERT_TRUE(inside.has_value());
  EXPECT_FALSE(inside->ok);
  EXPECT_EQ(inside->scope, "");
  EXPECT_EQ(inside->color, "");
}

TEST_F(StoreTest, NetworkViewAndPath) {
  Config c = Normalised();
  c.ServerURL = "https://relay.example.com";
  // Disconnect blanks the server address in the Network view, while Get still returns the stored
  // one.
  c.Disconnect = true;
  WriteConfig(c);
  auto store = Open();
  ASSERT_TRUE(store);
  EXPECT_EQ(store->Network().ServerURL, "");
  EXPECT_EQ(store->Get().ServerURL, "https://relay.example.com");
  EXPECT_EQ(store->Path(), Path());
}

// Restores one environment variable when it goes out of scope. An empty old_ means the variable
// was unset, so it is unset again and not left as an empty string. Only the pointer to the name is
// kept, so the name must outlive the guard, as a literal does.
class EnvGuard {
 public:
  explicit EnvGuard(const char* name) : name_(name) {
    const char* v = std::getenv(name);
    // The text is copied, because a later setenv may invalidate the pointer that getenv returned.
    if (v) old_ = v;
  }
  ~EnvGuard() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }
  EnvGuard(const EnvGuard&) = delete;
  EnvGuard& operator=(const EnvGuard&) = delete;

 private:
  const char* name_;
  std::optional<std::string> old_;
};

TEST(Paths, AppDataDir) {
  EnvGuard local("LOCALAPPDATA");
  EnvGuard xdg("XDG_CONFIG_HOME");
  EnvGuard home("HOME");
  struct Case {
    const char* local;  // nullptr: unset
    const char* xdg;
    const char* home;
    const char* want;  // nullptr: an error
  };
  // LOCALAPPDATA comes first, trimmed of white space, then XDG_CONFIG_HOME, then HOME with
  // ".config" added. A LOCALAPPDATA of white space only and an empty XDG_CONFIG_HOME count as
  // unset, but a relative XDG_CONFIG_HOME is an error even when HOME could be used.
  const Case cases[] = {
      {"  /data/local \n", "/xdg", "/home/u", "/data/local/Murvane"},
      {" \t", "/xdg", "/home/u", "/xdg/Murvane"},
      {nullptr, "", "/home/u", "/home/u/.config/Murvane"},
      {nullptr, nullptr, "/home/u", "/home/u/.config/Murvane"},
      {nullptr, "relative", "/home/u", nullptr},
      {nullptr, nullptr, nullptr, nullptr},
  };
  // A null pointer is no valid value for setenv, so it selects unsetenv and keeps unset apart from
  // empty.
  auto set = [](const char* name, const char* v) {
    if (v) {
      ::setenv(name, v, 1);
    } else {
      ::unsetenv(name);
    }
  };
  for (const auto& c : cases) {
    set("LOCALAPPDATA", c.local);
    set("XDG_CONFIG_HOME", c.xdg);
    set("HOME", c.home);
    auto dir = AppDataDir();
    auto path = DefaultConfigPath();
    if (c.want) {
      ASSERT_TRUE(dir.has_value()) << dir.error().message();
      EXPECT_EQ(dir->string(), c.want);
      ASSERT_TRUE(path.has_value());
      EXPECT_EQ(*path, *dir / "config.json");
    } else {
      ASSERT_FALSE(dir.has_value());
      EXPECT_THAT(dir.error().message(), StartsWith("resolve user config dir: "));
      ASSERT_FALSE(path.has_value());
      // DefaultConfigPath passes on the folder's error without adding to it.
      EXPECT_EQ(path.error().message(), dir.error().message());
    }
  }
}

TEST(Paths, PortableConfigBesideExecutable) {
  // The link leads to the running test binary, which gives the expected folder independently of
  // the function under test.
  fs::path exe = fs::read_symlink("/proc/self/exe");
  EXPECT_EQ(PortableConfigPath(), exe.parent_path() / "config.json");
}

}  // namespace
}  // namespace murvane::config
