/*
 * Decides by path text and settings alone, without touching the disk, which client files have to
 * be checked, which the quick check may leave to the game and which fall outside checking. The
 * public predicates share the small helpers for extension, folder and list tests, and take their
 * settings from a FileClassContext. They are independent of each other and keep no state, so they
 * can be called in any order. A path in requiredPaths is turned down by both predicates that
 * excuse files.
 */
#include "client/client_file_classes.hpp"

#include <algorithm>
#include <array>

#include "support/ascii.hpp"

namespace tarnell::client {
namespace {

// Code, script and configuration files: changed ones can change what the game runs.
constexpr std::array<std::string_view, 24> kVerifiedExtensions = {
    "u",   "so",  "uc",  "py",  "js",  "exe", "dll", "bin", "ocx", "asi",  "sys",  "cpl",
    "com", "lua", "jar", "bat", "cmd", "ps1", "vbs", "scr", "ini", "xdat", "wasm", "dylib"};

// Entries in both extension lists must be lowercase and without the dot, because the path's
// extension is lowercased and then compared exactly.
constexpr std::array<std::string_view, 13> kMediaExtensions = {"ogg", "wav", "mp3", "bik",  "mp4",  "png", "jpg",
                                                               "bmp", "dds", "tga", "flac", "webm", "jpeg"};

std::string_view last_component(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// Lowercased extension of the last component; empty without a '.'.
std::string extension_of(std::string_view path) {
  // Cutting to the last component first keeps a dot in a folder name from counting:
  // "maps.v2/readme" has no extension, not "v2/readme".
  const std::string_view last = last_component(path);
  const std::size_t dot = last.rfind('.');
  return dot == std::string_view::npos ? std::string() : ascii_lower(last.substr(dot + 1));
}

template <std::size_t N>
bool has_extension(std::string_view path, const std::array<std::string_view, N>& list) {
  const std::string ext = extension_of(path);
  return !ext.empty() && std::find(list.begin(), list.end(), ext) != list.end();
}

// The path lies below `folder` (compared without ASCII case).
bool below(std::string_view path, std::string_view folder) {
  // The size test comes first so that the index is in range. The '/' test keeps "sounds2/a.ogg"
  // out of "sounds". Folders must be given without a trailing slash: with "sounds/", index 7 of
  // "sounds/a.ogg" is 'a' and nothing matches.
  return path.size() > folder.size() && path[folder.size()] == '/' && ascii_istarts_with(path, folder);
}

}  // namespace

bool is_windows_info_ini(std::string_view path) { return ascii_iequals(last_component(path), "WindowsInfo.ini"); }

bool name_in_list(std::string_view path, std::span<const std::string> list) {
  return std::any_of(list.begin(), list.end(),
                     [&](const std::string& entry) { return ascii_iequals(path, entry) || below(path, entry); });
}

std::optional<std::string_view> packet_container_of(const release::Manifest& manifest) {
  if (!manifest.protectedClient || !manifest.protectedClient->packets) return std::nullopt;
  // The view refers to the manifest's own text, so the manifest must outlive any context built
  // from it.
  return std::string_view(manifest.protectedClient->container);
}

bool must_verify_file(const FileClassContext& context, std::string_view path) {
  if (ascii_iequals(path, context.game_executable)) return true;
  // This rule holds even with verification disabled. It needs a folder: "SystemX/a.dat" matches,
  // while a root file "system.dat" does not.
  const std::size_t slash = path.find('/');
  if (slash != std::string_view::npos && ascii_istarts_with(path.substr(0, slash), "system")) return true;
  const auto& v = context.verification;
  return v.enabled && (name_in_list(path, v.requiredPaths) || has_extension(path, kVerifiedExtensions));
}

bool is_skippable_media(const FileClassContext& context, std::string_view path) {
  const auto& v = context.verification;
  if (!v.enabled || ascii_iequals(path, context.game_executable) || name_in_list(path, v.requiredPaths) ||
      !has_extension(path, kMediaExtensions))
    return false;
  // Uses below() rather than name_in_list(), so a path equal to a root is not skipped.
  return std::any_of(v.deferredAssetRoots.begin(), v.deferredAssetRoots.end(),
                     [&](const std::string& root) { return below(path, root); });
}

bool is_handed_over_packet_block(const FileClassContext& context, std::string_view path) {
  const auto& v = context.verification;
  if (!v.enabled || !v.deferProtectedPackets || !context.packet_container || name_in_list(path, v.requiredPaths))
    return false;
  const std::string_view container = *context.packet_container;
  constexpr std::string_view kBlocks = ".blocks/";
  // The strict size test leaves out the bare "<container>.blocks/" prefix; at least one character
  // must follow it.
  return path.size() > container.size() + kBlocks.size() && path.starts_with(container) &&
         path.substr(container.size()).starts_with(kBlocks);
}

}  // namespace tarnell::client
