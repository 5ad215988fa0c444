#include "session/live_controller.hpp"

namespace tarnell::session {

void install_live_controller(ServicesApi& api) {
  // One line per part of the controller, each adding its own commands and slots.
  (void)api;
}

}  // namespace tarnell::session
