#pragma once
// What a bundle check looks at on the disk besides file contents: the letter case of the checked
// paths as the folders spell them, and files under a Wine runtime's `runtime` folder that its
// manifest does not list.

#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/paths_beneath.hpp"
#include "release/bundle_manifest.hpp"
#include "support/async.hpp"
#include "support/error.hpp"

namespace tarnell::client {

// The case check of the paths of one bundle folder. Each folder is listed once, on first need,
// and looked up by the full Unicode lower case of its names afterwards.
class BundleCaseCheck {
 public:
  explicit BundleCaseCheck(std::filesystem::path bundle_folder);

  // Walks the components of the bundle-relative `path` (checked already) from the bundle folder
  // down, the file name included. A component that a folder spells otherwise, or whose lower
  // case two names of the folder share, fails with "Регистр папки клиента не соответствует
  // выпуску"; one that is a link fails with "Ссылки и junction не поддерживаются"; a folder
  // holding a name that is not UTF-8 fails with "Некорректное имя файла". Where a folder or a
  // name is absent there is nothing to compare and the walk ends. The bundle folder itself must
  // have passed require_absolute_folder.
  Status check(std::string_view path);

 private:
  struct Stored {
    std::string name;   // as the folder spells it; empty: a lower case that two names share
    bool link = false;  // a symbolic link
  };
  // Lower-cased name to the name as stored.
  using Names = std::map<std::string, Stored, std::less<>>;

  // The listing of a folder (bundle-relative, "" the bundle folder itself); none when the
  // folder does not exist as a folder.
  Result<const std::optional<Names>*> listing(std::string_view folder);

  std::filesystem::path bundle_folder_;
  std::optional<core::FileHandle> root_;  // opened on first need; invalid when absent
  std::map<std::string, std::optional<Names>, std::less<>> listings_;
};

// Every file (anything but a folder) under the bundle's `runtime` folder must be a path of
// `files` (preserved and unchecked ones count): "Лишний файл в среде Wine" otherwise, with the
// file as context. Empty folders are allowed; a link is refused ("Ссылки и junction не
// поддерживаются"); a missing `runtime` folder is the system's error. The token is asked before
// each entry ("Проверка отменена").
Status check_runtime_files_listed(const std::filesystem::path& bundle_folder,
                                  const std::vector<release::BundleFile>& files, const CancellationToken& token);

// The metadata of the entry at the bundle-relative `path` (checked already) itself; none when it
// or a folder on the way is absent. A link on the way below the bundle folder, or the entry
// itself a link, fails with "Ссылки и junction не поддерживаются". The bundle folder itself must
// have passed require_absolute_folder: together this is what joining the path safely checks,
// looking only at the entries below the bundle folder.
Result<std::optional<platform::FileInfo>> stat_in_bundle(const std::filesystem::path& bundle_folder,
                                                         std::string_view path);

// The error of a bundle check that the token ended.
Error bundle_check_cancelled();

}  // namespace tarnell::client
