// The guarded device update over a real configuration store: which edits
// still apply to the settings they were prepared against.
#include "app/peers/desktop_peers.h"

#include <gtest/gtest.h>

#include "app/errors.h"
#include "config/peer_groups.h"
#include "core/test_temp_dir.h"

namespace murvane::app {
namespace {

// One id for each state the guard tells apart: this PC, a listed device, a hidden one and a
// removed one.
constexpr const char* kSelf = "pc-self";
constexpr const char* kListed = "android-listed";
constexpr const char* kHidden = "android-hidden";
constexpr const char* kGone = "android-gone";

// Gives each test a store on a fresh folder holding the four kinds of device, and a builder for
// commands that match the store's current settings.
class UpdateDesktopPeerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    config::Config cfg;
    cfg.DeviceID = kSelf;
    cfg.Token = "tok";
    cfg.WindowsListVersion = 1;
    store_ = std::make_unique<config::Store>(dir_.path() / "config.json", cfg);
    ASSERT_TRUE(store_->Update([](config::Config& c) {
      config::AddWindowsPeer(c, kListed, "Listed", "android");
      config::AddWindowsPeer(c, kGone, "Gone", "android");
      c.HiddenDeviceIDs = {kHidden};
      c.DefaultTargetID = kListed;
    }));
    // kGone is added first and removed in a second update, so its entry records the removal. An id
    // that had never been listed would count as present, and "restoreDevice" would be refused for
    // it.
    ASSERT_TRUE(store_->Update([](config::Config& c) { config::RemoveWindowsPeer(c, kGone); }));
  }

  // Reads both versions from the store, so the command passes the version checks as built. A case
  // then spoils a single field to show which check refuses it.
  command Command(std::string action, const std::string& id) {
    auto c = store_->Get();
    command cmd;
    cmd.Action = std::move(action);
    cmd.ID = id;
    cmd.Version = static_cast<int64_t>(c.GroupGeneration);
    cmd.PeerVersion = config::WindowsPeerVersion(c, id);
    return cmd;
  }

  // Declared before store_ and so destroyed after it: the folder outlives the store that writes
  // into it.
  murvane::testing::TempDir dir_;
  std::unique_ptr<config::Store> store_;
};

// Runs each row through the real guard with a change that only records that it was called. The
// rows cover the version checks, the removed and hidden states, the empty id and the compared
// default.
TEST_F(UpdateDesktopPeerTest, WhichEditsStillApply) {
  struct Case {
    std::string name;
    std::string action;
    std::string id;
    std::function<void(command&)> edit;
    bool applies;
  };
  auto none = [](command&) {};
  const std::vector<Case> cases = {
      {"an edit of a listed device", "device", kListed, none, true},
      {"version -1", "device", kListed, [](command& c) { c.Version = -1; }, false},
      {"another group", "device", kListed, [](command& c) { c.Version += 1; }, false},
      {"old list version", "device", kListed, [](command& c) { c.PeerVersion += 1; }, false},
      {"this PC", "device", kSelf, none, false},
      {"no device for an edit", "device", "", none, false},
      {"no device clears the default", "default", "", none, true},
      {"default seen as current", "default", "",
       [](command& c) {
         c.State = std::string(kStateCheck);
         c.Value = kListed;
       },
       true},
      {"default seen as something else", "default", "",
       [](command& c) {
         c.State = std::string(kStateCheck);
         c.Value = "android-other";
       },
       false},
      {"default unchecked, as the tray menu sends it", "default", kListed,
       [](command& c) { c.Value = "android-other"; }, true},
      {"default naming a hidden device", "default", kHidden, none, false},
      {"an edit of a hidden device", "device", kHidden, none, false},
      {"hiding a hidden device", "hide", kHidden, none, true},
      {"removing a hidden device", "removeDevice", kHidden, none, true},
      {"an edit of a removed device", "device", kGone, none, false},
      {"restoring a removed device", "restoreDevice", kGone, none, true},
      {"restoring a listed device", "restoreDevice", kListed, none, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto cmd = Command(c.action, c.id);
    c.edit(cmd);
    // The change answers false, so the settings must come out equal even for rows that apply. This
    // also keeps the rows independent: each one starts from the state SetUp left.
    auto before = store_->Get();
    bool ran = false;
    auto st = updateDesktopPeerIf(
        *store_,
        [&](config::Config&) {
          ran = true;
          return false;  // applied, nothing to save
        },
        cmd);
    // Both sides are checked: a refused edit must not run the change at all, and an applied one
    // must succeed although nothing was saved.
    EXPECT_EQ(ran, c.applies);
    EXPECT_EQ(st.has_value(), c.applies);
    if (!st) {
      EXPECT_TRUE(st.error().Is(errSendChanged));
    }
    EXPECT_EQ(store_->Get(), before);
  }
}

TEST_F(UpdateDesktopPeerTest, AFailedSaveAnswersTheStoresError) {
  // A folder where the file should be: the rename into place fails.
  murvane::testing::TempDir other;
  std::filesystem::create_directory(other.path() / "config.json");
  config::Store broken(other.path() / "config.json", store_->Get());
  // The command is built from store_, but broken starts with the same settings, so the guard lets
  // it through and the error can only come from the save.
  auto st = updateDesktopPeer(
      broken, [](config::Config& c) { c.Aliases[kListed] = "note"; }, Command("device", kListed));
  ASSERT_FALSE(st);
  EXPECT_FALSE(st.error().Is(errSendChanged)) << st.error().message();
  // The alias must not stay in memory either when the file could not be written.
  EXPECT_EQ(broken.Get().Aliases.count(kListed), 0u);
}

}  // namespace
}  // namespace murvane::app
