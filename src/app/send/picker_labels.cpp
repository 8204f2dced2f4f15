// The picker's naming rules: names, the sliding id windows that tell
// namesakes apart, the shortcut table, the status word and the list line;
// channelName and confirmationHint for the send flow and the pull.
#include "app/send/picker_labels.h"

#include <fmt/format.h>
#include <unicode/uchar.h>

#include <algorithm>
#include <set>

#include "app/messages.h"
#include "core/text.h"
#include "protocol/texts.h"

namespace murvane::app {

namespace {

constexpr std::string_view kEllipsis = "…";

// The code points of text, each as its bytes (an invalid byte is one).
std::vector<std::string_view> codePoints(std::string_view text) {
  // The views point into text, so its buffer must stay alive and unchanged while they are used.
  std::vector<std::string_view> out;
  for (size_t at = 0; at < text.size();) {
    // Taking at least one byte per step ends the loop even if DecodeRune reports width 0.
    size_t width = std::max<size_t>(1, DecodeRune(text, at).width);
    out.push_back(text.substr(at, width));
    at += width;
  }
  return out;
}

std::string join(const std::vector<std::string_view>& points, size_t from, size_t to) {
  std::string out;
  for (size_t i = from; i < to && i < points.size(); ++i) out.append(points[i]);
  return out;
}

bool endsWith(std::string_view text, std::string_view end) {
  return text.size() >= end.size() && text.substr(text.size() - end.size()) == end;
}

bool isBlankRune(const DecodedRune& d) {
  return !(d.rune == kRuneError && d.width == 1) && IsSpace(d.rune);
}

// White space runs to one blank, none at either end; NULs count as blanks.
std::string collapse(std::string_view text) {
  std::string out;
  // A gap is only remembered here and written before the next visible code point, which drops
  // blanks at both ends: "  A \t B " gives "A B".
  bool gap = false;
  for (size_t at = 0; at < text.size();) {
    DecodedRune d = DecodeRune(text, at);
    size_t width = std::max<size_t>(1, d.width);
    if (d.rune == 0 || isBlankRune(d)) {
      gap = true;
    } else {
      if (gap && !out.empty()) out.push_back(' ');
      gap = false;
      out.append(text.substr(at, width));
    }
    at += width;
  }
  return out;
}

// Simple case folding, code point by code point.
std::string foldCase(std::string_view text) {
  std::string out;
  for (size_t at = 0; at < text.size();) {
    DecodedRune d = DecodeRune(text, at);
    size_t width = std::max<size_t>(1, d.width);
    if (d.rune == kRuneError && d.width == 1) {
      // Copied raw, so different invalid bytes stay different after folding.
      out.append(text.substr(at, width));
    } else {
      AppendRune(out, static_cast<char32_t>(
                          u_foldCase(static_cast<UChar32>(d.rune), U_FOLD_CASE_DEFAULT)));
    }
    at += width;
  }
  return out;
}

// Hints for one group of namesakes (indices into rows): the six-point
// window slides from each id's end until all differ; rows still equal to
// another take their full id.
void hintGroup(std::vector<pickerRow>& rows, const std::vector<size_t>& group) {
  std::vector<std::vector<std::string_view>> ids;
  size_t longest = 0;
  for (size_t i : group) {
    ids.push_back(codePoints(rows[i].ID));
    longest = std::max(longest, ids.back().size());
  }
  auto distinct = [&] {
    std::set<std::string> seen;
    for (size_t i : group) {
      if (!seen.insert(rows[i].hint).second) return false;
    }
    return true;
  };
  // Round j starts each window j points before its id's last six, but not before the id's start.
  // ab12cd34ef and zz12cd34ef both show cd34ef at j = 0 and first differ at j = 3, as b12cd3 and
  // z12cd3.
  for (size_t j = 0; j < longest; ++j) {
    for (size_t g = 0; g < group.size(); ++g) {
      const size_t len = ids[g].size();
      const size_t s = len > 6 + j ? len - 6 - j : 0;
      rows[group[g]].hint = join(ids[g], s, std::min(s + 6, len));
    }
    if (distinct()) break;
  }
  // When no round separates them all, the last one leaves each id's first six points. A unique
  // hint stays; two rows with same-id-123 both hold same-i and take the full id.
  std::map<std::string, int> count;
  for (size_t i : group) ++count[rows[i].hint];
  for (size_t i : group) {
    if (count[rows[i].hint] > 1) rows[i].hint = rows[i].ID;
  }
}

void prepareRows(std::vector<pickerRow>& rows) {
  // Names come first because the groups are built from them. Clearing the hint keeps a second run
  // from leaving an old one on a row without namesakes.
  std::map<std::string, std::vector<size_t>> groups;
  for (size_t i = 0; i < rows.size(); ++i) {
    rows[i].name = displayName(rows[i]);
    rows[i].hint.clear();
    groups[ToLower(rows[i].name)].push_back(i);
  }
  for (const auto& [name, group] : groups) {
    if (group.size() >= 2) hintGroup(rows, group);
  }
}

// A name equal to the device id counts as no name, so nameless devices share the fallback and
// become namesakes.
std::string baseName(const protocol::DeviceInfo& d, std::string_view name) {
  return !name.empty() && name != d.device_id ? std::string(name)
                                              : std::string(messages::kDeviceFallback);
}

}  // namespace

std::string pickerShortID(std::string_view id) {
  auto points = codePoints(id);
  const size_t n = points.size();
  // An id of one point or none leaves only the ellipsis, as from is then not below n.
  const size_t from = n > 7 ? n - 6 : 1;
  return std::string(kEllipsis) + join(points, from, n);
}

std::string displayName(const pickerRow& row) {
  std::string label = row.Label;
  // With an empty id the endings would be " · " and " · …", which could cut a label that merely
  // ends so.
  if (!row.ID.empty()) {
    bool cut = false;
    for (const std::string& end : {" · " + row.ID, " · " + pickerShortID(row.ID)}) {
      if (endsWith(label, end)) {
        label.resize(label.size() - end.size());
        cut = true;
        break;
      }
    }
    // Without an id ending the platform word may be part of the name, so it stays. The match is
    // exact in case.
    if (cut && !row.source && !row.Platform.empty()) {
      const std::string platform = " " + row.Platform;
      if (endsWith(label, platform)) label.resize(label.size() - platform.size());
    }
  }
  std::string name = collapse(label);
  return name.empty() ? row.ID : name;
}

std::string status(const pickerRow& row) {
  if (row.disabled) return row.reason.empty() ? "已失效" : row.reason;
  if (row.checking) return "确认中";
  if (row.Online) return "在线";
  if (row.isDefault) return "默认离线";
  return "离线";
}

void pickerSnapshot::prepareNames() { prepareRows(rows); }

std::string pickerSnapshot::keyLabel(size_t index, std::string_view sep) const {
  const pickerRow& row = rows.at(index);
  const std::string number = std::to_string(row.Number);
  // The table must name this very row, counted from one. A digit that rows share holds -1 and
  // matches none; a disabled row keeps its digit but loses the Ctrl form.
  if (!row.disabled && row.Number >= 1 && row.Number <= 9 &&
      shortcuts[static_cast<size_t>(row.Number)] == static_cast<int>(index) + 1) {
    return "Ctrl" + std::string(sep) + number;
  }
  return number;
}

std::string pickerSnapshot::line(size_t index) const {
  const pickerRow& row = rows.at(index);
  std::string name = row.name;
  if (!row.hint.empty()) name += " · " + row.hint;
  return fmt::format("  {}     {}     {}", keyLabel(index, "+"), status(row), name);
}

pickerSnapshot newPickerSnapshot(const std::vector<pickerRow>& rows, bool allowDefault) {
  pickerSnapshot snap;
  snap.rows = rows;
  snap.allowDefault = allowDefault;
  snap.prepareNames();
  for (size_t i = 0; i < snap.rows.size(); ++i) {
    const int n = snap.rows[i].Number;
    if (n < 1 || n > 9) continue;
    int& slot = snap.shortcuts[static_cast<size_t>(n)];
    // The first row with a digit stores its index plus one, the second sets -1, and a third leaves
    // it so. Disabled rows take part too.
    slot = slot == 0 ? static_cast<int>(i) + 1 : -1;
  }
  return snap;
}

std::string channelName(std::string_view text) {
  std::string blanked;
  for (size_t at = 0; at < text.size();) {
    DecodedRune d = DecodeRune(text, at);
    size_t width = std::max<size_t>(1, d.width);
    const bool invalid = d.rune == kRuneError && d.width == 1;
    const bool control = d.rune <= 0x1F || (d.rune >= 0x7F && d.rune <= 0x9F);
    // A blank takes the character's place, so the text on either side stays apart; collapse then
    // merges the blanks.
    if (!invalid && (control || u_charType(static_cast<UChar32>(d.rune)) == U_FORMAT_CHAR)) {
      blanked.push_back(' ');
    } else {
      blanked.append(text.substr(at, width));
    }
    at += width;
  }
  std::string out = collapse(blanked);
  return out.empty() ? std::string(messages::kDeviceFallback) : out;
}

std::string confirmationHint(const std::vector<protocol::DeviceInfo>& devices,
                             const std::map<std::string, std::string>& aliases,
                             const protocol::DeviceInfo& device) {
  // The device goes by its own name here; aliases are looked up only for the others.
  const std::string key = channelName(baseName(device, device.name));
  const std::string folded = foldCase(key);
  std::vector<pickerRow> rows;
  pickerRow self;
  self.ID = device.device_id;
  self.Label = key;
  rows.push_back(self);
  for (const auto& d : devices) {
    // The device already stands at the front, and its own entry would otherwise count as a
    // namesake.
    if (d.device_id.empty() || d.device_id == device.device_id) continue;
    std::string name = d.name;
    if (auto a = aliases.find(d.device_id); a != aliases.end() && !a->second.empty()) {
      name = a->second;
    }
    if (foldCase(channelName(baseName(d, name))) != folded) continue;
    pickerRow other;
    other.ID = d.device_id;
    // The shared key as label lets prepareRows group the rows by ToLower, even where that differs
    // from the folding used above.
    other.Label = key;
    rows.push_back(other);
  }
  if (rows.size() >= 2) {
    prepareRows(rows);
    // A hint that is the whole id, as with very short ids, gives way to the short form below.
    if (!rows.front().hint.empty() && rows.front().hint != device.device_id) {
      return std::string(kEllipsis) + rows.front().hint;
    }
  }
  // An empty id gets an empty hint above, so it ends here with or without namesakes.
  if (device.device_id.empty()) return std::string(protocol::kTextAutoSelect);
  return pickerShortID(device.device_id);
}

}  // namespace murvane::app
