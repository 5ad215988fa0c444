// The files of a runtime bundle as its manifest lists them: walked through folder handles opened
// beneath the bundle folder, each plain file hashed once from the handle it was opened by.

#include <algorithm>
#include <memory>
#include <unordered_set>

#include "core/paths.hpp"
#include "core/paths_beneath.hpp"
#include "platform/files.hpp"
#include "release/release_manifest_validation.hpp"
#include "release/seal_runtime.hpp"
#include "support/hex.hpp"
#include "support/sha256.hpp"
#include "support/unicode.hpp"

namespace tarnell::release {
namespace {

constexpr std::size_t kHashChunk = 1 << 20;

std::unexpected<Error> at_entry(Error error, const std::filesystem::path& where) {
  return fail(core::with_file_path(std::move(error), where));
}

// Size and digest of the open file, both from the bytes read, so that they always agree; a file
// that changes while it is read is caught by the check after sealing.
Result<BundleFile> hash_open_file(const core::FileHandle& file, std::string path) {
  platform::advise_sequential(file);
  std::unique_ptr<char[]> buffer(new char[kHashChunk]);
  Sha256 hash;
  std::uint64_t size = 0;
  for (;;) {
    const std::size_t n = TARNELL_TRY(platform::read_some(file, std::span<char>(buffer.get(), kHashChunk)));
    if (n == 0) break;
    hash.update(std::string_view(buffer.get(), n));
    size += n;
  }
  return BundleFile{std::move(path), size, to_hex(hash.finish()), false};
}

// A plain file at `relative` beneath the bundle. Hard links are allowed: the manifest pins the
// content, not the inode.
Result<BundleFile> list_file(const core::FileHandle& root, std::string relative,
                             const std::optional<platform::FileInfo>& key_file) {
  auto options = core::OpenOptions::reading();
  options.kind = platform::EntryKind::any;  // the type is judged on the open handle
  const core::FileHandle file = TARNELL_TRY(core::open_beneath(root, relative, options));
  const platform::FileInfo info = TARNELL_TRY(platform::stat_handle(file));
  if (info.type != platform::FileType::regular) return fail("Нужен обычный файл без дополнительных жёстких ссылок");
  if (key_file && info.same_entry(*key_file)) return fail("Закрытый ключ должен быть вне комплекта");
  return hash_open_file(file, std::move(relative));
}

}  // namespace

Result<std::vector<BundleFile>> list_bundle_files(const std::filesystem::path& bundle,
                                                  const std::optional<platform::FileInfo>& key_file) {
  const core::FileHandle root = TARNELL_TRY(core::open_tree_root(bundle));
  std::vector<BundleFile> files;
  // Folders still to list, relative to the bundle; "" is the bundle itself. Depth first.
  std::vector<std::string> pending{std::string()};
  while (!pending.empty()) {
    const std::string folder = std::move(pending.back());
    pending.pop_back();
    auto handle = folder.empty() ? root.duplicate() : core::open_beneath(root, folder, core::OpenOptions::folder());
    if (!handle) return at_entry(std::move(handle).error(), bundle / folder);
    auto entries = platform::list_folder(*handle);
    if (!entries) return at_entry(std::move(entries).error(), bundle / folder);
    std::unordered_set<std::string> keys;  // the names' keys in this folder
    keys.reserve(entries->size());
    for (auto& entry : *entries) {
      std::string relative = folder.empty() ? entry.name : folder + "/" + entry.name;
      const std::filesystem::path where = bundle / relative;
      // The check of a sealed bundle lists the folders on its files' paths and refuses a name
      // there that is not UTF-8, or that another name of the folder matches but for letter case,
      // whether it names a file or a folder (an empty one too), so neither is sealed.
      if (!is_valid_utf8(entry.name)) return at_entry(Error("Неверное имя файла"), where);
      if (!keys.insert(release_path_key(entry.name)).second)
        return at_entry(Error("Конфликт регистра или файла и каталога"), where);
      if (entry.type == platform::FileType::unknown) {
        // The file system does not tell the type in its listing: look at the entry itself.
        auto info = platform::stat_at(*handle, entry.name);
        if (!info) return at_entry(std::move(info).error(), where);
        if (!*info) continue;  // gone since the listing
        entry.type = (*info)->type;
      }
      switch (entry.type) {
        case platform::FileType::directory: pending.push_back(std::move(relative)); continue;
        case platform::FileType::symlink: return at_entry(Error("Ссылки и junction не поддерживаются"), where);
        case platform::FileType::regular:  // checked again on the open handle
          break;
        default:  // FIFOs, sockets and devices are never opened
          return at_entry(Error("Нужен обычный файл без дополнительных жёстких ссылок"), where);
      }
      // A name is kept byte for byte: on this system "\" is part of a name, not a separator, and
      // the path rule refuses it rather than have it read as another path.
      if (auto valid = core::validate_relative_path(relative); !valid) return at_entry(std::move(valid).error(), where);
      if (files.size() >= kMaxBundleFiles) return at_entry(Error("Слишком много файлов"), where);
      auto listed = list_file(root, std::move(relative), key_file);
      if (!listed) return at_entry(std::move(listed).error(), where);
      files.push_back(std::move(*listed));
    }
  }
  std::sort(files.begin(), files.end(), [](const BundleFile& a, const BundleFile& b) { return a.path < b.path; });
  return files;
}

}  // namespace tarnell::release
