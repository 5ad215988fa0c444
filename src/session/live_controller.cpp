#include "session/live_controller.hpp"

#include "session/demo_mode.hpp"
#include "session/live_account.hpp"
#include "session/live_client_ops.hpp"
#include "session/live_launch.hpp"
#include "session/live_stream_commands.hpp"

namespace tarnell::session {

void install_live_controller(ServicesApi& api) {
  // One line per part of the controller, each adding its own commands and slots.
  install_account_commands(api);
  install_client_operations(api);
  install_demo_mode(api);
  install_stream_commands(api);
  install_game_launch(api);
}

}  // namespace tarnell::session
