#pragma once
// The launcher-update channel: the small signed document that names, per platform, the newest
// launcher package and the oldest launcher still allowed to start the game, and the web
// interface package that current launchers should show. Reading and checking only.

#include <compare>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/error.hpp"
#include "support/rfc3339.hpp"

namespace tarnell::release {

inline constexpr std::uint32_t kChannelFormat = 1;
inline constexpr std::string_view kChannelPurpose = "tarnell-launcher-native";
inline constexpr std::size_t kMaxChannelApplications = 8;
// Longest span from `created` to `expires` (93 days) and how far `created` may lie ahead.
inline constexpr std::int64_t kMaxChannelLifetimeSeconds = 8'035'200;
inline constexpr std::int64_t kChannelClockSkewSeconds = 600;
inline constexpr std::uint64_t kMaxLauncherPackageBytes = 536'870'912;  // 512 MiB
inline constexpr std::uint64_t kMaxInterfacePackageBytes = 8'388'608;   // 8 MiB
inline constexpr std::size_t kMaxPackageFileBytes = 180;
inline constexpr std::string_view kPackageNamePrefix = "Tarnell-Launcher-";
inline constexpr std::string_view kInterfaceSuffix = ".zip";

// The platform entry this launcher reads from the channel: the archive package for 64-bit x86
// Linux, the one this edition's installed copy updates itself from.
inline constexpr std::string_view kRunningLauncherPlatform = "linux-x64";

// An application version: three unsigned 32-bit parts, compared part by part.
struct AppVersion {
  std::uint32_t major = 0;
  std::uint32_t minor = 0;
  std::uint32_t patch = 0;

  friend auto operator<=>(const AppVersion&, const AppVersion&) = default;
  friend bool operator==(const AppVersion&, const AppVersion&) = default;
};

// One platform's launcher package.
struct Application {
  std::string platform;
  std::string version;
  std::string file;  // "<version>/<name>", relative to the channel address
  std::uint64_t size = 0;
  std::string sha256;
  std::optional<std::string> minimumVersion;
  std::optional<std::string> windowsSignerSha256;

  friend bool operator==(const Application&, const Application&) = default;
};

// The interface-package descriptor.
struct Ui {
  std::uint64_t revision = 0;
  std::uint32_t bridge = 0;
  std::string minHost;
  std::string maxHost;
  std::string file;  // "<version>/<name>.zip", relative to the channel address
  std::uint64_t size = 0;
  std::string sha256;

  friend bool operator==(const Ui&, const Ui&) = default;
};

struct Channel {
  std::uint32_t format = 0;
  std::string purpose;
  std::uint64_t sequence = 0;
  std::string created;  // RFC 3339
  std::string expires;  // RFC 3339
  std::optional<Ui> interface;
  std::vector<Application> applications;

  friend bool operator==(const Channel&, const Channel&) = default;
};

// "M.m.p": at most 32 bytes, three parts of ASCII digits (leading zeros allowed). Fails with
// "Неверная версия приложения"; a part above 2^32 - 1 fails with the number overflow error.
Result<AppVersion> parse_application_version(std::string_view text);

// The document text as a Channel (object in any key order, or an array of the seven members);
// nothing but white space may follow. Fails with the JSON reader's error.
Result<Channel> read_channel(std::string_view text);

// The platforms the channel knows, with the required end of their package `file`.
std::optional<std::string_view> package_suffix(std::string_view platform);
// The extension of a downloaded package of the platform in the launcher-updates folder.
std::string_view local_package_extension(std::string_view platform);
// True for the Windows platforms ("win-" and at least 4 bytes).
bool is_windows_platform(std::string_view platform);

// The package file rule: "<version>/Tarnell-Launcher-<letters, digits, . _ ->" ending with
// `suffix`, at most 180 bytes, a lowercase 64-hex digest and a size of 1 to `max_size`.
// Fails with "Некорректный пакет лаунчера" (or the version error of the first component).
Status check_launcher_package_name(std::string_view file, std::uint64_t size, std::string_view sha256,
                                   std::uint64_t max_size, std::string_view suffix);

// The shape of a channel without the clock: dates, format, purpose, sequence, lifetime, the
// interface and every application. The first failure is returned.
Status validate_channel(const Channel& channel);

// validate_channel, then the time window: `created` at most 10 minutes after `now`, `expires`
// strictly after it ("Канал устарел или выпущен в будущем").
Status check_channel_freshness(const Channel& channel, UtcTime now);
Status check_channel_freshness(const Channel& channel);

// Opens a signed channel: the 65,536-byte cap ("Канал слишком большой"), the envelope and its
// signature, read_channel and validate_channel (not the time window).
Result<Channel> open_signed_channel(std::string_view envelope_text, std::string_view key_pem);

// The local file of a downloaded launcher package: `folder`/"<sha256>.<extension>".
Result<std::filesystem::path> launcher_package_path(const std::filesystem::path& folder,
                                                    const Application& application);

}  // namespace tarnell::release
