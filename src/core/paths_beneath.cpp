/*
 * Turns relative paths into open handles by walking down from a folder handle the caller holds,
 * one component per step. open_parent_beneath does the walk, the file and folder openers finish it
 * by opening the last component, and the probe of two lists repeats the file opener for each path.
 * Each of these steps goes through open_beneath, which maps system errors and then checks the
 * handle it got. check_update_target stands apart: it works on path text and disk look-ups, yields
 * no handle and stops at the first rule broken. Nothing is remembered between calls.
 */
#include "core/paths_beneath.hpp"

#include <cerrno>
#include <string>
#include <unordered_set>

#include "core/paths.hpp"
#include "support/ascii.hpp"

namespace tarnell::core {
namespace {

constexpr std::string_view kServiceFolder = ".tarnell";

// Keeps the system's error number beside the message; 0 means that a look at an open handle found
// the link, not a failed call.
std::unexpected<Error> link_error(int os_error) {
  Error e("Ссылки и junction не поддерживаются");
  e.os_error = os_error;
  return std::unexpected(std::move(e));
}

std::unexpected<Error> not_plain_file() { return fail("Нужен обычный файл без дополнительных жёстких ссылок"); }

// Without a slash, find gives npos and substr returns the whole text: "a/b" gives "a", "a" gives
// "a".
std::string_view first_component(std::string_view relative) { return relative.substr(0, relative.find('/')); }

}  // namespace

Result<FileHandle> open_tree_root(const std::filesystem::path& folder) {
  auto checked = TARNELL_TRY(require_absolute_folder(folder));
  // One walk of the kernel with every link refused: a link swapped in on the way after the check
  // is refused too, never followed.
  auto handle = platform::open_path_without_links(checked, OpenOptions::folder());
  if (!handle && platform::refused_as_link(handle.error())) return link_error(handle.error().os_error);
  return handle;
}

Result<FileHandle> open_beneath(const FileHandle& folder, std::string_view name, const OpenOptions& options) {
  auto handle = platform::open_at(folder, name, options);
  if (!handle) {
    const Error& e = handle.error();
    if (platform::refused_as_link(e)) return link_error(e.os_error);
    // Asked for a file and met a folder (opening it for writing) or a FIFO without a reader.
    if (options.kind == platform::EntryKind::file && (e.os_error == EISDIR || e.os_error == ENXIO))
      return not_plain_file();
    return handle;
  }
  // The type is checked on the opened handle, not on the name, so the object checked is the object
  // returned.
  if (options.kind == platform::EntryKind::file)
    TARNELL_TRY(require_single_link_file(*handle));
  else
    TARNELL_TRY(reject_reparse_handle(*handle));
  return handle;
}

Status require_single_link_file(const FileHandle& handle) {
  // First, so that a link gets the link message rather than the plain-file one.
  TARNELL_TRY(reject_reparse_handle(handle));
  auto info = TARNELL_TRY(platform::stat_handle(handle));
  // With a second hard link, writing here would also change the file under its other name.
  if (info.type != platform::FileType::regular || info.links != 1) return not_plain_file();
  return {};
}

Status reject_reparse_handle(const FileHandle& handle) {
  auto info = TARNELL_TRY(platform::stat_handle(handle));
  if (info.type == platform::FileType::symlink) return link_error(0);
  return {};
}

// For "system/ui/a.dat" the folders are "system/ui" and the name is "a.dat": "system" is opened
// beneath the root, then "ui" beneath "system". For "a.dat" the loop does not run and the folder
// is a duplicate of the root. The last component is neither opened nor looked up here.
Result<ParentBeneath> open_parent_beneath(const FileHandle& root, const FileHandle& service, std::string_view relative,
                                          bool create) {
  TARNELL_TRY(validate_relative_path(relative));
  std::size_t slash = relative.rfind('/');
  std::string_view folders = slash == std::string_view::npos ? std::string_view() : relative.substr(0, slash);
  std::string_view last = slash == std::string_view::npos ? relative : relative.substr(slash + 1);

  // A duplicate, because `current` is replaced on the way down and moved into the result, while
  // the caller's root must stay usable.
  auto current = TARNELL_TRY(root.duplicate());
  OpenOptions options = OpenOptions::folder();
  options.create = create;
  bool first = true;
  std::size_t pos = 0;
  while (pos < folders.size()) {
    std::size_t end = folders.find('/', pos);
    if (end == std::string_view::npos) end = folders.size();
    std::string_view component = folders.substr(pos, end - pos);
    // Steps over the slash; after the last component this lies past the end and stops the loop.
    pos = end + 1;
    // Only the first component is switched to the service handle; in "a/.tarnell/b" the middle
    // folder is opened by name.
    if (first && ascii_iequals(component, kServiceFolder))
      current = TARNELL_TRY(service.duplicate());
    else
      current = TARNELL_TRY(open_beneath(current, component, options));
    first = false;
  }
  // The name is copied, since `last` is only a view into the caller's text.
  return ParentBeneath{std::move(current), std::string(last)};
}

OpenOutcome open_file_beneath(const FileHandle& root, const FileHandle& service, std::string_view relative,
                              bool write) {
  auto failed = [&](Error e) {
    OpenOutcome out;
    // A file where a folder of the path should be means that the path holds no file either.
    out.kind = !write && (e.is_not_found() || e.os_error == ENOTDIR) ? OpenOutcome::Absent : OpenOutcome::Failed;
    if (out.kind == OpenOutcome::Failed) out.error = std::move(e);
    return out;
  };
  // `write` doubles as `create`, so a read of a missing path makes no folders.
  auto parent = open_parent_beneath(root, service, relative, write);
  if (!parent) return failed(std::move(parent).error());
  auto file = open_beneath(parent->folder, parent->name, write ? OpenOptions::writing() : OpenOptions::reading());
  parent->folder.reset();
  if (!file) return failed(std::move(file).error());
  OpenOutcome out;
  out.kind = OpenOutcome::Opened;
  out.handle = std::move(*file);
  return out;
}

Result<FileHandle> open_dir_beneath(const FileHandle& root, const FileHandle& service, std::string_view relative) {
  if (relative.empty()) return root.duplicate();
  auto parent = TARNELL_TRY(open_parent_beneath(root, service, relative, false));
  return open_beneath(parent.folder, parent.name, OpenOptions::folder());
}

// A path in both lists gives two entries: {a, b} and {b} yield a, b, b, the last with first_list
// false. Each file is really opened, so a link or a hard-linked file ends the probe instead of
// counting as present.
Result<std::vector<ProbedPath>> open_first_beneath(const FileHandle& root, const FileHandle& service,
                                                   std::span<const std::string> first,
                                                   std::span<const std::string> second) {
  std::vector<ProbedPath> entries;
  entries.reserve(first.size() + second.size());
  for (int list = 0; list < 2; ++list) {
    for (const auto& path : list == 0 ? first : second) {
      auto outcome = open_file_beneath(root, service, path, false);
      if (outcome.kind == OpenOutcome::Failed) return fail(std::move(outcome.error));
      entries.push_back({path, list == 0, outcome.kind == OpenOutcome::Opened});
    }
  }
  return entries;
}

Status check_update_target(const std::filesystem::path& client_root, std::span<const std::string> relative_paths,
                           const std::optional<std::filesystem::path>& launcher_folder) {
  if (relative_paths.empty()) return {};
  // safe_join's checks, each entry looked at once: the client folder and its ancestors, then
  // every folder or file beneath it however many paths pass through it.
  const auto folder = TARNELL_TRY(require_absolute_folder(client_root));
  std::unordered_set<std::string> looked_at;  // relative prefixes with no link at their end
  for (const auto& relative : relative_paths) {
    TARNELL_TRY(validate_relative_path(relative));
    const std::filesystem::path joined = folder / std::filesystem::path(relative);
    // For "system/ui/a.dat" `end` is 6, 9, then npos, giving "system", "system/ui" and the whole
    // path; npos must still be checked before the loop ends.
    for (std::size_t end = relative.find('/');; end = relative.find('/', end + 1)) {
      const std::string prefix = relative.substr(0, end);
      // insert reports true only for a new prefix, so a folder shared by many paths costs one
      // look-up.
      if (looked_at.insert(prefix).second) {
        const std::filesystem::path entry = folder / std::filesystem::path(prefix);
        auto info = TARNELL_TRY(platform::stat_entry(entry));
        // An entry without info is passed over, as an update may add files that do not exist yet.
        if (info && info->type == platform::FileType::symlink) return reject_links_in_path(entry);
      }
      if (end == std::string::npos) break;
    }
    if (ascii_iequals(first_component(relative), kServiceFolder) || ascii_iends_with(relative, ".qvpart"))
      return fail("Служебный путь в обновлении");
    if (launcher_folder && paths_overlap(joined, *launcher_folder))
      return fail("Обновление пересекается с папкой лаунчера");
  }
  return {};
}

}  // namespace tarnell::core
