#include "app/pull/pull_wiring.h"

namespace murvane::app {

phonePullFns pullShortcutCommand(desktopPhonePull& owner) {
  phonePullFns fns;
  desktopPhonePull* o = &owner;
  fns.shortcut = [o](const Context& root, config::Store& store,
                     std::function<std::vector<protocol::DeviceInfo>()> candidates,
                     relayPullConfirm confirm, std::function<void(const std::string&)> notify) {
    relayConsent consent;
    if (confirm) {
      consent = confirmPullRelay(root, candidates, store, std::move(confirm));
    }
    o->shortcut(root, store, candidates, consent, notify);
  };
  return fns;
}

}  // namespace murvane::app
