#pragma once
// The master-account site of the launcher context, for the operations that need one.

#include "session/context.hpp"
#include "support/error.hpp"
#include "support/url.hpp"

namespace tarnell::session {

inline constexpr std::string_view kNoMasterAccount = "Мастер-аккаунт не подключён к этому лаунчеру";

// The parsed `accountUrl` when the launcher has a master account (standalone off, address set);
// otherwise "Мастер-аккаунт не подключён к этому лаунчеру". A malformed address fails with the
// parser's error.
Result<Url> require_account_site(const context::Host& host);

// Master-account routing of the context: personalRouting on with a master account.
bool master_account_routing(const context::Host& host);

}  // namespace tarnell::session
