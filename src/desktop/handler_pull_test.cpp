// The phone pull's source choice as the desktop window reaches it through
// the action handler, over a real store on disk and a real desktop pull
// owner with scripted TLS sources: "defaultPull" sets and clears the
// default source, "pullPhone" with State "multi" is refused while a default
// exists, and the snapshot's device rows carry "pullReason" exactly when a
// source rule blocks the device.
#include <fstream>

#include <gtest/gtest.h>

#include "app/errors.h"
#include "app/pull/phone_pull_test_util.h"
#include "app/pull/pull_messages.h"
#include "core/json.h"
#include "desktop/handler.h"

namespace murvane::desktop {
namespace {

namespace msg = app::pull_messages;
using app::testing::PullWorld;

class HandlerPullTest : public ::testing::Test {
 protected:
  void SetUp() override {
    app::phonePullDeps deps = w_.Deps();
    // The native picker, as a user who closes it.
    deps.pick = [](const std::string&, const std::vector<app::pickerRow>&, bool) {
      return std::pair<std::string, bool>{"", false};
    };
    phone_ = std::make_shared<app::desktopPhonePull>(std::move(deps));
    w_.store->OnChange([weak = std::weak_ptr<app::desktopPhonePull>(phone_)](config::Config c) {
      if (auto p = weak.lock()) p->changed(c);
    });
    handlerArgs a;
    a.store = w_.store.get();
    a.appData = w_.root;
    a.rosterSource = w_.Devices();
    a.desktop.phone = phone_;
    handle_ = desktopHandler(std::move(a));
  }
  void TearDown() override { phone_->join(); }

  // "defaultPull" as the window sends it from its current view.
  command DefaultPull(const std::string& id, bool set) const {
    const config::Config c = w_.store->Network();
    command k;
    k.Action = "defaultPull";
    k.ID = id;
    k.Flag = set;
    k.Version = static_cast<int64_t>(c.GroupGeneration);
    k.PeerVersion = config::WindowsPeerVersion(c, id);
    k.Value = c.DefaultPullID;
    return k;
  }
  command Select(const std::string& state) const {
    const config::Config c = w_.store->Network();
    command k;
    k.Action = "pullPhone";
    k.State = state;
    k.Version = static_cast<int64_t>(c.GroupGeneration);
    k.Value = c.ServerURL;
    k.ListVersion = c.WindowsListVersion;
    return k;
  }
  static std::string ErrorOf(const Result<OrderedJson>& r) {
    return r ? std::string() : r.error().message();
  }
  // The default source as config.json on disk has it.
  std::string DefaultOnDisk() {
    std::ifstream in(w_.dir.path() / "config.json");
    const auto j = nlohmann::json::parse(in, nullptr, false);
    if (j.is_discarded() || !j.is_object()) return "<unreadable>";
    return j.value("default_pull_id", "");  // an empty one is left out
  }
  // The snapshot's device rows by id.
  std::map<std::string, OrderedJson> Rows() {
    command k;
    k.Action = "snapshot";
    auto got = handle_(k);
    EXPECT_TRUE(got) << ErrorOf(got);
    std::map<std::string, OrderedJson> rows;
    if (got) {
      for (const auto& r : (*got)["devices"]) rows[r["id"].get<std::string>()] = r;
    }
    return rows;
  }

  PullWorld w_;
  std::shared_ptr<app::desktopPhonePull> phone_;
  handlerFn handle_;
};

TEST_F(HandlerPullTest, DefaultPullSetsAndClearsTheDefaultSource) {
  ASSERT_EQ(w_.store->Get().DefaultPullID, "P");
  auto set = handle_(DefaultPull("D", true));
  ASSERT_TRUE(set) << ErrorOf(set);
  EXPECT_EQ(*set, nullptr);
  EXPECT_EQ(w_.store->Get().DefaultPullID, "D");
  EXPECT_EQ(w_.store->Get().PullFingerprint, w_.desktop.Fingerprint());
  EXPECT_EQ(DefaultOnDisk(), "D");

  // A view that saw another default is refused and changes nothing.
  auto stale = DefaultPull("P", true);
  stale.Value = "P";
  EXPECT_EQ(ErrorOf(handle_(stale)), app::errSendChanged.message());
  EXPECT_EQ(DefaultOnDisk(), "D");

  auto cleared = handle_(DefaultPull("D", false));
  ASSERT_TRUE(cleared) << ErrorOf(cleared);
  EXPECT_EQ(w_.store->Get().DefaultPullID, "");
  EXPECT_EQ(w_.store->Get().PullFingerprint, "");
  EXPECT_EQ(DefaultOnDisk(), "");
}

TEST_F(HandlerPullTest, MultiIsRefusedWhileADefaultSourceExists) {
  ASSERT_FALSE(w_.store->Get().DefaultPullID.empty());
  EXPECT_EQ(ErrorOf(handle_(Select("multi"))), app::errSendChanged.message());
  EXPECT_EQ(phone_->status().ID, 0) << "no selection was started";

  // Without a default the same command starts a selection: a ticket.
  ASSERT_TRUE(handle_(DefaultPull("P", false)));
  auto ticket = handle_(Select("multi"));
  ASSERT_TRUE(ticket) << ErrorOf(ticket);
  EXPECT_GT(ticket->get<int64_t>(), 0);
  phone_->join();
  EXPECT_EQ(phone_->status().ID, ticket->get<int64_t>());
  EXPECT_EQ(phone_->status().Message, msg::kCancelled) << "the picker was shown and closed";
}

TEST_F(HandlerPullTest, RowsCarryPullReasonOnlyWhenASourceRuleBlocks) {
  // D was never seen with a platform (the peer book would remember one).
  {
    std::lock_guard lock(w_.devicesMu);
    w_.devices[1].platform.clear();
  }
  auto rows = Rows();
  ASSERT_EQ(rows.count("P"), 1u);
  ASSERT_EQ(rows.count("D"), 1u);
  EXPECT_FALSE(rows["P"].contains("pullReason")) << "nothing blocks P: " << rows["P"].dump();
  EXPECT_EQ(rows["D"].value("pullReason", ""), msg::kBlockedNoPlatform);

  // A route rule blocks P as well; D keeps its own reason.
  (void)w_.store->Update([](config::Config& c) { c.Routes["P"].Conflict = 4; });
  rows = Rows();
  EXPECT_EQ(rows["P"].value("pullReason", ""), msg::kBlockedRouteConflict);
  EXPECT_EQ(rows["D"].value("pullReason", ""), msg::kBlockedNoPlatform);

  // Once D answers with its platform, nothing blocks it any more.
  (void)w_.store->Update([](config::Config& c) { c.Routes["P"].Conflict = 0; });
  {
    std::lock_guard lock(w_.devicesMu);
    w_.devices[1].platform = "windows";
  }
  rows = Rows();
  EXPECT_FALSE(rows["P"].contains("pullReason")) << rows["P"].dump();
  EXPECT_FALSE(rows["D"].contains("pullReason")) << rows["D"].dump();
}

}  // namespace
}  // namespace murvane::desktop
