#include "session/live_controller.hpp"

#include "session/live_stream_commands.hpp"

namespace tarnell::session {

void install_live_controller(ServicesApi& api) {
  // One line per part of the controller, each adding its own commands and slots.
  install_stream_commands(api);
}

}  // namespace tarnell::session
