// Temporary stand-ins for three file primitives of the core folder, so that the program links
// before the core's own versions are merged. Removed as soon as they are.

#include <fstream>

#include "core/paths.hpp"

namespace tarnell::core {

namespace {
bool has_parent_step(const std::filesystem::path& p) {
  for (const auto& part : p)
    if (part == "..") return true;
  return false;
}
Status no_links(const std::filesystem::path& p) {
  std::filesystem::path walk;
  for (const auto& part : p) {
    walk /= part;
    std::error_code ec;
    auto st = std::filesystem::symlink_status(walk, ec);
    if (ec) break;
    if (std::filesystem::is_symlink(st)) return fail("Ссылки и junction не поддерживаются");
  }
  return {};
}
}  // namespace

Result<std::filesystem::path> require_absolute_folder(const std::filesystem::path& path) {
  if (!path.is_absolute() || has_parent_step(path))
    return fail("Нужна абсолютная папка без переходов к родителю");
  TARNELL_TRY(no_links(path));
  return path;
}

Result<std::filesystem::path> safe_join(const std::filesystem::path& base, std::string_view relative) {
  TARNELL_TRY(require_absolute_folder(base));
  std::filesystem::path joined = base / std::string(relative);
  TARNELL_TRY(no_links(joined));
  return joined;
}

Result<std::string> read_file_limited(const std::filesystem::path& path, std::uint64_t cap) {
  TARNELL_TRY(no_links(path));
  std::ifstream in(path, std::ios::binary);
  if (!in) return fail_os(ENOENT);
  std::string out(cap + 1, '\0');
  in.read(out.data(), static_cast<std::streamsize>(cap + 1));
  out.resize(static_cast<std::size_t>(in.gcount()));
  if (out.size() > cap) return fail("Файл слишком большой");
  return out;
}

}  // namespace tarnell::core
