// Fixtures for the tests of the sealed records: a temporary application
// data folder, a fake clock, the real key-file sealer behind a switch that
// makes it fail, and a task registry of the test's own.
#pragma once

#include <stdlib.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "config/config.h"
#include "config/peer_groups.h"
#include "config/routes.h"
#include "core/clock.h"
#include "core/executor.h"
#include "core/files.h"
#include "platform/sealer.h"
#include "transfer/task.h"

namespace murvane::app::testing {

namespace fs = std::filesystem;

// The real sealer, with seal and unseal failures on demand.
class SwitchSealer final : public platform::Sealer {
 public:
  explicit SwitchSealer(fs::path dir) : real_(std::move(dir)) {}
  Result<Bytes> draftCrypt(std::span<const uint8_t> data, bool seal) override {
    if ((seal && failSeal) || (!seal && failUnseal)) {
      return Fail("sealer switched off");
    }
    return real_.draftCrypt(data, seal);
  }
  std::atomic<bool> failSeal{false};
  std::atomic<bool> failUnseal{false};

 private:
  platform::KeyFileSealer real_;
};

class RecordsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "murvane-records-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    root_ = tmpl;
    app_ = root_ / "Murvane";
    fs::create_directories(app_);
    sealer_ = std::make_unique<SwitchSealer>(app_);
    executor_ = std::make_unique<Executor>(4);
    registry_ = std::make_unique<transfer::Registry>(clock_, *executor_);
  }
  void TearDown() override {
    registry_.reset();
    executor_.reset();
    std::error_code ec;
    fs::permissions(root_, fs::perms::owner_all, fs::perm_options::add, ec);
    fs::remove_all(root_, ec);
  }

  static std::string Read(const fs::path& p) {
    auto r = ReadFile(p);
    return r ? *r : std::string("<unreadable>");
  }
  static void Write(const fs::path& p, const std::string& data) {
    std::ofstream(p, std::ios::binary | std::ios::trunc) << data;
  }
  static mode_t Mode(const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
    return st.st_mode & 07777;
  }
  static size_t Count(const fs::path& dir) {
    std::error_code ec;
    size_t n = 0;
    for (fs::directory_iterator it(dir, ec); !ec && it != fs::directory_iterator();
         it.increment(ec)) {
      ++n;
    }
    return n;
  }

  // Settings of a paired PC with one LAN peer "phone-123456789".
  static config::Config Paired() {
    config::Config c;
    c.DeviceID = "pc-1";
    c.Token = "token-abc";
    c.ServerURL = "https://relay.example";
    c.SendLANOnly = true;
    config::Route r;
    r.Mask = 1;
    r.Fingerprint = "AB:CD";
    c.Routes["phone-123456789"] = r;
    c.WindowsPeers["phone-123456789"].Version = 3;
    return c;
  }
  static constexpr const char* kPeer = "phone-123456789";

  FakeClock clock_;
  fs::path root_;
  fs::path app_;
  std::unique_ptr<SwitchSealer> sealer_;
  std::unique_ptr<Executor> executor_;
  std::unique_ptr<transfer::Registry> registry_;
};

}  // namespace murvane::app::testing
