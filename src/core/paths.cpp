#include "core/paths.hpp"

#include <algorithm>
#include <cerrno>
#include <memory>
#include <vector>

#include "core/paths_walk.hpp"
#include "platform/files.hpp"
#include "support/ascii.hpp"
#include "support/random.hpp"
#include "support/sha256.hpp"
#include "support/hex.hpp"
#include "support/unicode.hpp"

namespace tarnell::core {
namespace {

constexpr std::size_t kHashChunk = 1 << 20;

bool is_device_name(std::string_view component) {
  std::string_view name = component.substr(0, component.find('.'));
  while (!name.empty() && name.back() == ' ') name.remove_suffix(1);
  if (name.size() != 3 && name.size() != 4 && name.size() != 6 && name.size() != 7) return false;
  const std::string stem = ascii_upper(name);
  if (stem == "CON" || stem == "PRN" || stem == "AUX" || stem == "NUL" || stem == "CONIN$" || stem == "CONOUT$")
    return true;
  return stem.size() == 4 && (stem.starts_with("COM") || stem.starts_with("LPT")) && stem[3] >= '0' && stem[3] <= '9';
}

bool component_is_valid(std::string_view component) {
  if (component.empty() || component == "." || component == "..") return false;
  if (component.back() == '.' || component.back() == ' ') return false;
  for (char c : component) {
    switch (c) {
      // clang-format off
      case '<': case '>': case ':': case '"': case '|': case '?': case '*': return false;
      // clang-format on
      default:
        if (static_cast<unsigned char>(c) < 0x20) return false;
    }
  }
  return true;
}

// The text with Unicode white space removed from both ends is empty.
bool blank(std::string_view text) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    auto cp = next_code_point(text, pos);
    if (!cp || !is_unicode_space(*cp)) return false;
  }
  return true;
}

bool has_parent_step(const std::filesystem::path& path) {
  for (const auto& part : path)
    if (part == "..") return true;
  return false;
}

std::unexpected<Error> link_error(int os_error = 0) {
  Error e("Ссылки и junction не поддерживаются");
  e.os_error = os_error;
  return std::unexpected(std::move(e));
}

std::unexpected<Error> not_plain_file() { return fail("Нужен обычный файл без дополнительных жёстких ссылок"); }

std::unexpected<Error> too_large() { return fail("Файл слишком большой"); }

// The file's path as the last cause of an error (code "filePath"), so that what the player sees
// ("Файл слишком большой: /home/.../settings.json") says which file it was; message, code and
// system error stay.
Error with_file_context(Error error, const std::string& path) {
  auto context = error.cause ? with_file_context(*error.cause, path) : Error(path, std::string(kFilePathCode));
  error.cause = std::make_shared<const Error>(std::move(context));
  return error;
}

std::string joined_text(const std::filesystem::path& base, std::string_view relative) {
  std::string text = base.native();
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  if (!text.ends_with('/')) text += '/';
  return text.append(relative);
}

// Opens a plain file by its path with no link anywhere on it: the kernel refuses every link in
// the one walk of the open, so a link swapped in for a folder on the way is never followed.
Result<platform::FileHandle> open_plain_file(const std::filesystem::path& path) {
  auto handle = platform::open_path_without_links(path, platform::OpenOptions::reading());
  if (!handle) {
    if (platform::refused_as_link(handle.error())) return link_error(handle.error().os_error);
    return std::unexpected(std::move(handle).error());
  }
  auto info = TARNELL_TRY(platform::stat_handle(*handle));
  if (info.type != platform::FileType::regular) return not_plain_file();
  return std::move(*handle);
}

