/*
 * Carries a click on a send notice to the desktop window, or to a message box when no running
 * instance takes it. In the clicked process, parseNoticeArgs extracts the token and launchNotice
 * forwards the arguments, falling back to coldNoticeDetail, which rebuilds a summary from the
 * files on disk. In the resident process, the pipe handler and noticeClicks both end in
 * activateNotice, which looks the token up in the notice hub and turns the link into a
 * sendNoticeTarget. A target that fails valid() opens nothing.
 */
#include "app/startup/notice_activation.h"

#include <openssl/crypto.h>

#include <chrono>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "app/notices/notice_attempt.h"
#include "app/notices/notice_hub.h"
#include "app/notices/notice_links.h"
#include "app/notices/send_notice.h"
#include "app/records/draft_shelf.h"
#include "app/records/history_journal.h"
#include "app/send/send_flow.h"
#include "app/startup/forward_messages.h"
#include "config/config_json.h"
#include "config/store.h"
#include "core/encoding.h"
#include "core/files.h"
#include "core/id_patterns.h"
#include "core/json.h"
#include "core/text.h"
#include "platform/instance_lock.h"
#include "platform/sealer.h"
#include "transfer/task.h"

namespace murvane::app {

namespace fs = std::filesystem;
namespace msg = forward_messages;

namespace {

std::string_view sceneWord(noticeScene scene) {
  if (scene == sceneDelivered) {
    return msg::kSceneDelivered;
  }
  if (scene == sceneStored) {
    return msg::kSceneStored;
  }
  return msg::kScenePlain;
}

// The bytes of a file that may hold secrets, wiped on every way out.
struct wipedText {
  std::string text;
  // Tests for empty first, so the cleanse is skipped once the text has been moved away or was
  // never filled.
  ~wipedText() {
    if (!text.empty()) {
      OPENSSL_cleanse(text.data(), text.size());
    }
  }
};

// The settings file is never this large; a larger one is not read.
constexpr size_t kConfigReadMax = 64 * 1024 * 1024;

}  // namespace

noticeArgs parseNoticeArgs(const std::vector<std::string>& args) {
  noticeArgs out;
  for (const auto& a : args) {
    std::string lowered = ToLower(TrimSpace(a));
    // Trimming and lowering serve this loose test only. The strict test below compares the raw
    // arguments, so "--MURVANE-NOTICE" with a good link still sets notice but leaves the token
    // empty.
    if (lowered.starts_with(kNoticeFlag) || lowered.starts_with(kNoticeScheme)) {
      out.notice = true;
      break;
    }
  }
  // The length check fixes the token at 32 characters: the prefix has 22, and 22 + 32 = 54. A link
  // with 31 or 33 digits fails here, before substr runs.
  if (args.size() == 2 && args[0] == kNoticeFlag && args[1].starts_with(kNoticeOpenPrefix) &&
      args[1].size() == kNoticeArgLength) {
    std::string_view token = std::string_view(args[1]).substr(kNoticeOpenPrefix.size());
    if (IsLowerHex(token, 32)) {
      out.token = std::string(token);
      out.notice = true;
    }
  }
  return out;
}

bool sendNoticeTarget::valid() const {
  if (History.size() > kNoticeTargetHistoryMax) {
    return false;
  }
  bool any = false;
  // Empty ids are skipped as not set, but one malformed id rejects the whole target, even when the
  // others are good.
  for (const std::string* id : {&Batch, &WaitID, &DraftID, &DeliveryID}) {
    if (id->empty()) {
      continue;
    }
    if (!IsIDToken(*id)) {
      return false;
    }
    any = true;
  }
  // Unlike the single ids, an empty history entry gets no exemption and has to pass IsIDToken
  // itself.
  for (const auto& h : History) {
    if (!IsIDToken(h)) {
      return false;
    }
    any = true;
  }
  return any;
}

// ---- the activation process ----

void launchNotice(const std::vector<std::string>& args, const std::string& token,
                  const launchNoticeDeps& deps) {
  if (token.empty()) {
    return;
  }
  forwardFunc forward = deps.forward;
  if (!forward) {
    auto endpoint = platform::noticeEndpoint(deps.runtimeDir);
    // endpoint and alert are captured by value, so the function does not refer back to locals of
    // this block.
    forward = [endpoint, alert = deps.alert](const std::vector<std::string>& list) {
      return forwardToPipe(endpoint, list, alert);
    };
  }
  if (forward(args)) {
    return;
  }
  // Asked only after the first forward has failed. If nobody holds the lock, retrying is pointless
  // and the stored record is read at once.
  bool running = deps.instanceRunning
                     ? deps.instanceRunning()
                     : platform::InstanceRunning(deps.runtimeDir, kNoticeInstanceMutex);
  if (running) {
    auto until = std::chrono::steady_clock::now() + kLaunchRetryFor;
    // The deadline is tested before each attempt, not during it, so a slow forward can run past
    // kLaunchRetryFor.
    while (std::chrono::steady_clock::now() < until) {
      if (forward(args)) {
        return;
      }
      std::this_thread::sleep_for(kLaunchRetryStep);
    }
  }
  if (!deps.appDataDir) {
    return;
  }
  auto folder = deps.appDataDir();
  if (!folder) {
    return;
  }
  std::string text = coldNoticeDetail(*folder, token);
  // An empty summary shows no box at all, so an unknown or expired token ends without a word to
  // the user.
  if (!text.empty() && deps.alert) {
    deps.alert(std::string(msg::kNoticeRecordTitle), text, false);
  }
}

std::string coldNoticeDetail(const fs::path& folder, const std::string& token) {
  // Rejects a malformed token before any file is touched.
  if (!IsLowerHex(token, 32)) {
    return "";
  }
  config::Config cfg;
  {
    // The inner block ends the life of raw before the hub and the history are opened, and the
    // early returns wipe it as well. parsed is declared later and therefore destroyed first, while
    // the text it came from is still intact.
    wipedText raw;
    auto read = ReadFile(folder / "config.json", kConfigReadMax);
    if (!read) {
      return "";
    }
    raw.text = std::move(*read);
    auto parsed = ParseJson(raw.text);
    if (!parsed || !DecodeJson(*parsed, "config", cfg)) {
      return "";
    }
  }
  // Has to come before cfg is copied into the hub's dependencies, so that the link lookup and the
  // device names all see the configuration without a server.
  if (cfg.Disconnect) {
    cfg.ServerURL.clear();
  }

  platform::KeyFileSealer sealer(folder);
  noticeHubDeps hubDeps;
  hubDeps.current = [cfg] { return cfg; };
  // The hub gets a bare pointer to this local. sealer is declared before hub and history, so it is
  // destroyed after both.
  hubDeps.sealer = &sealer;
  hubDeps.device = noticeDevice;
  auto hub = openNoticeHub(folder, std::move(hubDeps));
  auto link = hub->find(token, cfg);
  if (!link) {
    return "";
  }
  transfer::Registry registry;
  auto history = openHistoryReadOnly(folder, cfg.CacheRetentionDays, journalDeps{sealer, registry});
  auto entries = history->snapshot().entries;

  std::string out;
  for (const auto& ref : link->Refs) {
    if (ref.Batch.empty()) {
      continue;
    }
    int64_t count = 0;
    int64_t bytes = 0;
    for (const auto& e : entries) {
      // Entries of the batch that were not sent from here are left out. With sent items of 100 and
      // 200 bytes and another of 999 under the same batch, the line reads 2 items and 300 bytes.
      if (e.Sending && e.Batch == ref.Batch) {
        ++count;
        bytes += e.Size;
      }
    }
    // A batch with no matching entries, for instance because the history no longer holds them,
    // adds no line.
    if (count != 0) {
      out += fmt::format("{} · {} · {} 项 · {} 字节\n", noticeDevice(ref.Peer, cfg),
                         sceneWord(link->Scene), count, bytes);
    }
  }
  return out;
}

// ---- the resident instance ----

void activateNotice(const noticeActivationDeps& deps, const Context& ctx,
                    const std::vector<std::string>& args) {
  windowsSends* flow = deps.sends;
  if (flow == nullptr || flow->notices == nullptr) {
    return;
  }
  std::string token = parseNoticeArgs(args).token;
  config::Config view;
  if (deps.network) {
    view = deps.network();
  } else if (flow->store != nullptr) {
    view = flow->store->Network();
  } else {
    return;
  }
  auto link = flow->notices->find(token, view);
  if (!link) {
    return;
  }
  sendNoticeTarget target;
  target.Group = view.GroupGeneration;
  // Several sends, or one already stored or delivered, open as history. Only a single send in
  // another scene goes on to the batch, waiting request and draft below.
  if (link->Refs.size() > 1 || link->Scene == sceneStored || link->Scene == sceneDelivered) {
    for (const auto& ref : link->Refs) {
      if (ref.Batch.empty()) {
        // One send without a batch drops the whole activation, so a partial history is never
        // opened.
        return;
      }
      target.History.push_back(ref.Batch);
    }
  } else if (!link->Refs.empty()) {
    const noticeRef& ref = link->Refs.front();
    target.Batch = ref.Batch;
    if (ref.Tracked) {
      target.DeliveryID = ref.Batch;
    }
    if (ref.Batch.empty()) {
      {
        // pending is read and dereferenced under the flow's lock, and only the offer id is copied
        // out. The block releases the lock before the drafts are searched.
        std::lock_guard held(flow->mu);
        const sendSelection* p = flow->pending;
        // The pending request may belong to a later send, so peer and notice key both have to
        // match, and it must still be valid for this view and unexpired.
        if (p != nullptr && p->peer == ref.Peer && p->notice != nullptr &&
            p->notice->ref().Key == ref.Key && p->valid(view) && !p->expired()) {
          target.WaitID = p->offer.ID;
        }
      }
      if (flow->drafts != nullptr) {
        if (auto d = flow->drafts->forNotice(ref.Key, ref.Peer, view)) {
          target.DraftID = d->Card.ID;
        }
      }
    }
  }
  // With no batch, no matching request and no draft, the target holds no id; valid() is then false
  // and no window opens.
  if (target.valid() && deps.openSendNotice) {
    deps.openSendNotice(ctx, target);
  }
}

pipeHandler noticePipeHandler(Context root, noticeActivationDeps deps) {
  // deps is copied into the handler, but deps.sends stays a plain pointer, so the send flow has to
  // outlive the handler.
  return [root = std::move(root), deps = std::move(deps)](const std::string&,
                                                          const std::vector<std::string>& args) {
    activateNotice(deps, root, args);
  };
}

std::vector<std::string> noticeLaunchArgs(const std::string& key) {
  return {std::string(kNoticeFlag), std::string(kNoticeOpenPrefix) + key};
}

void noticeClicks::click(const std::string& key) {
  // The lock is held across spawn_, so close cannot return while a click is halfway through
  // starting a task. For the same reason spawn_ must not run the task inline if that task could
  // call click or close: mu_ is not recursive.
  std::lock_guard lock(mu_);
  if (closed_ || !handler_ || !spawn_) {
    return;
  }
  // The task owns copies of the handler and the arguments and does not touch this object once
  // started.
  spawn_([handler = handler_, args = noticeLaunchArgs(key)] { handler("", args); });
}

void noticeClicks::close() {
  std::lock_guard lock(mu_);
  closed_ = true;
}

}  // namespace murvane::app
