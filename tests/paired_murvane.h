// Two real murvane processes that know each other before either starts: each
// gets its own application data, runtime folder and fixed lan_port, a TLS
// identity made ahead of its first start (so that the other side can pin
// its fingerprint), one shared token and a route to the other device.
//
//   PairedDevice a("win-a0000001", "A"), b("win-b0000002", "B");
//   ASSERT_TRUE(a.Prepare() && b.Prepare());
//   a.RouteTo(b, 1, "Bee"); b.RouteTo(a, 1, "A");
//   a.settings["default_target_id"] = b.id;
//   ASSERT_TRUE(a.Launch({}, {"--send", file}) && b.Launch());
#pragma once

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "core/files.h"
#include "core/json.h"
#include "lan/cert.h"
#include "murvane_process.h"
#include "platform/instance_socket.h"
#include "support/ports.h"

namespace murvane::e2e {

// The token both devices of a pair share: 32 hex digits, as a group's are.
inline constexpr const char* kPairToken = "0123456789abcdef0123456789abcdef";

// A TCP port on 127.0.0.1 that is free now and below the ephemeral range,
// so that no outgoing connection of another test takes it meanwhile.
inline int FreeFixedPort() { return ::murvane::testing::FreeLowPort(); }

// A network namespace of the test's own, entered before any thread starts
// (every thread and process made later shares it), with only loopback up:
// the programs see no other interface, and nothing of another test, such as
// its discovery port, is in the way. Needs root, as CI runs.
class OwnNetwork : public ::testing::Environment {
 public:
  void SetUp() override {
    ASSERT_EQ(::unshare(CLONE_NEWNET), 0) << "unshare(CLONE_NEWNET) needs root";
    ASSERT_EQ(std::system("ip link set lo up"), 0);
  }
};

// Lines of text that hold needle.
inline std::vector<std::string> LinesWith(const std::string& text, const std::string& needle) {
  std::vector<std::string> out;
  size_t at = 0;
  while (at < text.size()) {
    size_t end = text.find('\n', at);
    std::string line = text.substr(at, end == std::string::npos ? std::string::npos : end - at);
    if (line.find(needle) != std::string::npos) {
      out.push_back(line);
    }
    if (end == std::string::npos) {
      break;
    }
    at = end + 1;
  }
  return out;
}

class PairedDevice {
 public:
  PairedDevice(std::string deviceID, std::string deviceName)
      : id(std::move(deviceID)), name(std::move(deviceName)) {}

  // The folders, the identity and the first settings; false when any of
  // them could not be made.
  bool Prepare() {
    port = FreeFixedPort();
    std::error_code ec;
    fs::create_directories(proc.data(), ec);
    fs::create_directories(runtime(), ec);
    if (port == 0 || ec) {
      return false;
    }
    fs::permissions(proc.data(), fs::perms::owner_all, ec);
    fs::permissions(runtime(), fs::perms::owner_all, ec);
    auto cert = lan::LoadOrCreateCert(proc.data());
    if (!cert) {
      return false;
    }
    fingerprint = cert->Fingerprint;
    settings = OrderedJson::object();
    settings["device_id"] = id;
    settings["device_name"] = name;
    settings["token"] = kPairToken;
    settings["lan_port"] = port;
    settings["routes"] = OrderedJson::object();
    return true;
  }

  // A route to peer on the channels of mask, named for this side's lists.
  void RouteTo(const PairedDevice& peer, int mask, const std::string& label) {
    OrderedJson r = OrderedJson::object();
    r["rev"] = 1;
    r["mask"] = mask;
    r["address"] = "127.0.0.1:" + std::to_string(peer.port);
    r["fingerprint"] = peer.fingerprint;
    r["name"] = label;
    settings["routes"][peer.id] = r;
  }

  // Sends and receives through the relay server at serverURL with its
  // group token, not over the LAN alone.
  void UseRelay(const std::string& token, const std::string& serverURL) {
    settings["token"] = token;
    settings["server_url"] = serverURL;
    settings["send_lan_only"] = false;
  }

  // Writes the settings and starts "murvane <args>" ("--tray" when none).
  bool Launch(const std::vector<std::string>& env = {}, std::vector<std::string> args = {}) {
    if (!WriteFileAtomic(proc.data() / "config.json", WriteJson(settings), 0600)) {
      return false;
    }
    if (args.empty()) {
      args = {"--tray"};
    }
    std::vector<std::string> all = {"XDG_RUNTIME_DIR=" + runtime().string()};
    all.insert(all.end(), env.begin(), env.end());
    ++starts;
    return proc.Start(all, args) && proc.WaitListening(starts);
  }

  // A second "murvane <args>" beside the running one, in the same folders:
  // its exit status, or -1 when it did not end within limit (then killed).
  // The running instance serves its instance socket a little after its LAN
  // server listens; a second launch waits for it first.
  int RunSecond(const std::vector<std::string>& args, std::chrono::seconds limit = 30s) const {
    auto socket = platform::pipeEndpoint(runtime() / "Murvane");
    if (!socket ||
        !Eventually([&] { return fs::exists(fs::symlink_status(socket->path)); }, limit)) {
      return -1;
    }
    std::vector<std::string> env = {"LOCALAPPDATA=" + proc.home().string(),
                                    "HOME=" + proc.home().string(), "PATH=/usr/bin:/bin",
                                    "XDG_RUNTIME_DIR=" + runtime().string()};
    std::vector<std::string> all = {MURVANE_BINARY};
    all.insert(all.end(), args.begin(), args.end());
    pid_t pid = murvane::testing::SpawnChild(std::move(all), {.env = std::move(env)});
    if (pid <= 0) {
      return -1;
    }
    int status = murvane::testing::WaitChildExitOrKill(pid, limit);
    return status == -2 ? -1 : status;
  }

  [[nodiscard]] fs::path runtime() const { return proc.home() / "run"; }
  [[nodiscard]] fs::path received(const std::string& file) const {
    return proc.data() / "Received" / file;
  }
  // history.json as written (null when missing or unreadable).
  [[nodiscard]] OrderedJson History() const {
    auto text = ReadFile(proc.data() / "history.json");
    if (!text) {
      return nullptr;
    }
    auto parsed = ParseJson(*text);
    return parsed ? *parsed : OrderedJson(nullptr);
  }

  MurvaneProcess proc;
  std::string id;
  std::string name;
  int port = 0;
  std::string fingerprint;
  OrderedJson settings;
  size_t starts = 0;
};

}  // namespace murvane::e2e
