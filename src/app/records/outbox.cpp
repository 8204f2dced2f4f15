/*
 * Fetches the relay server's list of staged items over HTTP, first deleting one of them when
 * asked, and remembers the last accepted list. `load` checks a withdrawal against that list, takes
 * a version number and empties the list under the lock, then makes its requests unlocked. It locks
 * again to store the answer, and does so only if the version and the connection settings are
 * unchanged. A load that gets past the check drops the old list, so a withdrawal has to follow a
 * load that succeeded.
 */
#include "app/records/outbox.h"

#include <utility>

#include "app/notices/notice_messages.h"
#include "config/pair_uri.h"
#include "core/json.h"
#include "core/text.h"

namespace murvane::app {

const Error errOutboxStale = Error::Sentinel(std::string(notice_text::kOutboxStale));
const Error errOutboxStatus = Error::Sentinel(std::string(notice_text::kOutboxStatus));
const Error errOutboxUnconfirmed = Error::Sentinel(std::string(notice_text::kOutboxUnconfirmed));
const Error errOutboxChanged = Error::Sentinel(std::string(notice_text::kOutboxChanged));

namespace {

// Folds only ASCII A to Z, by adding 32: 'I' (73) equals 'i' (105). Other bytes must match
// exactly, whatever the locale.
bool equalFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// The member of obj named key: the exact name first, else any letter case.
const OrderedJson* member(const OrderedJson& obj, std::string_view key) {
  if (auto it = obj.find(std::string(key)); it != obj.end()) {
    return &*it;
  }
  for (auto it = obj.begin(); it != obj.end(); ++it) {
    if (equalFold(it.key(), key)) {
      return &*it;
    }
  }
  return nullptr;
}

template <typename T>
Status readMember(const OrderedJson& obj, std::string_view key, T& out) {
  const OrderedJson* v = member(obj, key);
  // An absent member is no error: out keeps its default, so an item without "expires_at" has
  // Expires 0 and does not expire.
  if (v == nullptr) {
    return Ok();
  }
  return DecodeJson(*v, key, out);
}

// A path segment: letters, digits, "-_.~" and "$&+,:;=@" kept, every other
// byte "%XX".
std::string pathEscape(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  static constexpr std::string_view kKept = "-_.~$&+,:;=@";
  std::string out;
  for (char ch : s) {
    // Without the unsigned cast, a byte of 0x80 or more could be negative and c >> 4 would index
    // outside kHex. A space, 0x20, splits into 2 and 0 and gives "%20".
    auto c = static_cast<unsigned char>(ch);
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
        kKept.find(ch) != std::string_view::npos) {
      out += ch;
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0x0F];
    }
  }
  return out;
}

}  // namespace

Result<std::vector<PendingFile>> decodePendingFiles(std::string_view body) {
  auto parsed = ParseJson(body);
  if (!parsed) {
    return tl::unexpected(parsed.error());
  }
  if (!parsed->is_object()) {
    return Fail(JsonTypeError(*parsed, "outgoing list", "object"));
  }
  std::vector<PendingFile> items;
  const OrderedJson* list = member(*parsed, "Items");
  // A missing or null list counts as an empty one; another type is an error.
  if (list == nullptr || list->is_null()) {
    return items;
  }
  if (!list->is_array()) {
    return Fail(JsonTypeError(*list, "outgoing list.Items", "array"));
  }
  for (const auto& v : *list) {
    PendingFile f;
    // A null element still yields an item with default fields, so the result is as long as the
    // array.
    if (!v.is_null()) {
      if (!v.is_object()) {
        return Fail(JsonTypeError(v, "outgoing list.Items", "object"));
      }
      if (auto st = readMember(v, "transfer_id", f.ID); !st) return tl::unexpected(st.error());
      if (auto st = readMember(v, "filename", f.Name); !st) return tl::unexpected(st.error());
      if (auto st = readMember(v, "expires_at", f.Expires); !st) return tl::unexpected(st.error());
      if (auto st = readMember(v, "in_flight", f.InFlight); !st) return tl::unexpected(st.error());
    }
    items.push_back(std::move(f));
  }
  return items;
}

outbox::outbox(outboxDeps deps) : deps_(std::move(deps)) {
  // The client is borrowed, not owned: whichever one is used must outlive the outbox.
  if (deps_.client == nullptr) {
    deps_.client = &net::DefaultDirectClient();
  }
}

