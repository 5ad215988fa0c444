// Which interface package the window shows: the last confirmed one, a new one from the stored
// channel on trial, or the built-in interface, as told by the trial files of launcher-updates.

#include "release/interface_package.hpp"

#include "core/paths.hpp"
#include "support/sha256.hpp"
#include "support/unicode.hpp"

namespace tarnell::release {
namespace {

namespace fs = std::filesystem;

// Trial files hold one digest; anything much longer is not one of ours.
constexpr std::uint64_t kTrialTextCap = 4096;

// The whole file as UTF-8 text, or nothing when it is absent, unreadable or not UTF-8.
std::optional<std::string> read_text_file(const fs::path& folder, std::string_view name) {
  auto path = core::safe_join(folder, name);
  if (!path) return std::nullopt;
  auto text = core::read_file_limited(*path, kTrialTextCap);
  if (!text || !is_valid_utf8(*text)) return std::nullopt;
  return std::move(*text);
}

}  // namespace

bool interface_fits_host(const LauncherUpdateChannel& handle, const Ui& ui) {
  if (ui.bridge != kInterfaceBridge) return false;
  auto min_host = parse_application_version(ui.minHost);
  if (!min_host || handle.running_version < *min_host) return false;
  auto max_host = parse_application_version(ui.maxHost);
  if (!max_host || handle.running_version > *max_host) return false;
  return true;
}

std::string interface_package_name(const Ui& ui) { return ui.sha256 + std::string(kInterfaceSuffix); }

std::optional<InterfacePackage> load_interface_package(const LauncherUpdateChannel& handle, std::string_view name,
                                                       bool candidate) {
  auto stored = read_stored_signed_channel(handle, name);
  if (!stored || !stored->channel.interface) return std::nullopt;
  const Ui& ui = *stored->channel.interface;
  if (!interface_fits_host(handle, ui)) return std::nullopt;
  auto path = core::safe_join(handle.folder, interface_package_name(ui));
  if (!path) return std::nullopt;
  auto zip = core::read_file_limited(*path, kMaxInterfacePackageBytes);
  if (!zip || zip->size() != ui.size || sha256_hex(*zip) != ui.sha256) return std::nullopt;
  auto files = validate_interface_bundle(*zip);
  if (!files) return std::nullopt;
  return InterfacePackage{std::move(*files), ui, std::move(stored->bytes), candidate};
}

std::optional<InterfacePackage> load_good_interface_descriptor(const LauncherUpdateChannel& handle) {
  if (auto good = load_interface_package(handle, kGoodInterfaceFile, false)) return good;
  return load_interface_package(handle, kPreviousInterfaceFile, false);
}

bool is_rejected_interface(const fs::path& folder, std::string_view sha256) {
  auto text = read_text_file(folder, kRejectedInterfaceFile);
  return text && *text == sha256;
}

Result<std::optional<InterfacePackage>> select_interface_package(const LauncherUpdateChannel& handle) {
  std::optional<InterfacePackage> good = load_good_interface_descriptor(handle);
  std::optional<InterfacePackage> candidate = load_interface_package(handle, kStoredChannelFile, true);
  if (!candidate) return good;
  const std::string& sha256 = candidate->ui.sha256;
  if (good && good->ui.sha256 == sha256) return good;
  if (is_rejected_interface(handle.folder, sha256)) return good;

  TARNELL_TRY(core::safe_join(handle.folder, kTrialInterfaceFile));
  if (read_text_file(handle.folder, kTrialInterfaceFile) == sha256) {
    // Put on trial at an earlier start and never confirmed by the page: that start failed.
    TARNELL_TRY(core::write_file_atomically(handle.folder, kRejectedInterfaceFile, sha256));
    return good;
  }
  TARNELL_TRY(core::write_file_atomically(handle.folder, kTrialInterfaceFile, sha256));
  return candidate;
}

}  // namespace tarnell::release
