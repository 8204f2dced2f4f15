#include "app/startup/startup_roles.h"

namespace murvane::app {

launchPlan decideLaunch(const std::vector<std::string>& args,
                        const std::function<bool(const std::vector<std::string>&)>& isNotice) {
  launchPlan plan;
  if (isNotice && isNotice(args)) {
    plan.role = launchRole::notice;
    return plan;
  }
  if (args.size() == 1 && args[0] == "--desktop-ui") {
    plan.role = launchRole::desktop;
    return plan;
  }
  if (!args.empty() && args[0] == "--send") {
    plan.send = true;
    plan.paths.assign(args.begin() + 1, args.end());
    return plan;
  }
  if (args.empty()) {
    plan.verb = kLaunchVerbHome;
  } else if (args.size() == 1 && args[0] == "--web-config") {
    plan.verb = kLaunchVerbWebConfig;
  } else if (args.size() == 1 && args[0] == "--web-pair") {
    plan.verb = kLaunchVerbWebPair;
  }
  return plan;
}

}  // namespace murvane::app