Result<std::string> read_limited(const std::filesystem::path& path, std::uint64_t cap) {
  auto file = TARNELL_TRY(open_plain_file(path));
  auto info = TARNELL_TRY(platform::stat_handle(file));
  if (info.size > cap) return too_large();
  // The size is only a hint: the file may grow or shrink while it is read.
  std::string bytes;
  std::uint64_t limit = cap == UINT64_MAX ? cap : cap + 1;
  bytes.resize(static_cast<std::size_t>(std::min<std::uint64_t>(info.size + 1, limit)));
  std::size_t used = 0;
  for (;;) {
    if (used == bytes.size()) {
      if (used >= limit) break;
      bytes.resize(static_cast<std::size_t>(std::min<std::uint64_t>(limit, std::max<std::uint64_t>(used * 2, 4096))));
    }
    auto n = TARNELL_TRY(platform::read_some(file, std::span<char>(bytes.data() + used, bytes.size() - used)));
    if (n == 0) break;
    used += n;
  }
  if (used > cap) return too_large();
  bytes.resize(used);
  return bytes;
}

// Flushes the folder behind a reference, so that an entry made in it survives a crash. A folder
// that this user may write to but not read cannot be opened for the flush and is passed over.
Status flush_folder(const platform::FileHandle& reference) {
  auto dir = platform::open_at(reference, ".", platform::OpenOptions::folder());
  if (!dir) {
    if (dir.error().os_error == EACCES) return {};
    return std::unexpected(std::move(dir).error());
  }
  return platform::sync(*dir);
}

// The folder that holds base/relative, walked from the root one component at a time, each opened
// beneath the one before it with links refused; missing folders are made there and each new
// folder's entry is flushed into its parent. The checks of safe_join have passed.
Result<platform::FileHandle> open_target_folder(const std::filesystem::path& base, std::string_view relative) {
  std::vector<std::string_view> parts;
  auto split = [&parts](std::string_view text) {
    std::size_t pos = 0;
    while (pos <= text.size()) {
      std::size_t end = std::min(text.find('/', pos), text.size());
      std::string_view part = text.substr(pos, end - pos);
      if (!part.empty() && part != ".") parts.push_back(part);
      pos = end + 1;
    }
  };
  split(base.native());
  std::size_t slash = relative.rfind('/');
  if (slash != std::string_view::npos) split(relative.substr(0, slash));

  auto current = TARNELL_TRY(platform::open_path_without_links("/", platform::OpenOptions::folder()));
  for (std::string_view part : parts) {
    auto step = platform::open_folder_reference_at(current, part, true);
    if (!step) {
      if (platform::refused_as_link(step.error())) return link_error(step.error().os_error);
      return std::unexpected(std::move(step).error());
    }
    if (step->created) TARNELL_TRY(flush_folder(current));
    current = std::move(step->folder);
  }
  return current;
}

Status write_atomically(const std::filesystem::path& base, std::string_view relative, std::string_view bytes) {
  auto target = TARNELL_TRY(safe_join(base, relative));
  if (target.parent_path().empty() || !target.has_filename()) return fail("Нет каталога");
  auto folder = TARNELL_TRY(open_target_folder(base, relative));

  std::string temp_relative = std::string(relative) + "." + random_hex_token() + ".tmp";
  TARNELL_TRY(validate_relative_path(temp_relative));
  std::size_t slash = relative.rfind('/');
  std::string target_name(slash == std::string_view::npos ? relative : relative.substr(slash + 1));
  std::string temp_name = target_name + temp_relative.substr(relative.size());

  auto dir = TARNELL_TRY(platform::open_at(folder, ".", platform::OpenOptions::folder()));
  folder.reset();
  auto file = TARNELL_TRY(platform::open_at(dir, temp_name, platform::OpenOptions::new_file()));
  auto written = [&]() -> Status {
    TARNELL_TRY(platform::write_all(file, bytes));
    TARNELL_TRY(platform::sync(file));
    file.reset();
    // The rename replaces a link rather than following it; one found at the target is still an
    // error, as on the way.
    auto existing = TARNELL_TRY(platform::stat_at(dir, target_name));
    if (existing && existing->type == platform::FileType::symlink) return link_error();
    return platform::rename_at(dir, temp_name, dir, target_name);
  }();
  if (!written) {
    file.reset();
    (void)platform::remove_at(dir, temp_name);
    return written;
  }
  // The rename is durable only once the folder's entry is on the disk.
  return platform::sync(dir);
}

