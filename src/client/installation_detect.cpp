/*
 * Gathers evidence of a game client from the cheapest probe to the dearest: first one direct look
 * for the executable, then a single pass over the folder's top-level entries that opens only
 * folders whose names matter. One match returns true at once, except for asset folders, where the
 * first is merely remembered. Errors never leave the function: an unreadable subfolder is skipped,
 * and a failed top-level listing gives false.
 */
#include "client/installation_detect.hpp"

#include <array>
#include <string>
#include <system_error>

#include "core/paths.hpp"
#include "support/ascii.hpp"
#include "support/unicode.hpp"

namespace tarnell::client {
namespace {

namespace fs = std::filesystem;

// Entries here must be lower case, because they are compared exactly with names from folded_name.
constexpr std::array<std::string_view, 4> kCoreFiles = {"engine.dll", "core.dll", "l2.exe", "l2.bin"};
constexpr std::array<std::string_view, 6> kAssetFolders = {"maps",       "sounds",      "textures",
                                                           "animations", "systextures", "staticmeshes"};

// The entry name as the rules compare it: invalid sequences replaced, ASCII letters lowered.
std::string folded_name(const fs::path& entry) { return ascii_lower(to_valid_utf8(entry.filename().string())); }

std::size_t character_count(std::string_view text) {
  std::size_t count = 0;
  std::size_t pos = 0;
  while (pos < text.size()) {
    if (!next_code_point(text, pos)) ++pos;  // cannot happen after to_valid_utf8
    ++count;
  }
  return count;
}

// A prefix match: "system_old" passes, while "systextures" differs at the sixth letter and counts
// only as an asset folder.
bool is_system_folder(std::string_view name) { return character_count(name) >= 6 && name.starts_with("system"); }

bool is_asset_folder(std::string_view name) {
  for (auto asset : kAssetFolders)
    if (name == asset) return true;
  return false;
}

bool is_core_file(std::string_view name) {
  for (auto core : kCoreFiles)
    if (name == core) return true;
  return false;
}

bool is_file(const fs::path& path) {
  std::error_code ec;
  return fs::is_regular_file(path, ec);
}

// is_directory follows symbolic links, so the second test is needed to refuse a linked folder.
bool is_plain_folder(const fs::path& path) {
  std::error_code ec;
  return fs::is_directory(path, ec) && core::reject_links_in_path(path).has_value();
}

}  // namespace

bool detect_client_folder(const fs::path& folder, std::string_view game_executable) {
  std::error_code ec;
  if (!fs::is_directory(folder, ec)) return false;
  if (!core::require_absolute_folder(folder)) return false;

  // A name that safe_join refuses does not end the detection; the folder scan still decides.
  if (auto executable = core::safe_join(folder, game_executable); executable && is_file(*executable)) return true;

  fs::directory_iterator listing(folder, ec);
  if (ec) return false;
  bool asset_with_file_found = false;
  for (auto it = listing; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const fs::path entry = it->path();
    if (!is_plain_folder(entry)) continue;
    const std::string name = folded_name(entry);

    if (name == ".tarnell") {
      if (auto index = core::safe_join(entry, "state.json"); index && is_file(*index)) return true;
    }
    const bool system = is_system_folder(name);
    const bool asset = is_asset_folder(name);
    if (!system && !asset) continue;

    std::error_code inner_ec;
    fs::directory_iterator items(entry, inner_ec);
    if (inner_ec) continue;
    for (auto item = items; item != fs::directory_iterator(); item.increment(inner_ec)) {
      if (inner_ec) break;
      const fs::path file = item->path();
      if (!is_file(file) || !core::reject_links_in_path(file)) continue;
      if (system && is_core_file(folded_name(file))) return true;
      if (asset) {
        // The break below leaves this folder after its first file, so two files in "maps" count
        // once; "maps" and "sounds" with one file each give true.
        if (asset_with_file_found) return true;
        asset_with_file_found = true;
        break;
      }
    }
  }
  return false;
}

}  // namespace tarnell::client
