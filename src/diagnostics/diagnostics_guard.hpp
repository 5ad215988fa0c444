#pragma once
// Guarded opening of the files that reports are made from and sent from: a plain path on a local
// file system, walked folder by folder without following links, to a plain single-link file that
// nobody but the launcher's user (or the system's administrator) owns or may write.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "platform/files.hpp"
#include "support/error.hpp"

namespace tarnell::diagnostics {

// Opens the file for reading. Refusals, in the order they are checked:
// - not an absolute plain path ("//..." included), or a folder or the file on a network,
//   user-space, in-memory (tmpfs, ramfs) or removable file system: "Отчёт должен храниться на
//   локальном диске";
// - a ".." component or a name that is not UTF-8: "Недопустимый путь отчёта"; a name that the
//   release path rules refuse: their text; only "/": "Не указано имя отчёта";
// - a link on the way or at the end: "Ссылки и junction не поддерживаются"; a folder, FIFO,
//   socket or device: "Нужен обычный файл отчёта"; a second hard link: "Нужен обычный файл без
//   дополнительных жёстких ссылок";
// - then check_report_file_security. System failures are returned as they are.
Result<platform::FileHandle> open_guarded_report_file(const std::filesystem::path& path);

// The whole guarded file, at most `cap` bytes ("Файл отчёта слишком большой" beyond, also when it
// grew while read).
Result<std::string> read_report_file(const std::filesystem::path& path, std::uint64_t cap);

// Checks one name of a guarded path (neither empty nor "."): Status of the rules above.
Status check_report_path_component(std::string_view name);

// The user the launcher runs as, read anew on each call.
std::uint32_t launcher_user();

// The owner must be `user` or root ("Недоверенный владелец отчёта"); nobody else may write: no
// write bit for the group or others, and with an access list no entry for another user, a group
// or others that grants write through the list's mask ("Права отчёта допускают запись
// посторонними пользователями"). The list is judged before the owner. An access list that
// cannot be read: "Не удалось получить права доступа Windows"; an entry that cannot be read:
// "Не удалось прочитать права каталога"; an entry of an unknown kind: "Неизвестный тип
// разрешения каталога".
Status check_report_file_security(const platform::FileHandle& file, std::uint32_t user);

}  // namespace tarnell::diagnostics
