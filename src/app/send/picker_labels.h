// The device picker's rows as text: the snapshot the picker works on (its
// own copy of the caller's rows with names, hints and the Ctrl+digit
// table), and the pure naming rules the send flow and the pull
// confirmation share with it: `channelName` (a device name made fit to
// show) and `confirmationHint` (the short id part that tells namesakes
// apart). Nothing here touches a window.
//
//   auto snap = app::newPickerSnapshot(rows, true);
//   snap.line(0);                       // "  Ctrl+1     在线     Pixel · b12cd3"
//   app::channelName("A\u200bB");       // "A B"
#pragma once

#include <array>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "app/send/target_selection.h"
#include "protocol/records.h"

namespace murvane::app {

// "…" and the last six code points of id (all but the first when shorter).
[[nodiscard]] std::string pickerShortID(std::string_view id);

// The row's name: its label without the id ending (and, for a send row,
// without the platform word before it), white space runs joined; the id
// when nothing is left.
[[nodiscard]] std::string displayName(const pickerRow& row);

// The status word: the reason or "已失效" when disabled, then "确认中",
// "在线", "默认离线", "离线".
[[nodiscard]] std::string status(const pickerRow& row);

struct pickerSnapshot {
  std::vector<pickerRow> rows;
  // By digit 1 to 9: 0 no row, k > 0 the row at k - 1 alone, -1 shared.
  std::array<int, 10> shortcuts{};
  bool allowDefault = false;

  // Sets name and hint of every row.
  void prepareNames();
  // "Ctrl" sep digit when the digit selects this row, else the number.
  [[nodiscard]] std::string keyLabel(size_t index, std::string_view sep) const;
  // The row's list text: "  %s     %s     %s" of key label, status, name.
  [[nodiscard]] std::string line(size_t index) const;
};

[[nodiscard]] pickerSnapshot newPickerSnapshot(const std::vector<pickerRow>& rows,
                                               bool allowDefault);

// Control and format characters blanked, white space runs joined to one
// blank; "设备" when nothing is left.
[[nodiscard]] std::string channelName(std::string_view text);

// The hint that tells device from its namesakes among devices (names by
// aliases first, compared with simple case folding): "…" and the part of
// its id the picker would show; its short id when no namesake needs more;
// "自动选择" for an empty id.
[[nodiscard]] std::string confirmationHint(const std::vector<protocol::DeviceInfo>& devices,
                                           const std::map<std::string, std::string>& aliases,
                                           const protocol::DeviceInfo& device);

}  // namespace murvane::app
