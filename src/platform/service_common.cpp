/*
 * Gives each ServiceState a lowercase word for messages. kOther covers every state but the four
 * and is named "paused".
 */
#include "platform/service.h"

namespace ombrix::platform {

std::string_view ServiceStateName(ServiceState state) {
  switch (state) {
    case ServiceState::kStopped:
      return "stopped";
    case ServiceState::kStartPending:
      return "starting";
    case ServiceState::kStopPending:
      return "stopping";
    case ServiceState::kRunning:
      return "running";
    case ServiceState::kOther:
      break;
  }
  return "paused";
}

}  // namespace ombrix::platform
