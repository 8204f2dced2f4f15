// Test-only: a pull record over a real configuration store, with the
// clipboard content, the relay roster and the started pushes in the test's
// hands.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/pullserve/pull_serve.h"
#include "config/store.h"
#include "core/test_temp_dir.h"

namespace murvane::app::testing {

namespace fs = std::filesystem;

inline constexpr const char* kSelf = "win-self";
inline constexpr const char* kPhone = "phone-1";
inline constexpr const char* kToken = "tok-123";
inline constexpr const char* kServer = "https://relay.example.com";

// A paired phone allowed every channel, version 3.
inline config::Config pairedConfig() {
  config::Config c;
  c.DeviceID = kSelf;
  c.DeviceName = "My PC";
  c.Token = kToken;
  c.WindowsPeers[kPhone].Version = 3;
  c.WindowsPeers[kPhone].Added = true;
  c.Routes[kPhone].Mask = 7;
  return c;
}

inline protocol::DeviceInfo rosterDevice(const std::string& id, const std::string& platform,
                                         bool online) {
  protocol::DeviceInfo d;
  d.device_id = id;
  d.platform = platform;
  d.online = online;
  return d;
}

class pullFixture {
 public:
  explicit pullFixture(config::Config cfg = pairedConfig()) {
    fs::create_directories(dir.path() / "conf");
    fs::create_directories(dir.path() / "share");
    store = std::make_unique<config::Store>(dir.path() / "conf" / "config.json", std::move(cfg));
    pull.store = store.get();
    pull.read = [this]() -> Result<clipboard::Content> {
      if (duringRead) {
        duringRead();
      }
      if (readFails) {
        return Fail("clipboard busy");
      }
      return content;
    };
    pull.relayPeers = [this] {
      std::lock_guard lock(mu);
      return roster;
    };
    pull.go = [this](std::function<void()> task) {
      std::lock_guard lock(mu);
      started.push_back(std::move(task));
    };
    pull.dispatch = [this](pullRequest r, std::vector<std::string> paths,
                           std::vector<clipboard::FileStatus> infos) {
      std::lock_guard lock(mu);
      dispatched.push_back({std::move(r), std::move(paths), std::move(infos)});
    };
  }

  void setText(std::string text) {
    content = {};
    content.Kind = "text";
    content.Text = std::move(text);
  }
  // Files of the given sizes in share/ (sparse), put on the clipboard.
  std::vector<std::string> setFiles(const std::vector<int64_t>& sizes) {
    content = {};
    content.Kind = "files";
    for (size_t i = 0; i < sizes.size(); ++i) {
      fs::path p = dir.path() / "share" / ("f" + std::to_string(i) + ".bin");
      { std::ofstream(p, std::ios::binary) << ""; }
      fs::resize_file(p, static_cast<uintmax_t>(sizes[i]));
      content.Files.push_back(p.string());
    }
    return content.Files;
  }
  [[nodiscard]] config::Config cfg() const { return store->Network(); }

  struct dispatchCall {
    pullRequest r;
    std::vector<std::string> paths;
    std::vector<clipboard::FileStatus> infos;
  };

  ::murvane::testing::TempDir dir;
  std::unique_ptr<config::Store> store;
  windowsPull pull;
  clipboard::Content content;
  bool readFails = false;
  std::function<void()> duringRead;
  std::mutex mu;
  std::vector<protocol::DeviceInfo> roster;
  std::vector<std::function<void()>> started;
  std::vector<dispatchCall> dispatched;
};

}  // namespace murvane::app::testing
