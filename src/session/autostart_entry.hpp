#pragma once
// The per-user autostart entry ("start with the desktop session") as the launcher sees it: whether
// it starts this program, and writing or removing it.

#include <filesystem>
#include <string_view>

#include "support/error.hpp"

namespace tarnell::session {

inline constexpr std::string_view kAutostartOpenText = "Не удалось открыть автозапуск";
inline constexpr std::string_view kAutostartChangeText = "Не удалось изменить автозапуск";
inline constexpr std::string_view kAutostartReadText = "Не удалось прочитать автозапуск";

// Whether the per-user autostart entry exists and starts exactly `program` (alone or with
// "--tray") and is switched on. An entry that cannot be read is "Не удалось прочитать автозапуск"
// with the cause.
Result<bool> read_autostart(const std::filesystem::path& program);

// Writes the entry for `program` with "--tray", or removes it when it is ours; somebody else's
// entry of the same name is left alone when disabling. The program path must be absolute and
// without "..". Errors: the path check's, "Не удалось открыть автозапуск" (no folder for
// the entry), "Не удалось изменить автозапуск" (the write or removal failed), or the read's.
Status set_autostart(bool enable, const std::filesystem::path& program);

}  // namespace tarnell::session
