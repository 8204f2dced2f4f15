// What the channel dialog shows, as plain data: `channelModel` from a
// send's current offer (store it for later, send it over the public
// network, or nothing to choose) and `pullChannelModelWithHint` for a pull
// that has to travel through the relay. Two views are equal when every
// field is; the dialog repaints only when the view or the DPI changes.
//
//   auto view = dialogs::channelModel(offer);
//   if (view.choice == 0) { /* nothing to offer: the dialog ends */ }
#pragma once

#include <string>

#include "app/send/send_flow.h"
#include "protocol/records.h"

namespace murvane::dialogs {

inline constexpr int kChoiceNone = 0;
inline constexpr int kChoiceStore = 8;
inline constexpr int kChoicePublic = 16;

struct channelView {
  std::string id;  // the offer id of a send, the device id of a pull
  std::string title;
  std::string peer;
  std::string detail;
  std::string route;
  std::string explanation;
  std::string action;
  std::string platform;
  std::string hint;
  int choice = kChoiceNone;
  bool dark = false;
  std::string accent;
  friend bool operator==(const channelView&, const channelView&) = default;
};

[[nodiscard]] channelView channelModel(const app::sendOffer& offer);
[[nodiscard]] channelView pullChannelModelWithHint(const std::string& hint,
                                                   const protocol::DeviceInfo& device);

}  // namespace murvane::dialogs
