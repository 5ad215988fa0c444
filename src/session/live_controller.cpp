#include "session/live_controller.hpp"

#include "session/demo_mode.hpp"

namespace tarnell::session {

void install_live_controller(ServicesApi& api) {
  // One line per part of the controller, each adding its own commands and slots.
  install_demo_mode(api);
}

}  // namespace tarnell::session