std::string overlap_key(const std::filesystem::path& path) {
  std::string text = to_valid_utf8(path.native());
  std::replace(text.begin(), text.end(), '\\', '/');
  while (!text.empty() && text.back() == '/') text.pop_back();
  return unicode_lower(text);
}

}  // namespace

Status validate_relative_path(std::string_view text) {
  auto invalid = [] { return fail("Недопустимый путь выпуска"); };
  auto units = utf16_length(text);
  if (!units) return invalid();
  if (blank(text)) return invalid();
  if (*units > kMaxRelativePathUnits) return invalid();
  if (text.find('\\') != std::string_view::npos || text.starts_with('/')) return invalid();
  std::size_t start = 0;
  for (;;) {
    std::size_t end = text.find('/', start);
    std::string_view component =
        text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (!component_is_valid(component)) return invalid();
    if (is_device_name(component)) return fail("Имя устройства Windows в выпуске");
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return {};
}

Result<std::filesystem::path> require_absolute_folder(const std::filesystem::path& path) {
  if (!path.native().starts_with('/') || has_parent_step(path))
    return fail("Нужна абсолютная папка без переходов к родителю");
  TARNELL_TRY(reject_links_in_path(path));
  return path;
}

Status reject_links_in_path(const std::filesystem::path& path) {
  for (const auto& entry : path_and_ancestors(path)) {
    auto info = TARNELL_TRY(platform::stat_entry(entry));
    if (info && info->type == platform::FileType::symlink) return link_error();
  }
  return {};
}

Result<std::filesystem::path> safe_join(const std::filesystem::path& base, std::string_view relative) {
  TARNELL_TRY(validate_relative_path(relative));
  auto folder = TARNELL_TRY(require_absolute_folder(base));
  auto joined = folder / std::filesystem::path(std::string(relative));
  TARNELL_TRY(reject_links_in_path(joined));
  return joined;
}

bool paths_overlap(const std::filesystem::path& a, const std::filesystem::path& b) {
  std::string x = overlap_key(a), y = overlap_key(b);
  auto inside = [](const std::string& outer, const std::string& inner) {
    return inner.size() > outer.size() && inner.starts_with(outer) && inner[outer.size()] == '/';
  };
  return x == y || inside(x, y) || inside(y, x);
}

Result<std::string> read_file_limited(const std::filesystem::path& path, std::uint64_t cap) {
  auto bytes = read_limited(path, cap);
  if (!bytes) return fail(with_file_context(std::move(bytes).error(), path.native()));
  return bytes;
}

Status write_file_atomically(const std::filesystem::path& base, std::string_view relative, std::string_view bytes) {
  auto written = write_atomically(base, relative, bytes);
  if (!written) return fail(with_file_context(std::move(written).error(), joined_text(base, relative)));
  return written;
}

Status create_folders(const std::filesystem::path& folder) {
  auto made = [&]() -> Status {
    TARNELL_TRY(require_absolute_folder(folder));
    TARNELL_TRY(open_target_folder(folder, ""));
    return {};
  }();
  if (!made) return fail(with_file_context(std::move(made).error(), folder.native()));
  return made;
}

Error with_file_path(Error error, const std::filesystem::path& path) {
  if (error.file_path()) return error;
  return with_file_context(std::move(error), path.native());
}

Result<std::string> sha256_file_hex(const std::filesystem::path& path) {
  auto file = TARNELL_TRY(open_plain_file(path));
  platform::advise_sequential(file);
  std::unique_ptr<char[]> buffer(new char[kHashChunk]);
  Sha256 hash;
  for (;;) {
    auto n = TARNELL_TRY(platform::read_some(file, std::span<char>(buffer.get(), kHashChunk)));
    if (n == 0) break;
    hash.update(std::string_view(buffer.get(), n));
  }
  return to_hex(hash.finish());
}

}  // namespace tarnell::core
