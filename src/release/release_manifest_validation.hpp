#pragma once
// Validation of a release manifest that opened with a valid signature: every limit and
// cross-reference that the client download and inspection rely on. A manifest that fails is not
// used at all. Pure functions of their arguments; any thread.

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "release/release_manifest.hpp"
#include "support/error.hpp"

namespace tarnell::release {

inline constexpr std::size_t kMaxReleaseFiles = 200'000;
inline constexpr std::uint64_t kMaxChunkBytes = 4'194'304;        // 4 MiB
inline constexpr std::uint64_t kMaxPackedChunkBytes = 4'259'840;  // 4 MiB + 64 KiB

// In this order, the first failure ending it: `created` (the time parser's error); format,
// version and counts ("Некорректный выпуск"); notes; the language set; every block ("Некорректный
// блок выпуска"); every file: its path (the path check's error, and "Недопустимый путь выпуска"
// for a path longer than a replacement transaction can take, core::kMaxTransactionPathUnits),
// language mask, uniqueness without regard to case, size and digest ("Некорректный файл
// выпуска"), its block indexes ("Некорректный номер блока", "Переполнение размера") and their
// sizes' sum ("Размеры частей не совпадают с файлом"); letter case and file-versus-folder
// consistency; the game executable ("Нет статического загрузчика игры"); the integrity rules
// ("Защищённые языковые пакеты требуют ZEPSYS05" for packet folders without a ZEPSYS05 client);
// the protected-client contract.
Status validate_release_manifest(const Manifest& manifest);

// The key under which two release paths count as the same: the full Unicode lower-case mapping of
// the whole text (a final capital sigma becomes the final small sigma). Not the ASCII-only folding
// that executables and file classes are compared with.
std::string release_path_key(std::string_view path);

// Every path must pass the relative-path check (its error), and every folder and file name must
// be spelled alike in every path that holds it, and never be a file in one path and a folder in
// another ("Конфликт регистра или файла и каталога"). Names are compared by release_path_key.
Status check_release_path_case_conflicts(std::span<const std::string_view> paths);

// The same over any list of entries with a `path` (release files, bundle files).
template <class Entries>
requires requires(const Entries& entries) { std::string_view(std::begin(entries)->path); }
Status check_release_case_conflicts(const Entries& entries) {
  std::vector<std::string_view> paths;
  paths.reserve(std::size(entries));
  for (const auto& entry : entries) paths.emplace_back(entry.path);
  return check_release_path_case_conflicts(paths);
}

}  // namespace tarnell::release
