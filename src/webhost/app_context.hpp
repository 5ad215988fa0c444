#pragma once
// The application shell context: the launcher's identity, the page's security policy and
// capability, the embedded page set, the page interface script and the default window icon.
// Everything here is fixed at build time; building it reads no file.

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "core/version.hpp"
#include "platform/shell.hpp"
#include "webhost/embedded_pages.hpp"

namespace tarnell::webhost {

using core::kLauncherVersion;

struct SemanticVersion {
  unsigned major = 0, minor = 0, patch = 0;
  std::string pre_release, build;
  friend bool operator==(const SemanticVersion&, const SemanticVersion&) = default;
};
inline const SemanticVersion kLauncherSemanticVersion{core::kLauncherVersionParts[0],
                                                      core::kLauncherVersionParts[1],
                                                      core::kLauncherVersionParts[2],
                                                      {},
                                                      {}};  // kLauncherVersion, parsed

struct Identity {
  std::string product_name = "Tarnell Launcher";
  std::string version{kLauncherVersion};
  SemanticVersion semantic_version = kLauncherSemanticVersion;
  std::string identifier = "games.tarnell.launcher";
  std::string package_name = "tarnell-launcher-native";
  std::string authors;
  std::string description = "Лаунчер игрового сервиса Tarnell для рабочего стола";
};

// A capability: which windows of the local page may call which shell commands.
struct Capability {
  std::string identifier;
  std::string description;
  std::vector<std::string> windows;
  std::vector<std::string> permissions;  // "core:event:allow-listen", ...
};

struct AppContext {
  Identity identity;
  std::string security_policy;                           // the policy as built, without script digests
  Capability capability;                                 // the only capability, "main"
  std::vector<platform::CommandPermission> permissions;  // resolved from the capability
  PageSet pages;
  std::string page_interface_script;
  std::vector<std::string> default_icons;  // PNG images, one per size, smallest first; empty: none
};

// The policy text as the build embedded it.
std::string_view security_policy();

// `policy` with `digests` added to the sources of its "script-src" directive.
std::string policy_with_script_digests(std::string_view policy, const std::vector<std::string>& digests);

// "'sha256-<base64>'" of `script` with every CR LF pair turned into LF.
std::string script_digest(std::string_view script);

AppContext build_app_context(PageSet pages);

// What the shell is told about the context. The web view keeps its own data (storage, cookies,
// caches) in "webview" under the launcher's data folder; an empty folder keeps it in memory.
platform::ShellConfig shell_config(AppContext context, const std::filesystem::path& data_folder);

}  // namespace tarnell::webhost
