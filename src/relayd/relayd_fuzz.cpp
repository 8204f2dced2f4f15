// libFuzzer target: what the relay server core reads from outside before
// it trusts it. The first byte picks the reader: the config file, a route
// sync body (applied to a route book, which must stay well-formed), a
// group's state.json, or a session message (hello, LAN update, offer
// answer) with the ids the server accepts.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "core/json.h"
#include "protocol/records.h"
#include "relayd/config_file.h"
#include "relayd/groups.h"
#include "relayd/ids.h"
#include "relayd/route_book.h"

namespace {

using namespace murvane;
using namespace murvane::relayd;

void RouteSync(std::string_view text) {
  auto j = ParseJson(text);
  if (!j) {
    return;
  }
  auto req = ParseSyncRequest(*j);
  if (!req) {
    return;
  }
  if (!ValidDeviceID(req->device)) {
    __builtin_trap();
  }
  RouteBook book;
  bool changed = false;
  (void)book.Sync(*req, &changed);
  auto answer = book.Sync(*req, &changed);
  // Every answered route carries a mask a client accepts.
  for (const auto& [peer, r] : answer["routes"].items()) {
    int mask = r["mask"].get<int>();
    if (mask < 1 || mask > 7 || !ValidDeviceID(peer)) {
      __builtin_trap();
    }
  }
  auto back = RouteBook::FromJson(book.ToJson());
  if (!back) {
    __builtin_trap();
  }
}

void SessionMessage(std::string_view text) {
  auto j = ParseJson(text);
  if (!j) {
    return;
  }
  protocol::WSHello hello;
  (void)protocol::DecodeJson(*j, "hello", hello);
  (void)ValidDeviceID(hello.device_id);
  protocol::WSUpdateLAN lan;
  (void)protocol::DecodeJson(*j, "update_lan", lan);
  protocol::WSP2PAnswer answer;
  (void)protocol::DecodeJson(*j, "p2p_answer", answer);
  protocol::P2POfferRequest offer;
  (void)protocol::DecodeJson(*j, "offer", offer);
  (void)ValidClipboardRequestID(offer.session_id);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) {
    return 0;
  }
  std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 4) {
    case 0:
      (void)ParseConfig(text);
      break;
    case 1:
      RouteSync(text);
      break;
    case 2: {
      Group g("home", "token-of-the-fuzzed-group", "/nonexistent");
      if (DecodeGroupState(text, g)) {
        if (g.roster.size() > kMaxRoster) {
          __builtin_trap();
        }
        (void)EncodeGroupState(g);
      }
      break;
    }
    default:
      SessionMessage(text);
  }
  return 0;
}
