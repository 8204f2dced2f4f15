// The launch roles of the one executable, decided from the command line.
//
// A notice activation, the desktop window process ("--desktop-ui" alone),
// an Explorer send ("--send" and paths) or the tray instance, which may
// carry a launch verb for the running instance or for itself.
//
//   auto plan = app::decideLaunch(args, isNotice);
//   if (plan.role == app::launchRole::tray && !plan.verb.empty()) ...
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace murvane::app {

// The launch verbs, internal strings that travel between instances.
inline constexpr std::string_view kLaunchVerbHome = "::murvane-home::";
inline constexpr std::string_view kLaunchVerbWebConfig = "::murvane-web-config::";
inline constexpr std::string_view kLaunchVerbWebPair = "::murvane-web-pair::";

enum class launchRole { notice, desktop, tray };

struct launchPlan {
  launchRole role = launchRole::tray;
  // The launch verb of a tray launch; empty for none (for example "--tray").
  std::string verb;
  // The first argument was "--send"; paths are the arguments after it.
  bool send = false;
  std::vector<std::string> paths;
};

// The role for the arguments after the program name. isNotice tells a
// notice activation (valid or not); empty, none is.
[[nodiscard]] launchPlan decideLaunch(
    const std::vector<std::string>& args,
    const std::function<bool(const std::vector<std::string>&)>& isNotice = {});

}  // namespace murvane::app
