#include "desktop/drop_preview.h"

#include "desktop/preference_messages.h"

namespace murvane::desktop {

namespace {

bool validEdge(std::string_view edge) {
  return edge == "top" || edge == "left" || edge == "right" || edge == "bottom";
}

}  // namespace

OrderedJson desktopDropPreview::current() const {
  OrderedJson out = OrderedJson::object();
  out["edge"] = position_.edge;
  out["percent"] = position_.percent;
  return out;
}

// Writes the previewed position when it differs from the stored one.
Status desktopDropPreview::save(config::Store& store) const {
  if (store.Get().DropPosition == position_) return Ok();
  const config::DropPosition next = position_;
  auto saved = store.Update([&next](config::Config& c) { c.DropPosition = next; });
  if (!saved) return Fail(prefmsg::kDropSaveFailed);
  return Ok();
}

Result<OrderedJson> desktopDropPreview::apply(config::Store& store, const app::command& cmd) {
  const std::string& state = cmd.State;
  // 1.
  if (state == "begin") {
    if (!show_) return Fail(prefmsg::kDropUnavailable);
    if (!active_.load()) {
      position_ = store.Get().DropPosition;
      active_.store(true);
      show_(position_, true);
    }
    return current();
  }
  // 2.
  if (!active_.load()) {
    if (state == "end") return OrderedJson();
    return Fail(prefmsg::kDropPositionInvalid);
  }
  // 3.
  if (state == "end") {
    active_.store(false);
    if (show_) show_(position_, false);
    if (auto st = save(store); !st) return Fail(st.error());
    return current();
  }
  // 4.
  if (state == "move" || state == "step") {
    if (!validEdge(cmd.Value) || cmd.Mask < 0 || cmd.Mask > 100) {
      return Fail(prefmsg::kDropPositionInvalid);
    }
    // A new edge starts at its centre.
    const int64_t percent = cmd.Value != position_.edge ? 50 : cmd.Mask;
    position_ = config::DropPosition{cmd.Value, percent};
    if (show_) show_(position_, true);
    if (state == "move") return OrderedJson();
    if (auto st = save(store); !st) return Fail(st.error());
    return current();
  }
  // 5.
  if (state == "save") {
    if (auto st = save(store); !st) return Fail(st.error());
    return current();
  }
  return Fail(prefmsg::kDropPositionInvalid);
}

}  // namespace murvane::desktop
