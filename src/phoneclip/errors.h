// The three pull failures that callers tell apart by identity, not by text:
// a changed pairing, a LAN probe that found nobody, and a source that
// cannot serve pulls.
//
//   if (err.Is(phoneclip::ErrLANFailed)) ... try once more after a rediscovery
#pragma once

#include "core/error.h"

namespace murvane::phoneclip {

extern const Error ErrChanged;    // "配对、设备或通道已更改，请重新拉取"
extern const Error ErrLANFailed;  // "局域网探测未成功，请检查来源设备和通道设置"
extern const Error ErrUnsupported;  // "当前版本不支持拉取，请升级来源设备"

}  // namespace murvane::phoneclip
