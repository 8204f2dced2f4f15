/*
 * Answers the window's actions on relay storage: the staged items, and reading or writing the
 * relay's size and time limits. Each call works from one snapshot of the network settings and is
 * refused if that is disconnected or lacks an address or key. Limits go through the caller's
 * sender or one made for the call; hours are converted to seconds on the way out and back in the
 * answer.
 */
#include "desktop/relay_storage.h"

#include <charconv>
#include <string>

#include "core/text.h"
#include "desktop/preference_messages.h"

namespace murvane::desktop {

namespace {

// Releases a deadline on every path out of a call.
struct releaseOnExit {
  CancelFunc cancel;
  ~releaseOnExit() { cancel(); }
};

// The staged-item id of "revoke": trimmed, not empty, no dot name, no
// separator.
std::optional<std::string> pendingID(std::string_view value) {
  // What passes is a single name: " a1 " gives "a1", while "..", "a/b" and "a\b" give nothing.
  std::string id(TrimSpace(value));
  if (id.empty() || id == "." || id == ".." || id.find('/') != std::string::npos ||
      id.find('\\') != std::string::npos) {
    return std::nullopt;
  }
  return id;
}

Result<OrderedJson> pendingAction(const Context& ctx, config::Store& store, app::outbox& box,
                                  const app::command& cmd) {
  // Stays empty for "pending"; "revoke" never passes an empty id.
  std::string id;
  if (cmd.Action == "revoke") {
    auto checked = pendingID(cmd.Value);
    if (!checked) return Fail(prefmsg::kInvalidPendingID);
    id = *checked;
  }
  auto items = box.load(ctx, store, id);
  if (!items) return Fail(items.error());
  OrderedJson list = OrderedJson::array();
  for (const auto& item : *items) {
    OrderedJson row = OrderedJson::object();
    row["id"] = item.ID;
    row["name"] = item.Name;
    row["expires"] = item.Expires;
    row["inFlight"] = item.InFlight;
    list.push_back(std::move(row));
  }
  return list;
}

OrderedJson limitsAnswer(const protocol::ServerConfigResponse& r) {
  OrderedJson out = OrderedJson::object();
  out["mb"] = r.max_offline_mb;
  // Divided as a double so that part hours survive: 5400 seconds give 1.5.
  out["hours"] = static_cast<double>(r.offline_ttl_seconds) / 3600.0;
  return out;
}

std::shared_ptr<sender::Sender> senderFixedTo(const Context& ctx, const config::Config& cfg,
                                              const boundSenderFn& bound) {
  if (bound) return bound(cfg);
  // cfg is captured by value, so this sender keeps its server even if the store changes meanwhile.
  return sender::New([cfg] { return cfg; }, nullptr, {.Root = ctx});
}

Result<OrderedJson> limitsAction(const Context& ctx, const config::Config& network,
                                 sender::Sender* own, const app::command& cmd,
                                 const boundSenderFn& bound) {
  // 1.
  std::shared_ptr<sender::Sender> oneCall;
  sender::Sender* s = own;
  if (cmd.State == "bound") {
    // The sign is tested first, because -1 cast to uint64_t would become the largest generation.
    if (cmd.Version < 0 || static_cast<uint64_t>(cmd.Version) != network.GroupGeneration ||
        cmd.ID != network.ServerURL) {
      return Fail(prefmsg::kChangedServer);
    }
  }
  // Writing checks its two numbers before anything is sent.
  const bool writing = !cmd.Value.empty() || !cmd.Address.empty();
  int64_t mb = 0;
  int64_t hours = 0;
  if (writing) {
    auto m = parseRelayLimit(cmd.Value, kRelayMinMB, kRelayMaxMB);
    if (!m) return Fail(prefmsg::kInvalidRelayMB);
    auto h = parseRelayLimit(cmd.Address, kRelayMinHours, kRelayMaxHours);
    if (!h) return Fail(prefmsg::kInvalidRelayHours);
    mb = *m;
    hours = *h;
  }
  // A bound call never uses the caller's sender, so it goes to the server just compared. oneCall
  // keeps the new sender alive until the function returns.
  if (cmd.State == "bound" || s == nullptr) {
    oneCall = senderFixedTo(ctx, network, bound);
    s = oneCall.get();
  }
  // 2.
  auto [callCtx, cancel] = WithTimeout(ctx, kRelayConfigTimeLimit);
  releaseOnExit release{cancel};
  // 3, 4.
  const int64_t seconds = hours * 3600;
  auto answer = writing ? s->UpdateServerConfig(callCtx, mb, seconds) : s->GetServerConfig(callCtx);
  // 5.
  if (!answer) return Fail(answer.error());
  // A reply with other numbers counts as a failure, even though the call itself succeeded.
  if (writing && (answer->max_offline_mb != mb || answer->offline_ttl_seconds != seconds)) {
    return Fail(prefmsg::kRelayNotApplied);
  }
  return limitsAnswer(*answer);
}

}  // namespace

std::optional<int64_t> parseRelayLimit(std::string_view text, int64_t lo, int64_t hi) {
  std::string_view t = TrimSpace(text);
  // std::from_chars takes no leading plus, so "+64" is read as "64" and a lone "+" is refused.
  if (!t.empty() && t.front() == '+') t.remove_prefix(1);
  if (t.empty()) return std::nullopt;
  int64_t v = 0;
  auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), v, 10);
  // The whole text must be a number: "64x" stops early, and a value beyond int64_t sets ec.
  if (ec != std::errc() || end != t.data() + t.size()) return std::nullopt;
  if (v < lo || v > hi) return std::nullopt;
  return v;
}

Result<OrderedJson> desktopRelayAction(const Context& ctx, config::Store& store, app::outbox& box,
                                       sender::Sender* sender, const app::command& cmd,
                                       const boundSenderFn& bound) {
  // 1.
  const config::Config network = store.Network();
  if (network.Disconnect || network.ServerURL.empty() || network.Token.empty()) {
    return Fail(prefmsg::kNeedServer);
  }
  if (cmd.Action == "pending" || cmd.Action == "revoke") {
    return pendingAction(ctx, store, box, cmd);
  }
  if (cmd.Action == "vps") return limitsAction(ctx, network, sender, cmd, bound);
  // Any other action answers null, not an error.
  return OrderedJson();
}

}  // namespace murvane::desktop
