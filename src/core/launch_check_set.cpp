/*
 * Checks the path lists and loader digests of a launch verification, rewriting the paths in lower
 * case as it goes. The first error ends the check, and lists handled before it stay lowered.
 */
#include "core/launch_check_set.hpp"

#include "core/paths.hpp"
#include "support/ascii.hpp"
#include "support/hex.hpp"

namespace tarnell::core {

namespace {

constexpr std::string_view kTooManyPaths = "Слишком много путей проверки запуска";
constexpr std::string_view kBadZepSet = "Для передачи проверки ZEP нужны хеши загрузчиков и точные пути файлов";

Status check_paths(std::vector<std::string>& paths) {
  if (paths.size() > kMaxLaunchCheckPaths) return fail(std::string(kTooManyPaths));
  for (std::string& path : paths) {
    TARNELL_TRY(validate_relative_path(path));
    // Lowered only once the entry has passed; when the third entry fails, the first two are
    // already rewritten.
    path = ascii_lower(path);
  }
  return {};
}

}  // namespace

Status check_launch_check_set(LaunchVerification& verification) {
  TARNELL_TRY(check_paths(verification.deferredAssetRoots));
  TARNELL_TRY(check_paths(verification.requiredPaths));
  ZepIntegrity& zep = verification.zepIntegrity;
  TARNELL_TRY(check_paths(zep.files));
  if (zep.bootstraps.size() > kMaxZepBootstraps) return fail(std::string(kBadZepSet));
  for (const std::string& digest : zep.bootstraps)
    if (!is_lower_hex(digest, 64)) return fail(std::string(kBadZepSet));
  // One digest with no files compares false with true and is refused.
  if (zep.bootstraps.empty() != zep.files.empty()) return fail(std::string(kBadZepSet));
  return {};
}

}  // namespace tarnell::core
