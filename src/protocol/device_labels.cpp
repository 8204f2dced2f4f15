// The labels shown for a device in the tray, the dialogs and the settings page.
#include <fmt/format.h>

#include <ctime>

#include "core/text.h"
#include "protocol/records.h"
#include "protocol/texts.h"

namespace murvane::protocol {
namespace {

// "MM-DD hh:mm" in local time; nullopt when the time is outside what the C
// library can convert (a garbage last_seen from a peer must not crash us).
std::optional<std::string> LocalMonthDayTime(int64_t unix_seconds) {
  std::time_t t = static_cast<std::time_t>(unix_seconds);
  std::tm tm{};
  if (localtime_r(&t, &tm) == nullptr) {
    return std::nullopt;
  }
  return fmt::format("{:02d}-{:02d} {:02d}:{:02d}", tm.tm_mon + 1, tm.tm_mday, tm.tm_hour,
                     tm.tm_min);
}

}  // namespace

std::string DeviceInfo::Presence() const {
  if (LANChecking && online) return std::string(kTextLanCheckingOnline);
  if (LANChecking) return std::string(kTextLanChecking);
  if (LANFound && online) return std::string(kTextLanFoundOnline);
  if (LANFound) return std::string(kTextLanFound);
  if (online) return std::string(kTextOnline);
  if (last_seen <= 0) return std::string(kTextOffline);
  auto when = LocalMonthDayTime(last_seen);
  if (!when) return std::string(kTextOffline);
  return fmt::format("{}{}{}", kTextOffline, kTextPresenceSeparator, *when);
}

std::string DeviceInfo::DisplayName() const {
  if (!name.empty() && name != device_id) {
    return name;
  }
  return std::string(kTextDevice);
}

std::string DeviceInfo::Hint() const { return ShortDeviceLabel(device_id); }

std::string ShortDeviceLabel(std::string_view device_id) {
  if (device_id.empty()) {
    return std::string(kTextAutoSelect);
  }
  // Byte offset of every character, so the tail is cut on a character
  // boundary (an invalid byte counts as one character).
  std::vector<size_t> starts;
  for (size_t pos = 0; pos < device_id.size();) {
    starts.push_back(pos);
    pos += DecodeRune(device_id, pos).width;
  }
  size_t n = starts.size();
  size_t first = n > 7 ? n - 6 : 1;  // max(n - 6, 1)
  std::string hint(kTextHintEllipsis);
  if (first < n) {
    hint.append(device_id.substr(starts[first]));
  }
  return hint;
}

}  // namespace murvane::protocol
