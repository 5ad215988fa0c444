#pragma once
// The hand-over to a downloaded and verified launcher package on this edition: the archive is
// checked once more and unpacked beside the launcher folder, the new program must report the
// channel's version, the two folders are exchanged in one step, and the new launcher's start
// check is started; the running launcher then exits.

#include <chrono>
#include <filesystem>
#include <string>

#include "release/launcher_channel.hpp"
#include "release/launcher_start_check.hpp"
#include "release/launcher_update_channel.hpp"
#include "support/error.hpp"

namespace tarnell::release {

inline constexpr std::string_view kInstallAttemptFile = "install-attempt";
inline constexpr std::string_view kNoLongerCurrentText = "Обновление больше не актуально";
inline constexpr std::string_view kPackageChangedText = "Пакет изменился";
inline constexpr std::string_view kWrongPackageText = "Неверный установщик Native-лаунчера";
// The longest the new program may take to print its installation information.
inline constexpr std::chrono::milliseconds kInstallationInfoLimit{10'000};

// Applies `application`'s package from the handle's folder to `launcher_folder`, carrying its
// kInstallRecordFile over. On success the new launcher is in place and its start check runs on
// its own (its process id is returned; the running launcher is meant to exit without waiting for
// it); on failure the launcher folder is as it was.
Result<int> apply_launcher_package(LauncherUpdateChannel& handle, const Application& application,
                                   const std::filesystem::path& launcher_folder);

// The "version" that `program installation-info` prints, run with a time limit.
Result<std::string> installed_program_version(const std::filesystem::path& program);

}  // namespace tarnell::release
