/*
 * Sorts the platform's autostart entry into one of four states for a given program. Reading is
 * true for one state alone, and disabling uses the state to decide whether to remove anything,
 * while enabling never consults it. Platform errors come back wrapped in the text of the failed
 * step.
 */
#include "session/autostart_entry.hpp"

#include <string>
#include <utility>

#include "core/paths.hpp"
#include "platform/autostart.hpp"
#include "support/unicode.hpp"

namespace tarnell::session {
namespace {

enum class EntryState { absent, foreign, ours_disabled, ours };

Result<EntryState> autostart_entry_state(const std::filesystem::path& program) {
  auto text = platform::read_autostart_entry();
  if (!text) return fail(Error::wrap(std::string(kAutostartReadText), std::move(text).error()));
  if (!*text) return EntryState::absent;
  // Text that is not UTF-8 is a read failure, not a foreign entry, so disabling reports it instead
  // of succeeding quietly.
  if (!is_valid_utf8(**text)) return fail(std::string(kAutostartReadText));
  switch (platform::match_autostart_entry(**text, program)) {
    case platform::AutostartMatch::ours: return EntryState::ours;
    case platform::AutostartMatch::ours_disabled: return EntryState::ours_disabled;
    case platform::AutostartMatch::foreign: break;
  }
  return EntryState::foreign;
}

}  // namespace

Result<bool> read_autostart(const std::filesystem::path& program) {
  auto state = TARNELL_TRY(autostart_entry_state(program));
  // An entry of ours that is switched off reads as false, yet disabling still removes it.
  return state == EntryState::ours;
}

Status set_autostart(bool enable, const std::filesystem::path& program) {
  TARNELL_TRY(core::require_absolute_folder(program));
  if (!enable) {
    auto state = TARNELL_TRY(autostart_entry_state(program));
    // Absent, or somebody else's entry under our name: nothing to remove.
    if (state == EntryState::absent || state == EntryState::foreign) return {};
  }
  if (auto folder = platform::autostart_folder(); !folder)
    return fail(Error::wrap(std::string(kAutostartOpenText), std::move(folder).error()));
  Status changed;
  if (enable) {
    auto text = platform::autostart_entry_text(program);
    // A failure to build the text lands in `changed` too, so it is wrapped like a failed write.
    changed = text ? platform::write_autostart_entry(*text) : Status(std::unexpected(std::move(text).error()));
  } else {
    changed = platform::remove_autostart_entry();
  }
  if (!changed) return fail(Error::wrap(std::string(kAutostartChangeText), std::move(changed).error()));
  return {};
}

}  // namespace tarnell::session
