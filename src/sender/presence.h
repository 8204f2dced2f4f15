// Presence: whether the relay server sees a device online, and whether its
// record of the device agrees with what this PC knows of its identity.
//
// The question goes to "/api/v1/devices" with "Cache-Control: no-cache" and
// is read strictly: one object, no member twice in any letter case (at the
// top and in every entry), one entry for the device, its "online" present,
// and its "lan_cert_fp" equal (ignoring case) to the pin or, without a pin,
// to the stored route's fingerprint. Every failure is one of the five
// sentinels below or the context's error; a redirect is never followed.
//
//   auto p = sender::NewPresenceClient(cfg);
//   auto online = p->CheckPinnedPresence(ctx, "phone-1", pin);
//   if (!online && online.error().Is(sender::ErrIdentityConflict)) { /* warn */ }
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "config/config.h"
#include "core/error.h"
#include "sender/sender.h"

namespace murvane::sender {

extern const Error ErrPresenceUnknown;      // "无法核实设备状态"
extern const Error ErrIdentityConflict;     // "目标设备身份冲突"
extern const Error ErrPresenceMissing;      // "设备状态名单缺少目标"
extern const Error ErrPresenceUnreachable;  // "无法连接设备状态服务"
extern const Error ErrPresenceRefused;      // "服务器拒绝查询设备状态"

// The most of a device list that is read.
inline constexpr size_t kPresenceReplyLimit = 2 * 1024 * 1024;

// What a device list reply (read whole) says of id, checked against pin
// or, without one, against the stored route fingerprint routeFP.
[[nodiscard]] Result<Presence> presenceFromList(std::string_view body, const std::string& id,
                                                const std::string& pin, const std::string& routeFP);

// A sender for one question, over a private copy of cfg and no store.
[[nodiscard]] std::shared_ptr<Sender> NewPresenceClient(const config::Config& cfg,
                                                        Options options = {});

}  // namespace murvane::sender
