#pragma once
// Classes of game-client files: files that are never checked, files that a current client index
// never excuses, and the media files and packet blocks that the game's own check takes over in the
// quick check before a start. Used by the client inspection and the installed-bundle check.
//
// Paths are client-relative and '/'-separated; every comparison is on the path with its ASCII
// letters lowercased unless said otherwise. The extension is the text after the last '.' of the
// last component (none without a '.').

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/model_config.hpp"
#include "release/release_manifest.hpp"

namespace tarnell::client {

// The last component is "WindowsInfo.ini", ASCII case ignored. Such files are never checked,
// scanned or removed.
bool is_windows_info_ini(std::string_view path);

// The path equals an entry, or lies below it (the entry followed by '/'). Entries are compared
// without regard to ASCII case as well.
bool name_in_list(std::string_view path, std::span<const std::string> list);

// What the predicates below compare a path with: the game executable (the release's
// `gameExecutable`, or a bundle's expected executable), the packet container (see
// packet_container_of) and the launch verification settings of a game start (all off and empty
// when there are none).
struct FileClassContext {
  std::string_view game_executable;
  std::optional<std::string_view> packet_container;
  const core::LaunchVerification& verification;
};

// The container of a release's protected client when that client has a packet list.
std::optional<std::string_view> packet_container_of(const release::Manifest& manifest);

// Files that a current index never excuses: the game executable; files below a first folder
// whose name begins with "system"; and, with verification enabled, paths in `requiredPaths` and
// code, script and configuration files by extension.
bool must_verify_file(const FileClassContext& context, std::string_view path);

// Quick check only: with verification enabled, a media file below one of `deferredAssetRoots`
// that is neither the game executable nor in `requiredPaths`.
bool is_skippable_media(const FileClassContext& context, std::string_view path);

// Quick check only: with verification enabled and `deferProtectedPackets` set, a file not in
// `requiredPaths` whose path, as spelled (case-sensitive), begins with "<container>.blocks/".
bool is_handed_over_packet_block(const FileClassContext& context, std::string_view path);

}  // namespace tarnell::client
