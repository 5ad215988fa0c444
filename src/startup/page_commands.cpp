/*
 * Decides whether a page command may run, comparing the window label before the message is
 * serialised to measure it.
 */
#include "startup/page_commands.hpp"

#include "core/messages.hpp"

namespace tarnell::startup {

std::string compact_page_command(const nlohmann::json& message) {
  // Invalid UTF-8 becomes U+FFFD here; the strict handler would throw.
  return message.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

Status admit_page_command(std::string_view window_label, const nlohmann::json& message) {
  if (window_label != core::kMainWindowLabel) return fail(std::string(kInvalidCommandText));
  if (compact_page_command(message).size() > kMaxPageCommandBytes) return fail(std::string(kInvalidCommandText));
  return {};
}

}  // namespace tarnell::startup