// The caller holds mu_, because the remembered list and the settings it was fetched with are read
// here.
bool outbox::withdrawableLocked(const std::string& id, const config::Config& s) const {
  if (generation_ != s.GroupGeneration || device_ != s.DeviceID || server_ != s.ServerURL) {
    return false;
  }
  // pathEscape keeps dots, so "." and ".." would reach the DELETE URL as path steps instead of an
  // item's name.
  if (id == "." || id == ".." || id.find_first_of("/\\") != std::string::npos) {
    return false;
  }
  int64_t now = UnixSeconds(deps_.clock->Now());
  for (const auto& item : items_) {
    if (item.ID == id) {
      // The first item with this ID decides. Expiry is strict: at second 100 an item with Expires
      // 100 is refused and one with 101 is accepted.
      return !item.InFlight && (item.Expires == 0 || item.Expires > now);
    }
  }
  return false;
}

Result<std::vector<PendingFile>> outbox::load(const Context& ctx, const config::Store& store,
                                              const std::string& withdrawID) {
  // One snapshot serves the check, the requests and the comparison at the end, so a load never
  // mixes two sets of settings.
  const config::Config before = store.Network();
  uint64_t mine = 0;
  {
    std::lock_guard held(mu_);
    // Refusing before version_ is raised leaves the list usable and does not disturb a load that
    // is still running.
    if (!withdrawID.empty() && !withdrawableLocked(withdrawID, before)) {
      return Fail(errOutboxStale);
    }
    // Raising the version outdates every load still running, and the emptied list means that a
    // failed load leaves nothing to withdraw.
    mine = ++version_;
    items_.clear();
  }
  auto result = pendingFiles(ctx, withdrawID, before);
  std::lock_guard held(mu_);
  const config::Config now = store.Network();
  if (!result) {
    return result;
  }
  // If load A takes version 1 and load B version 2, A finds 2 here and fails, whichever of them
  // finishes first.
  if (version_ != mine || now.GroupGeneration != before.GroupGeneration ||
      now.ServerURL != before.ServerURL || now.DeviceID != before.DeviceID ||
      now.Token != before.Token) {
    return Fail(errOutboxChanged);
  }
  server_ = before.ServerURL;
  device_ = before.DeviceID;
  generation_ = before.GroupGeneration;
  items_ = *result;
  return result;
}

Result<std::vector<PendingFile>> outbox::pendingFiles(const Context& ctx,
                                                      const std::string& withdrawID,
                                                      const config::Config& s) {
  // Without a server or token the answer is an empty list and a success, with no request made.
  if (s.ServerURL.empty() || s.Token.empty()) {
    return std::vector<PendingFile>{};
  }
  // One time limit covers the DELETE and the GET together, not each of them.
  auto [limited, cancel] = WithTimeout(ctx, kOutboxTimeLimit);
  const std::string base =
      std::string(config::TrimTrailingSlashes(s.ServerURL)) + std::string(kOutboxPath);
  const std::string query = "?device_id=" + config::QueryEscape(s.DeviceID);
  auto request = [&](std::string method, std::string url) {
    net::Request r;
    r.method = std::move(method);
    r.url = std::move(url);
    r.headers.Add("Authorization", "Bearer " + s.Token);
    r.tls = deps_.tls;
    return r;
  };
  if (!withdrawID.empty()) {
    // One byte over the cap is read so that a longer answer fails to decode
    // instead of being cut into something that parses.
    auto answer =
        deps_.client->Do(limited, request("DELETE", base + "/" + pathEscape(withdrawID) + query));
    if (!answer) {
      cancel();
      return tl::unexpected(answer.error());
    }
    if (answer->status != 200) {
      cancel();
      return Fail(errOutboxStatus);
    }
    bool confirmed = false;
    if (auto read = answer->body.ReadAll(kOutboxWithdrawBodyMax + 1);
        read && read->size() <= kOutboxWithdrawBodyMax) {
      if (auto parsed = ParseJson(*read); parsed && parsed->is_object()) {
        const OrderedJson* ok = member(*parsed, "OK");
        // Only the JSON value true confirms. A string "true", the number 1, an unreadable body or
        // one over the cap leaves confirmed false, and the list is then not requested.
        confirmed = ok != nullptr && ok->is_boolean() && ok->get<bool>();
      }
    }
    answer->body.Close();
    if (!confirmed) {
      cancel();
      return Fail(errOutboxUnconfirmed);
    }
  }
  auto answer = deps_.client->Do(limited, request("GET", base + query));
  if (!answer) {
    cancel();
    return tl::unexpected(answer.error());
  }
  if (answer->status != 200) {
    cancel();
    return Fail(errOutboxStatus);
  }
  auto read = answer->body.ReadAll(kOutboxListBodyMax + 1);
  answer->body.Close();
  cancel();
  // What lies beyond the cap is never taken: the answer then does not decode.
  if ((!read && read.error().Is(net::ErrBodyTooLarge)) ||
      (read && read->size() > kOutboxListBodyMax)) {
    return Fail("decode outgoing list: answer longer than 4194304 bytes");
  }
  if (!read) {
    return tl::unexpected(read.error());
  }
  return decodePendingFiles(*read);
}

}  // namespace murvane::app
