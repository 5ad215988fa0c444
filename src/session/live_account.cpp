// The helpers that the account, ready and content commands share: the account site's client, the
// game-account data of the running state and the portrait crops.

#include "session/live_account.hpp"

#include "core/messages.hpp"
#include "session/live_site.hpp"
#include "session/model_snapshot.hpp"

namespace tarnell::session {

Result<core::AccountApi> account_site_client(const Host& host) {
  TARNELL_TRY(require_account_site(host));
  return core::make_account_api_client(host.config.accountUrl);
}

void clear_game_account_data(LauncherState& state) {
  state.game_accounts.clear();
  state.delegated_accounts = nlohmann::json::object();
  state.last_character.reset();
  state.settings.gameAccount.clear();
  state.last_account = false;
}

bool is_portrait_crop(std::string_view crop) {
  if (crop.empty() || crop.size() > 32) return false;
  for (char c : crop)
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) return false;
  return true;
}

}  // namespace tarnell::session
