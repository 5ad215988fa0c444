#pragma once
// Downloaded web-interface packages: the content rules of an interface zip, whether a
// descriptor suits this launcher, loading a verified package named by a stored signed channel,
// and the start-up choice between the last confirmed package and a new one on trial.

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "release/launcher_channel.hpp"
#include "release/launcher_update_channel.hpp"
#include "support/error.hpp"

namespace tarnell::release {

// The page bridge contract this launcher speaks.
inline constexpr std::uint32_t kInterfaceBridge = 1;
inline constexpr std::size_t kMaxInterfaceEntries = 512;
inline constexpr std::uint64_t kMaxInterfaceEntryBytes = 16'777'216;  // 16 MiB declared per entry
inline constexpr std::uint64_t kMaxInterfaceTotalBytes = 33'554'432;  // 32 MiB declared in all

inline constexpr std::string_view kGoodInterfaceFile = "ui-good.json";
inline constexpr std::string_view kPreviousInterfaceFile = "ui-previous.json";
inline constexpr std::string_view kTrialInterfaceFile = "ui-trial";
inline constexpr std::string_view kRejectedInterfaceFile = "ui-rejected";

// Entry name (as stored, case kept) to its bytes.
using InterfaceFiles = std::map<std::string, std::string>;

struct InterfacePackage {
  InterfaceFiles files;  // always holds "index.html" and "launcher.js"
  Ui ui;
  std::string document;    // the signed channel document that named it
  bool candidate = false;  // loaded from channel.json, not from ui-good.json or ui-previous.json
};

// Checks a zip archive and gives its files: at most 8 MiB, 1 to 512 entries, every name a safe
// relative path without "%" and with an allowed extension, unique without regard to case,
// plain files only (no links, folders or other special entries), each declared size at most
// 16 MiB and at most 32 MiB in all (checked before anything is decompressed), each entry's data
// exactly its declared size with a good CRC-32, stored or deflate only, nothing encrypted, and
// "index.html" and "launcher.js" at the top.
Result<InterfaceFiles> validate_interface_bundle(std::string_view zip_bytes);

// Bridge 1 and the running version within minHost..maxHost (both inclusive).
bool interface_fits_host(const LauncherUpdateChannel& handle, const Ui& ui);

// The file name of a downloaded interface package: "<sha256>.zip".
std::string interface_package_name(const Ui& ui);

// The package named by the stored signed channel file `name` (its time window not checked),
// when it suits this launcher and its zip lies in the folder with the right size, digest and
// content. Never fails: any problem is nothing.
std::optional<InterfacePackage> load_interface_package(const LauncherUpdateChannel& handle, std::string_view name,
                                                       bool candidate);
// The package of ui-good.json, else of ui-previous.json, else nothing.
std::optional<InterfacePackage> load_good_interface_descriptor(const LauncherUpdateChannel& handle);

// True when ui-rejected reads as text and holds exactly `sha256`.
bool is_rejected_interface(const std::filesystem::path& folder, std::string_view sha256);

// The package to show (nothing: the built-in interface). A candidate from channel.json is put on
// trial (ui-trial); one found already on trial at start was never confirmed and is rejected
// (ui-rejected). Fails only when a trial file cannot be written.
Result<std::optional<InterfacePackage>> select_interface_package(const LauncherUpdateChannel& handle);

}  // namespace tarnell::release
