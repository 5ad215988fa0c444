#pragma once
// The check of the launch files against the signed release just before the game starts: the
// loader, every module and the folders that hold them, kept open until the game has ended.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "core/client_launch_services.hpp"
#include "platform/files.hpp"
#include "support/error.hpp"

namespace tarnell::account {

inline constexpr std::string_view kLoaderPathDiffers = "Путь загрузчика отличается от подписанного выпуска";
inline constexpr std::string_view kLoaderDigestDiffers = "Хеш загрузчика отличается от подписанного выпуска";
inline constexpr std::string_view kLaunchFileMustBeShared =
    "Исполняемый файл выпуска должен быть общим и неизменяемым: ";
inline constexpr std::string_view kLaunchFolderIsLink = "Каталог исполняемого файла не должен быть ссылкой";
inline constexpr std::string_view kLaunchFileFailed = "Не прошёл проверку файл запуска: ";
inline constexpr std::string_view kNoLaunchFolder = "Нет каталога исполняемого файла";
inline constexpr std::string_view kBadLaunchFileName = "Некорректное имя файла выпуска";
inline constexpr std::string_view kNoLoaderInRelease = "В подписанном выпуске нет загрузчика";
inline constexpr std::string_view kBadNameInLaunchFolder = "Некорректное имя в каталоге исполняемых файлов";
inline constexpr std::string_view kLinkInLaunchFolder = "Ссылка в каталоге исполняемых файлов: ";
inline constexpr std::string_view kModuleRedirection = "Внешнее перенаправление загрузки модулей: ";
inline constexpr std::string_view kUnlistedModule = "В описи выпуска отсутствует исполняемый файл: ";
inline constexpr std::string_view kNotSingleLinkFile = "Нужен обычный файл без дополнительных жёстких ссылок";
inline constexpr std::string_view kFileSizeChanged = "Размер файла изменился";
inline constexpr std::string_view kFileDigestChanged = "Контрольная сумма файла изменилась";
inline constexpr std::string_view kFileOpenForWriting = "Файл открыт для записи другой программой";
inline constexpr std::string_view kFileChangedAfterCheck = "Файл изменился после проверки";

// The identity of a held file when it was checked: a later look through the same descriptor
// that finds another size, time, inode or link count shows a change.
struct FileSnapshot {
  std::uint64_t device = 0, inode = 0, size = 0, links = 0;
  std::int64_t mtime_s = 0, mtime_ns = 0, ctime_s = 0, ctime_ns = 0;
  bool operator==(const FileSnapshot&) const = default;
};

struct HeldLaunchFile {
  platform::FileHandle handle;
  std::string entry;  // the release's relative path
  FileSnapshot snapshot;
  bool leased = false;  // a read lease is held: a writer's open now waits and the lease breaks
};

// Every folder above every launch file (root first, in opening order) and every verified file,
// open. Linux has no sharing modes: nothing stops another program from renaming or writing while
// these are held. The read leases make a writer wait (up to the kernel's lease-break time) and
// recheck() sees a change; the folders keep their inodes from being reused.
struct HeldLaunchFiles {
  std::vector<platform::FileHandle> folders;
  std::vector<HeldLaunchFile> files;

  // Each file again through its descriptor: same snapshot, lease not broken; else
  // "Не прошёл проверку файл запуска: <entry>" with the cause "Файл изменился после проверки".
  Status recheck() const;
};

// Module by name: "l2.bin", or an extension (ASCII case aside) of exe, dll, ocx, asi or cpl.
bool is_launch_module(std::string_view relative_path);

// Checks `release` (already opened and validated by the caller) against the client folder:
// the program path must equal the joined loader path byte for byte, the loader's digest must be
// `required_digest`, every launch file and the ".ini" files that matter are verified and held,
// and the folders of the launch files hold no stray module or redirection. On error nothing
// stays open.
Result<HeldLaunchFiles> verify_launch_files(const std::filesystem::path& client_folder,
                                            const std::filesystem::path& program, std::string_view required_digest,
                                            const core::LaunchRelease& release);

// Opens every not yet opened folder above `file`, from "/" down, without following a link.
Status hold_ancestor_folders(const std::filesystem::path& file, std::unordered_set<std::string>& opened_folders,
                             HeldLaunchFiles& held);

// Opens the plain single-link file without following a link, refuses one held open for writing,
// checks size and SHA-256 through the descriptor and returns it open.
Result<HeldLaunchFile> open_verified_launch_file(const std::filesystem::path& path, std::string_view expected_digest,
                                                 std::uint64_t expected_size);

// The error of one launch file as "Не прошёл проверку файл запуска: <entry>" with it as cause.
Error with_launch_file_context(Error error, std::string_view entry);

// Scans one folder of launch files: no link, no redirection of a listed module (".local",
// ".manifest"), no module that the release does not list, and no entry whose name equals a
// listed one's only without regard to case. `listed` holds the names as the release spells them;
// they are compared Unicode-lowercased.
Status check_launch_folder(const std::filesystem::path& folder, const std::unordered_set<std::string>& listed);

}  // namespace tarnell::account
