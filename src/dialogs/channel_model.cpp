// The channel dialog's content for a send offer and for a relay pull.
#include "dialogs/channel_model.h"

#include "app/send/picker_labels.h"
#include "shell/appearance.h"

namespace murvane::dialogs {

namespace {

// Seven bytes in UTF-8: space 1, "·" 2, space 1, "…" 3. `channelModel` skips the first four, so
// the hint keeps its "…".
constexpr std::string_view kHintMark = " · …";

// Any mask but 2, 4 or 6 gives an empty text, which `channelModel` turns into an offer with
// nothing to choose.
std::string publicRoute(int mask) {
  switch (mask) {
    case 2:
      return "仅 P2P 直连";
    case 4:
      return "仅在线中转";
    case 6:
      return "优先 P2P 直连，可在线中转";
    default:
      return "";
  }
}

}  // namespace

channelView channelModel(const app::sendOffer& offer) {
  channelView v;
  v.id = offer.ID;
  v.detail = offer.Detail;
  v.platform = offer.platform;
  if (const size_t at = offer.Target.rfind(kHintMark); at != std::string::npos) {
    v.peer = offer.Target.substr(0, at);
    v.hint = offer.Target.substr(at + 4);  // from the "…"
  } else {
    v.peer = offer.Target;
  }
  v.peer = app::channelName(v.peer);
  // Tested before the public send, so an offline offer with both rights is stored. Once the device
  // is online, `CanStore` no longer counts and the second branch decides.
  if (offer.CanStore && !offer.Online) {
    v.title = offer.Unknown ? "暂时查不到对方状态" : "设备离线";
    v.route = offer.Unknown ? "确认离线后才会暂存，核验失败不会上传。"
                            : "本批将暂存到服务器，等待设备领取。";
    v.explanation = (offer.WANMask & 2) != 0 ? "上线则直接送达（公网优先 P2P，可中转）。"
                                             : "上传前设备上线则直接送达。";
    v.action = "公网暂存";
    v.choice = kChoiceStore;
  } else if (offer.CanWAN && offer.Online) {
    v.title = "通过公网发送？";
    v.route = publicRoute(offer.WANMask);
    v.explanation = "只发送本批，设备离线时不会暂存。";
    v.action = v.route.empty() ? "" : "使用公网";
    v.choice = v.route.empty() ? kChoiceNone : kChoicePublic;
  }
  // With neither branch taken, title and action stay empty and the choice is `kChoiceNone`.
  return v;
}

channelView pullChannelModelWithHint(const std::string& hint, const protocol::DeviceInfo& device) {
  channelView v;
  v.title = "通过公网拉取剪贴板？";
  v.route = "仅本次在线中转，不会暂存。";
  v.explanation = "收到后将替换电脑剪贴板。";
  v.action = "使用公网拉取";
  v.id = device.device_id;
  v.platform = device.platform;
  // A name equal to the id tells the user nothing, so "设备" stands in for it.
  v.peer = app::channelName(
      !device.name.empty() && device.name != device.device_id ? device.name : std::string("设备"));
  v.detail = shell::DevicePlatform(device.platform) + "  ·  " + hint;
  return v;
}

}  // namespace murvane::dialogs
