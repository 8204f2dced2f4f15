/*
 * Takes the files of a pull from the reader to their final names and then to the clipboard. stage
 * writes each file to a temporary name and records it in parts_; publish checks that the receive
 * folder is still the same, moves the parts and reports the result as a message. cleanup then
 * removes whatever was not moved, so it has to run after publish and also after a failed stage.
 * The free functions at the end compare devices, their certificates and the key for remembered
 * capabilities.
 */
#include "app/pull/pull_files.h"

#include <fmt/format.h>

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <array>
#include <filesystem>

#include "app/pull/phone_pull.h"
#include "app/pull/pull_messages.h"
#include "app/startup/receive_folders.h"
#include "clipboard/echo_guard.h"
#include "clipboard/win_clipboard.h"
#include "config/peer_groups.h"
#include "core/text.h"
#include "receiver/cache_manager.h"
#include "receiver/publish.h"

namespace murvane::app {

namespace msg = pull_messages;
namespace fs = std::filesystem;

namespace {

Error text(const char* m) { return Error(m); }

const config::Route* routeOf(const config::Config& c, const std::string& id) {
  auto it = c.Routes.find(id);
  return it == c.Routes.end() ? nullptr : &it->second;
}

// Writes all of data to fd.
bool writeAll(int fd, const char* data, size_t n) {
  while (n > 0) {
    // write may take fewer bytes than asked, so the loop advances by w and goes round again. An
    // interrupted call has written nothing and is simply repeated.
    ssize_t w = ::write(fd, data, n);
    if (w < 0) {
      if (errno == EINTR) {
        continue;
      }
      return false;
    }
    data += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

}  // namespace

std::string pullReceiveDir(const std::string& root, const config::Config& cfg) {
  return cfg.ReceiveDir.empty() ? (fs::path(root) / "Received").string() : cfg.ReceiveDir;
}

// dir_ is computed from root_, not from the moved-from parameter. This relies on root_ being
// declared before dir_.
pullFiles::pullFiles(std::string root, std::string cache, const config::Config& cfg)
    : root_(std::move(root)), cache_(std::move(cache)), dir_(pullReceiveDir(root_, cfg)) {}

Status pullFiles::stage(const std::string& name, int64_t size, phoneclip::Reader& reader) {
  // 1. Only a name the cleaner keeps as it is.
  if (receiver::SanitizeFilename(name) != name) {
    return Fail(text(msg::kBadName));
  }
  // 2. The receive folder, resolved once.
  if (resolved_.empty()) {
    auto r = resolveReceiveDir(cache_, dir_);
    if (!r) {
      return Fail(text(msg::kNotSaved));
    }
    resolved_ = *r;
  }
  // 3.-4. A fresh temporary file, known before any byte is written.
  std::string pattern = (fs::path(resolved_) / ".murvane-pull-XXXXXX.part").string();
  // mkstemps fills in the six X's inside pattern, so pattern then holds the real path. 5 is the
  // length of ".part", which stays untouched.
  int fd = ::mkstemps(pattern.data(), 5);
  if (fd < 0) {
    return Fail(text(msg::kNotSaved));
  }
  // From here on the failing returns leave the file on disk, and cleanup finds it through this
  // entry.
  parts_.push_back({pattern, name});
  // 5. Every byte, flushed, and exactly size of them.
  int64_t written = 0;
  bool ok = true;
  std::array<char, 256 * 1024> buf{};
  while (ok) {
    auto n = reader.Read(buf);
    if (!n) {
      ok = false;
      break;
    }
    if (*n == 0) {
      break;
    }
    ok = writeAll(fd, buf.data(), *n);
    written += static_cast<int64_t>(*n);
  }
  ok = ok && ::fsync(fd) == 0;
  // close stands before && ok so that the descriptor is closed even when reading or writing
  // failed.
  ok = ::close(fd) == 0 && ok;
  // Both short and long input fail: with size 10, neither 9 nor 11 bytes are accepted.
  if (!ok || written != size) {
    return Fail(text(msg::kNotSaved));
  }
  return Ok();
}

std::string pullFiles::publish(desktopPhonePull& owner, const config::Config& cfg,
                               const protocol::DeviceInfo& source) {
  // The trace step is emitted by the destructor and reads tag by reference, so it reports the
  // value at the moment of return: not_saved, saved_only or ok.
  std::string tag = "not_saved";
  struct traceOnReturn {
    const phoneclip::TracePtr& t;
    const std::string& tag;
    ~traceOnReturn() { phoneclip::Step(t, "file_write", tag, MonoTime{}, tag != "ok"); }
  } traced{owner.trace_, tag};

  // 1.-2. The same receive folder, resolving to the same place.
  if (parts_.empty() || pullReceiveDir(root_, cfg) != dir_) {
    return msg::kFolderChanged;
  }
  auto again = resolveReceiveDir(cache_, dir_);
  if (!again || *again != resolved_) {
    return msg::kFolderGone;
  }
  // 3. Final names, in order, never replacing a file.
  const std::string firstTemporary = fs::path(parts_.front().tmp).filename().string();
  std::vector<std::string> paths;
  for (auto& part : parts_) {
    auto moved = receiver::PublishPullFile(part.tmp, part.name);
    if (!moved) {
      // The first failure stops the loop; this part and the later ones keep their tmp and are left
      // to cleanup.
      break;
    }
    part.tmp.clear();
    paths.push_back(*moved);
  }
  // 4. The history.
  if (!paths.empty() && owner.deps_.history != nullptr) {
    receiver::DeliveryEvent e;
    e.BatchID = "pull_" + firstTemporary;
    e.FromDeviceID = source.device_id;
    e.FromDeviceName =
        source.name.empty() || source.name == source.device_id ? "设备" : source.name;
    e.Mode = "lan";
    e.Kind = "file";
    e.Count = static_cast<int>(paths.size());
    e.Paths = paths;
    owner.deps_.history->received(e);
  }
  // 5.
  if (paths.size() < parts_.size()) {
    return fmt::format(fmt::runtime(msg::kPartlySaved), paths.size(), parts_.size());
  }
  // 6. The clipboard: first match of changed, no file-list write, or the
  // write itself.
  tag = "saved_only";
  std::string message = fmt::format(fmt::runtime(msg::kSaved), paths.size());
  const pullWriter& w = owner.deps_.writer;
  // A clipboard that has moved on since revision_ is left alone; the files stay saved and the
  // message says so.
  if (w.sequence() != owner.revision_) {
    return message + clipboard::ErrClipboardChanged.message();
  }
  if (!w.writeFiles) {
    return message + msg::kCopyFailed;
  }
  if (owner.deps_.guard != nullptr) {
    // Registered before the write, so the hash is in place by the time the clipboard change is
    // noticed.
    owner.deps_.guard->Suppress(clipboard::HashFiles(paths));
  }
  // The revision goes along because the clipboard may still change between the check above and
  // this write; that case gets its own message.
  auto written = w.writeFiles(paths, owner.revision_);
  if (!written) {
    return message + (written.error().Is(clipboard::ErrClipboardChanged)
                          ? clipboard::ErrClipboardChanged.message()
                          : std::string(msg::kCopyFailed));
  }
  tag = "ok";
  return message + msg::kCopied;
}

void pullFiles::cleanup() {
  for (const auto& part : parts_) {
    if (!part.tmp.empty()) {
      ::unlink(part.tmp.c_str());
    }
  }
}

bool samePullPeer(const protocol::DeviceInfo& a, const protocol::DeviceInfo& b) {
  return a.device_id == b.device_id && EqualFoldAscii(a.platform, b.platform) &&
         EqualFoldAscii(a.lan_cert_fp, b.lan_cert_fp);
}

pullCapability pullCapabilityKey(const config::Config& cfg, const protocol::DeviceInfo& d) {
  pullCapability k;
  k.group = cfg.GroupGeneration;
  k.version = config::WindowsPeerVersion(cfg, d.device_id);
  const config::Route* r = routeOf(cfg, d.device_id);
  std::string address = r != nullptr ? r->Address : "";
  std::string routeFP = r != nullptr ? r->Fingerprint : "";
  // A route with an address uses the route's own fingerprint, even an empty one. Without an
  // address the device's advertised fingerprint wins, and the route's is only the fallback.
  k.fingerprint = !address.empty() || d.lan_cert_fp.empty() ? routeFP : d.lan_cert_fp;
  k.platform = d.platform;
  k.address = address;
  return k;
}

bool pullPinMatches(const config::Config& cfg, const protocol::DeviceInfo& d) {
  if (d.lan_cert_fp.empty()) {
    return true;
  }
  const config::Route* r = routeOf(cfg, d.device_id);
  // A missing route or an empty route fingerprint raises no objection. The default pull device
  // must in addition match PullFingerprint when that is set.
  if (r != nullptr && !r->Fingerprint.empty() && !EqualFoldAscii(r->Fingerprint, d.lan_cert_fp)) {
    return false;
  }
  if (d.device_id == cfg.DefaultPullID && !cfg.PullFingerprint.empty()) {
    return EqualFoldAscii(cfg.PullFingerprint, d.lan_cert_fp);
  }
  return true;
}

}  // namespace murvane::app
