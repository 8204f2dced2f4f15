#include <sys/inotify.h>
#include <unistd.h>

#include <cstdio>

#include <gtest/gtest.h>

#include "core/files.h"
#include "relayd/test_util.h"

namespace murvane::relayd {
namespace {

using namespace std::chrono_literals;
using testing::Call;
using testing::Device;
using testing::DeviceIn;
using testing::kTokenA;
using testing::kTokenB;

class SessionsTest : public testing::RelayFixture {};

// Polls pred in real time for up to 10 s (effects of the server's threads).
template <typename Pred>
bool Eventually(Pred pred) {
  auto until = std::chrono::steady_clock::now() + 10s;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > until) {
      return false;
    }
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

TEST_F(SessionsTest, PresenceFollowsHelloCloseAndReplacement) {
  Start();
  auto a = Welcomed("pc-a");
  auto b = std::make_unique<Device>(port_, kTokenA);
  ASSERT_TRUE(b->open());
  b->Hello("phone-b", "android");
  auto welcome = b->Next("welcome");
  ASSERT_TRUE(welcome);
  ASSERT_TRUE((*welcome)["pending_items"].is_array());
  ASSERT_NE(DeviceIn((*welcome)["devices"], "pc-a"), nullptr);
  EXPECT_TRUE((*DeviceIn((*welcome)["devices"], "pc-a"))["online"].get<bool>());

  auto up = a->Next("devices_updated");
  ASSERT_TRUE(up);
  const OrderedJson* seen = DeviceIn((*up)["devices"], "phone-b");
  ASSERT_NE(seen, nullptr);
  EXPECT_TRUE((*seen)["online"].get<bool>());
  EXPECT_EQ((*seen)["platform"], "android");
  EXPECT_EQ((*seen)["lan_addrs"][0], "192.168.1.9:18443");

  b->Close();
  auto down = a->Next("devices_updated");
  ASSERT_TRUE(down);
  seen = DeviceIn((*down)["devices"], "phone-b");
  ASSERT_NE(seen, nullptr);
  EXPECT_FALSE((*seen)["online"].get<bool>());
  EXPECT_GT((*seen)["last_seen"].get<int64_t>(), 0);

  // A second session of pc-a closes the first; the new one stays online.
  auto a2 = Welcomed("pc-a");
  EXPECT_TRUE(a->WaitClosed());
  auto list = Call(port_, "GET", "/api/v1/devices", kTokenA);
  ASSERT_EQ(list.status, 200);
  auto devices = list.json()["devices"];
  ASSERT_NE(DeviceIn(devices, "pc-a"), nullptr);
  EXPECT_TRUE((*DeviceIn(devices, "pc-a"))["online"].get<bool>());
  EXPECT_FALSE((*DeviceIn(devices, "phone-b"))["online"].get<bool>());

  // The other group sees none of it.
  auto other = Call(port_, "GET", "/api/v1/devices", kTokenB);
  ASSERT_EQ(other.status, 200);
  EXPECT_TRUE(other.json()["devices"].empty());

  // The roster survives a restart, everyone offline.
  a2.reset();
  Stop();
  Start();
  devices = Call(port_, "GET", "/api/v1/devices", kTokenA).json()["devices"];
  ASSERT_EQ(devices.size(), 2u);
  for (const auto& d : devices) {
    EXPECT_FALSE(d["online"].get<bool>());
  }
}

TEST_F(SessionsTest, HelloIsRequiredWithinTenSecondsAndMustBeValid) {
  Start(/*fake=*/true);
  size_t idle = clock_.PendingTimers();
  Device silent(port_, kTokenA);
  ASSERT_TRUE(silent.open());
  // The session's tick and its hello timer.
  ASSERT_TRUE(clock_.WaitForTimers(idle + 2));
  clock_.Advance(10s);
  EXPECT_EQ(silent.WaitClosed(), 1008);

  for (auto bad : {OrderedJson{{"type", "hello"}, {"device_id", "../x"}},
                   OrderedJson{{"type", "update_lan"}, {"device_id", "pc"}},
                   OrderedJson{{"type", "hello"}, {"device_id", std::string(129, 'a')}}}) {
    Device d(port_, kTokenA);
    ASSERT_TRUE(d.open());
    d.Send(bad);
    EXPECT_EQ(d.WaitClosed(), 1008) << bad.dump();
  }
  EXPECT_TRUE(Call(port_, "GET", "/api/v1/devices", kTokenA).json()["devices"].empty());
}

// The push of a small item from pc-a to `to`, staged when `to` is offline.
std::map<std::string, std::string> PushHeaders(const std::string& to) {
  return {{"Content-Type", "application/octet-stream"},
          {"X-Murvane-From-Id", "pc-a"},
          {"X-Murvane-From-Name", "pc"},
          {"X-Murvane-To-Id", to},
          {"X-Murvane-Batch-Id", "b_0123456789ab"},
          {"X-Murvane-Batch-Index", "0"},
          {"X-Murvane-Batch-Total", "1"},
          {"X-Murvane-Kind", "file"},
          {"X-Murvane-Filename", "a.txt"},
          {"X-Murvane-Mime", "application/octet-stream"},
          {"X-Murvane-Size", "5"}};
}

TEST_F(SessionsTest, AFullRosterMakesRoomByDroppingTheDeviceOfflineLongest) {
  Start(/*fake=*/true);
  std::vector<std::unique_ptr<Device>> online;
  for (int i = 0; i < 64; ++i) {
    online.push_back(Welcomed("dev-" + std::to_string(i)));
  }
  // Every listed device online: no room.
  {
    Device extra(port_, kTokenA);
    extra.Hello("dev-64");
    EXPECT_EQ(extra.WaitClosed(), 1008);
  }
  // dev-5 leaves first, dev-2 a second later; an item waits for dev-5.
  auto offline = [&](int i) {
    online[static_cast<size_t>(i)]->Close();
    std::string id = "dev-" + std::to_string(i);
    ASSERT_TRUE(Eventually([&] {
      auto devices = Call(port_, "GET", "/api/v1/devices", kTokenA).json()["devices"];
      auto d = DeviceIn(devices, id);
      return d != nullptr && !(*d)["online"].get<bool>();
    }));
    clock_.Advance(1s);
  };
  offline(5);
  offline(2);
  ASSERT_EQ(
      Call(port_, "POST", "/api/v1/relay/push", kTokenA, "hello", PushHeaders("dev-5")).status,
      202);

  auto newcomer = Welcomed("dev-64");
  auto devices = Call(port_, "GET", "/api/v1/devices", kTokenA).json()["devices"];
  EXPECT_EQ(devices.size(), 64u);
  EXPECT_EQ(DeviceIn(devices, "dev-5"), nullptr);
  EXPECT_NE(DeviceIn(devices, "dev-2"), nullptr);
  EXPECT_NE(DeviceIn(devices, "dev-64"), nullptr);

  // dev-5 comes back (now dev-2 makes room) and finds its item waiting.
  auto back = std::make_unique<Device>(port_, kTokenA);
  back->Hello("dev-5");
  auto welcome = back->Next("welcome");
  ASSERT_TRUE(welcome);
  EXPECT_EQ((*welcome)["pending_items"].size(), 1u);

  // The roster as it now stands survives a restart.
  back.reset();
  newcomer.reset();
  online.clear();
  Stop();
  Start(/*fake=*/true);
  devices = Call(port_, "GET", "/api/v1/devices", kTokenA).json()["devices"];
  EXPECT_EQ(devices.size(), 64u);
  EXPECT_EQ(DeviceIn(devices, "dev-2"), nullptr);
  EXPECT_NE(DeviceIn(devices, "dev-5"), nullptr);
  EXPECT_NE(DeviceIn(devices, "dev-64"), nullptr);
  // A device already listed still gets in.
  EXPECT_TRUE(Welcomed("dev-3"));
}

// Renames onto state.json in a folder, as inotify reports them.
class StateWrites {
 public:
  explicit StateWrites(const std::filesystem::path& dir)
      : fd_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
    ::inotify_add_watch(fd_, dir.c_str(), IN_MOVED_TO);
  }
  ~StateWrites() { ::close(fd_); }
  size_t Count() {
    alignas(inotify_event) char buf[8192];
    for (;;) {
      ssize_t n = ::read(fd_, buf, sizeof buf);
      if (n <= 0) {
        return count_;
      }
      for (char* p = buf; p < buf + n;) {
        auto* e = reinterpret_cast<inotify_event*>(p);
        if (e->len > 0 && std::string_view(e->name) == "state.json") {
          ++count_;
        }
        p += sizeof(inotify_event) + e->len;
      }
    }
  }

