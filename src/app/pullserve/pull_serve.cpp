// The answer to one pull request, in the fixed order of its checks, and the
// tunnel push of text and images.
#include <fmt/format.h>

#include <ctime>

#include "app/pullserve/pull_serve.h"
#include "app/pullserve/pull_serve_messages.h"
#include "config/routes.h"
#include "core/crypto.h"
#include "core/log.h"
#include "core/text.h"
#include "p2p/send.h"
#include "phoneclip/live_source.h"
#include "sender/direct_send.h"

namespace murvane::app {

namespace msg = pull_serve_messages;

namespace {

// Inclusive: 1000 files pass, 1001 are refused.
constexpr size_t kMaxPullFiles = 1000;
// Must stay lower case, because protectedText searches for it in lower-cased text.
constexpr std::string_view kPairLinkPrefix = "murvane://pair";
constexpr std::string_view kAndroid = "android";

lan::LiveClipboardResult answer(std::string kind, std::string message) {
  lan::LiveClipboardResult r;
  r.Kind = std::move(kind);
  r.Message = std::move(message);
  return r;
}

lan::LiveClipboardResult failure(std::string message) {
  return answer("error", std::move(message));
}

// "screenshot_YYYYMMDD_HHMMSS.png" in local time.
std::string screenshotName() {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  ::localtime_r(&now, &local);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y%m%d_%H%M%S", &local);
  return fmt::format("screenshot_{}.png", stamp);
}

// The first roster entry with the id decides: an "android" device that is
// online, or (unless strict) any listed "android" device while the relay
// bit is served.
std::function<bool()> rosterTest(std::function<std::vector<protocol::DeviceInfo>()> peers,
                                 std::string peer, int channel, bool strict) {
  // The roster is fetched anew on each call, so the test follows a phone that goes offline while
  // the request runs. peers must be set; readRequest refuses a relay request without it first.
  return [peers = std::move(peers), peer = std::move(peer), channel, strict] {
    for (const auto& d : peers()) {
      if (d.device_id != peer) {
        continue;
      }
      if (d.platform != kAndroid) {
        return false;
      }
      // With channel 6 an offline phone passes unless strict, as 6 contains the relay bit; with
      // channel 2 it has to be online either way.
      return d.online || (!strict && (channel & config::ChannelRelay) != 0);
    }
    return false;
  };
}

// The token is searched for in the text as written, the link and paths in the lower-cased copy. An
// empty token is skipped, since an empty string is found in every text and would block them all.
bool protectedText(const std::string& text, const config::Config& cfg) {
  const std::string lower = ToLower(text);
  return lower.find(kPairLinkPrefix) != std::string::npos ||
         (!cfg.Token.empty() && text.find(cfg.Token) != std::string::npos) ||
         phoneclip::livePathText(lower);
}

}  // namespace

// With go set, the task may run after the answer is returned, so it must own all it uses.
void windowsPull::run(std::function<void()> task) const {
  if (go) {
    go(std::move(task));
  } else {
    task();
  }
}

lan::LiveClipboardResult windowsPull::liveSnapshot(const Context& ctx, const std::string& peer,
                                                   const config::Config& cfg,
                                                   const lan::LivePullOptions& opts) const {
  return readRequest(ctx, peer, nullptr, cfg, opts);
}

protocol::ClipboardSnapshot windowsPull::remoteSnapshot(const Context& ctx, const std::string& peer,
                                                        const config::Config& cfg,
                                                        const std::function<bool()>& live) const {
  // A missing live has to be refused here: readRequest would take the request for a LAN one, serve
  // it under the LAN channel and skip the roster.
  if (!live || ctx.Err() || !live()) {
    return failure(msg::kRequestExpired);
  }
  lan::LiveClipboardResult r = readRequest(ctx, peer, live, cfg, {});
  return static_cast<protocol::ClipboardSnapshot>(r);
}

lan::LiveClipboardResult windowsPull::readRequest(const Context& ctx, const std::string& peer,
                                                  const std::function<bool()>& live,
                                                  const config::Config& cfg,
                                                  const lan::LivePullOptions& opts) const {
  // 1. The request as the channel authenticated it.
  pullRequest r;
  r.store = store;
  r.peer = peer;
  // Device, group generation and peer version are fixed here from the authenticated configuration;
  // allowed() later compares the store's current values with them.
  r.device = cfg.DeviceID;
  r.generation = cfg.GroupGeneration;
  if (auto it = cfg.WindowsPeers.find(peer); it != cfg.WindowsPeers.end()) {
    // A peer without a record keeps version 0, the value peerVersionOf also gives for it, so the
    // two agree until a record with another version appears.
    r.peerVersion = it->second.Version;
  }
  r.channel = config::ChannelLAN;
  r.senderOptions = senderOptions;

  // 2. A relay request is judged by the roster as well.
  const bool relayRequest = static_cast<bool>(live);
  if (relayRequest) {
    // Permission 7 gives channel 6 and 5 gives 4; 1 gives 0, which allowed() refuses because no
    // bit can match.
    r.channel = config::Allowed(cfg, peer) & (config::ChannelP2P | config::ChannelRelay);
    r.server = cfg.ServerURL;
    if (!relayPeers) {
      return failure(msg::kUnconfirmedRequester);
    }
    // This is the roster's view of the phone, tested inside allowed(). The live parameter, the
    // request's own standing, is separate and has to be called directly.
    r.live = rosterTest(relayPeers, peer, r.channel, false);
  }

  // 3. Blocked requests.
  if (peer.empty() || TrimSpace(peer) != peer || !r.allowed(cfg)) {
    return failure(msg::kBlocked);
  }

  // 4. The freshness check, repeated after every step that may take time:
  // the store's current view, accepted by the request, with the same token.
  config::Config fresh;
  // Each call also replaces fresh, so the steps after it judge permissions by the store's latest
  // view rather than by cfg.
  auto isFresh = [&]() -> bool {
    fresh = r.network();
    if (fresh.Token.empty() || !ConstantTimeEquals(fresh.Token, cfg.Token)) {
      return false;
    }
    if (opts.AcceptFile && !lan::LivePullAllowed(peer, fresh, cfg)) {
      return false;
    }
    return phoneclip::liveReadPending(ctx);
  };
  if (!isFresh()) {
    return failure(msg::kBlocked);
  }

  // 5-7. The clipboard, read while the request stands.
  Result<clipboard::Content> read_ = Fail(msg::kReadFailed);
  if (read) {
    read_ = read();
  }
  // Tested before the read's result, so a request revoked during the read is told of the change
  // even if the read failed too.
  if (!isFresh()) {
    return failure(msg::kChanged);
  }
  // allowed() is content with one shared bit: if permission drops from 6 to 2, it still passes.
  // This comparison ends the request on any change of the relay bits.
  if (relayRequest &&
      (config::Allowed(fresh, peer) & (config::ChannelP2P | config::ChannelRelay)) != r.channel) {
    return failure(msg::kChanged);
  }
  if (!read_) {
    return failure(msg::kReadFailed);
  }
  clipboard::Content content = std::move(*read_);

  // 8. Text that must never leave this PC.
  if (content.Kind == clipboard::kKindText && protectedText(content.Text, cfg)) {
    return failure(msg::kProtected);
  }

  // 9. A relay requester whose route lacks the relay gets text and images
  // through the tunnel.
  const bool visual = content.Kind == clipboard::kKindText || content.Kind == clipboard::kKindImage;
  if (relayRequest && visual && (config::Allowed(fresh, peer) & config::ChannelRelay) == 0) {
    if (!live() || ctx.Err()) {
      return failure(msg::kUnconfirmedRequester);
    }
    r.channel = config::ChannelP2P;
    std::vector<protocol::DeviceInfo> roster = relayPeers();
    // The task takes copies of the roster, request and content, as it may outlive this call. The
    // roster stays as it is now, while r.live still asks for the current one.
    run([roster = std::move(roster), r, content] { sendDirectSnapshot(roster, r, content); });
    return answer("queued", msg::kQueuedP2P);
  }

  // 10. Text.
  if (content.Kind == clipboard::kKindText) {
    lan::LiveClipboardResult out;
    out.Kind = "text";
    out.MimeType = "text/plain; charset=utf-8";
    out.Filename = "clipboard.txt";
    out.Body = std::move(content.Text);
    return out;
  }

  // 11. Copied files.
  if (content.Kind == clipboard::kKindFiles) {
    const std::vector<std::string>& paths = content.Files;
    if (paths.empty() || paths.size() > kMaxPullFiles) {
      return failure(msg::kFileCount);
    }
    if (relayRequest) {
      // Files need the phone online now, even with the relay bit. The strict test stays in r, so
      // the next isFresh and the push's own network() calls apply it as well.
      r.live = rosterTest(relayPeers, peer, r.channel, true);
      if (!r.live()) {
        return failure(msg::kPhoneOffline);
      }
    }
    const std::string conf = store != nullptr ? store->Path().string() : std::string();
    auto infos = phoneclip::approveLiveFiles(ctx, conf, paths);
    if (!infos) {
      return failure(infos.error().message());
    }
    // Approval may take time, and isFresh does not cover the caller's live, so both are asked
    // again.
    if (relayRequest && !live()) {
      return failure(msg::kChanged);
    }
    if (!isFresh()) {
      return failure(msg::kChanged);
    }
    // Judged by the number of files and the first one's size. An empty kind means the answer
    // cannot carry them, and they are pushed instead if the checks below allow it.
    const std::string kind = opts.FileKind(paths.size(), static_cast<int64_t>(infos->front().size));
    if (!kind.empty()) {
      lan::LiveClipboardResult out;
      out.Kind = kind;
      out.Files = phoneclip::liveSourceFiles(conf, paths, *infos);
      return out;
    }
    if (!opts.PullID.empty()) {
      return failure(msg::kPullTooLarge);
    }
    if (!dispatch) {
      return failure(msg::kUpgradeRequester);
    }
    const size_t count = paths.size();
    // Capturing paths copies the vector it refers to, so the task does not depend on content;
    // infos is moved out and must not be used afterwards.
    run([d = dispatch, r, paths, infos = std::move(*infos)] { d(r, paths, infos); });
    // Says only that the push was handed over; a requester that dispatch cannot find has still
    // been answered "queued".
    return answer("queued", fmt::format(fmt::runtime(msg::kQueuedFiles), count));
  }

  // 12. An image.
  if (content.Kind == clipboard::kKindImage) {
    lan::LiveClipboardResult out;
    out.Kind = "image";
    out.MimeType = "image/png";
    out.Filename = screenshotName();
    out.Body.assign(content.PNGBytes.begin(), content.PNGBytes.end());
    return out;
  }

  // 13. Nothing usable.
  return answer("empty", msg::kEmpty);
}

// Runs as the task readRequest queues for text and images. It picks the phone from the roster
// copied at that time, then checks the request against the store again, since permission may have
// gone while the task waited.
void sendDirectSnapshot(const std::vector<protocol::DeviceInfo>& roster, const pullRequest& r,
                        const clipboard::Content& content) {
  // 1. The requester, online as an "android" device.
  const protocol::DeviceInfo* target = nullptr;
  for (const auto& d : roster) {
    if (d.device_id == r.peer && d.platform == kAndroid && d.online) {
      target = &d;
      break;
    }
  }
  if (target == nullptr) {
    return;
  }
  // 2. Still allowed.
  const config::Config cfg = r.network();
  if (cfg.Token.empty()) {
    return;
  }
  // 3-5. One tunnel send; the requester is told nothing more.
  auto s = sender::NewDirectSender(r.store, r.peer, {}, false, cfg, r.senderOptions);
  // The senders' root context, not the request's, which may have ended by the time this runs.
  const Context base = r.senderOptions.Root;
  sender::PushOutcome out;
  // Anything but text is sent as an image, so callers must pass one of these two kinds.
  if (content.Kind == clipboard::kKindText) {
    out = s->SendText(p2p::WithClipboardPull(base), *target, content.Text, "clipboard");
  } else {
    out = s->SendImageBytes(base, *target, "",
                            std::string(content.PNGBytes.begin(), content.PNGBytes.end()),
                            "clipboard");
  }
  if (out.err) {
    Logf("clipboard direct: {}", out.err->message());
  }
}

}  // namespace murvane::app
