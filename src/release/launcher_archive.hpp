#pragma once
// Unpacks this edition's launcher package, a gzip-compressed tar archive of the launcher folder
// (under one top folder "tarnell-launcher-<version>", or, in earlier packages, at its root), into
// a new folder: plain files and folders only, every name a safe relative path, bounded in count
// and size.

#include <cstdint>
#include <filesystem>

#include "support/error.hpp"

namespace tarnell::release {

inline constexpr std::size_t kMaxArchiveEntries = 10'000;
inline constexpr std::uint64_t kMaxArchiveBytes = 2'147'483'648;  // 2 GiB unpacked in all
inline constexpr std::string_view kBadArchiveText = "Некорректный архив лаунчера";
// The archive's top folder: this prefix and a version.
inline constexpr std::string_view kArchiveTopPrefix = "tarnell-launcher-";

// Unpacks the archive read from `fd` (left open) into `target`, which must not exist yet and is
// created; the contents of the top folder become the contents of `target`. An entry outside the
// top folder fails. Links, devices, extended headers, absolute names and ".." fail with kBadArchiveText
// before anything is written for them; a failure leaves what was written so far for the caller
// to remove.
Status unpack_launcher_archive(int fd, const std::filesystem::path& target);

}  // namespace tarnell::release