 private:
  int fd_;
  size_t count_ = 0;
};

TEST_F(SessionsTest, UpdatesThatChangeNothingAreNeitherStoredNorPassedOnAndTheLatestWins) {
  Start();
  auto pc = Welcomed("pc-a");
  auto observer = Welcomed("phone-b");
  auto state = dir_ / "groups" / "home" / "state.json";
  auto stored = [&](const std::string& text) {
    return Eventually([&] { return ReadFile(state).value_or("").find(text) != std::string::npos; });
  };
  ASSERT_TRUE(stored("phone-b"));
  StateWrites writes(dir_ / "groups" / "home");

  auto update = [&](const std::string& addr) {
    pc->Send(OrderedJson{
        {"type", "update_lan"}, {"lan_addrs", OrderedJson::array({addr})}, {"lan_cert_fp", "ab"}});
  };
  for (int i = 0; i < 500; ++i) {
    update("192.168.1.9:18443");  // what the hello said
  }
  update("10.0.0.1:18443");
  auto seen = observer->Next("devices_updated");
  ASSERT_TRUE(seen);
  EXPECT_EQ((*DeviceIn((*seen)["devices"], "pc-a"))["lan_addrs"],
            OrderedJson::array({"10.0.0.1:18443"}));
  ASSERT_TRUE(stored("10.0.0.1:18443"));
  EXPECT_EQ(writes.Count(), 1u);

  // A run of changes ends with the last one on disk.
  for (int i = 0; i < 300; ++i) {
    update("10.0.1." + std::to_string(i) + ":18443");
  }
  EXPECT_TRUE(stored("10.0.1.299:18443"));
  std::printf("300 changed LAN updates took %zu writes of state.json\n", writes.Count() - 1);
}

TEST_F(SessionsTest, WrongTokenIsRefusedOnRequestsAndUpgrades) {
  Start();
  for (const std::string& token :
       std::vector<std::string>{"", "token-of-group-home-0000", std::string(kTokenA) + "x"}) {
    auto r = Call(port_, "GET", "/api/v1/devices", token);
    EXPECT_EQ(r.status, 401) << token;
    EXPECT_EQ(r.json()["code"], "UNAUTHORIZED");
    Device d(port_, token);
    EXPECT_FALSE(d.open());
    auto upgrade = Call(port_, "GET", "/api/v1/ws", token, "",
                        {{"Connection", "Upgrade"},
                         {"Upgrade", "websocket"},
                         {"Sec-WebSocket-Version", "13"},
                         {"Sec-WebSocket-Key", "dGhlIHNhbXBsZSBub25jZQ=="}});
    EXPECT_EQ(upgrade.status, 401) << token;
  }
  EXPECT_EQ(Call(port_, "GET", "/api/v1/nothing", kTokenA).status, 404);
  EXPECT_EQ(Call(port_, "DELETE", "/api/v1/devices", kTokenA).status, 405);
}

}  // namespace
}  // namespace murvane::relayd
