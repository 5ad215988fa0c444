/*
 * Answers from the configuration on each call and keeps nothing; the address is only parsed here,
 * and the routing rule itself is the three-argument overload's.
 */
#include "session/live_site.hpp"

#include "session/live_gate.hpp"

namespace tarnell::session {

Result<Url> require_account_site(const context::Host& host) {
  if (host.config.standalone || host.config.accountUrl.empty()) return fail(std::string(kNoMasterAccount));
  return Url::parse(host.config.accountUrl);
}

bool master_account_routing(const context::Host& host) {
  return master_account_routing(host.config.personalRouting, host.config.standalone, host.config.accountUrl);
}

}  // namespace tarnell::session
