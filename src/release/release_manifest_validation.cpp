#include "release/release_manifest_validation.hpp"

#include <algorithm>
#include <deque>

#include "core/paths.hpp"
#include "release/release_integrity.hpp"
#include "release/release_path_table.hpp"
#include "release/release_protected_client.hpp"
#include "support/ascii.hpp"
#include "support/hex.hpp"
#include "support/rfc3339.hpp"
#include "support/unicode.hpp"

namespace tarnell::release {
namespace {

constexpr std::uint64_t kBelow2To63 = std::uint64_t{1} << 63;

std::unexpected<Error> bad_release() { return fail("Некорректный выпуск"); }
std::unexpected<Error> bad_chunk() { return fail("Некорректный блок выпуска"); }
std::unexpected<Error> bad_file() { return fail("Некорректный файл выпуска"); }

Status check_chunk(const Chunk& chunk) {
  if (!is_lower_hex(chunk.hash, 64) || chunk.size < 1 || chunk.size > kMaxChunkBytes || chunk.packed < 1 ||
      chunk.packed > kMaxPackedChunkBytes || chunk.codec == Codec::other ||
      (chunk.codec == Codec::raw && chunk.packed != chunk.size))
    return bad_chunk();
  return {};
}

// A path that passed validate_relative_path is valid UTF-8, and ASCII text is its own UTF-16
// length.
std::size_t utf16_units(std::string_view path) {
  return is_ascii(path) ? path.size() : utf16_length(path).value_or(SIZE_MAX);
}

Status check_file(const File& file, std::string_view key, const std::vector<Chunk>& chunks,
                  std::uint64_t known_languages, TextTable<bool>& seen) {
  TARNELL_TRY(core::validate_relative_path(file.path));
  // The replacement transaction keeps a backup of every file it replaces under a longer path; a
  // release whose paths cannot take that prefix would download whole and then fail at the swap.
  if (utf16_units(file.path) > core::kMaxTransactionPathUnits) return fail("Недопустимый путь выпуска");
  if ((file.languageMask & ~known_languages) != 0) return bad_file();
  if (!seen.try_emplace(key, true).second) return bad_file();
  if (file.size >= kBelow2To63 || !is_lower_hex(file.sha256, 64)) return bad_file();
  std::uint64_t sum = 0;
  for (std::uint32_t index : file.chunks) {
    if (index >= chunks.size()) return fail("Некорректный номер блока");
    const std::uint64_t size = chunks[index].size;
    if (sum > UINT64_MAX - size) return fail("Переполнение размера");
    sum += size;
  }
  if (sum != file.size) return fail("Размеры частей не совпадают с файлом");
  return {};
}

// Length of the folders that `path` shares with `previous`, spelled alike: up to and including the
// last '/' before the first byte where they differ.
std::size_t shared_folders(std::string_view previous, std::string_view path) {
  const std::size_t n = std::min(previous.size(), path.size());
  std::size_t i = 0;
  while (i < n && previous[i] == path[i]) ++i;
  const std::size_t slash = path.substr(0, i).rfind('/');
  return slash == std::string_view::npos ? 0 : slash + 1;
}

// check_release_path_case_conflicts over keys made already; `validate` runs the path check of
// each entry (release validation has run it before).
Status check_case_conflicts(std::span<const std::string_view> paths, const PathKeys& keys, bool validate) {
  struct Seen {
    std::string_view prefix;  // as written in the first path that held it
    bool whole;               // the prefix was a whole file path
  };
  TextTable<Seen> table(paths.size() + paths.size() / 2);
  std::deque<std::string> folder_keys;  // of non-ASCII paths: each prefix lower-cased on its own
  std::string_view previous;
  for (std::size_t i = 0; i < paths.size(); ++i) {
    const std::string_view path = paths[i];
    if (validate) TARNELL_TRY(core::validate_relative_path(path));
    // Folders that the previous path spelled the same way passed with it; lists are mostly
    // sorted, so most paths only add their own name.
    std::size_t end = path.find('/', shared_folders(previous, path));
    for (;; end = path.find('/', end + 1)) {
      const bool whole = end == std::string_view::npos;
      const std::string_view prefix = whole ? path : path.substr(0, end);
      std::string_view key;
      if (whole) {
        key = keys.key(i);
      } else if (keys.ascii(i)) {
        key = keys.key(i).substr(0, end);
      } else {
        key = folder_keys.emplace_back(unicode_lower(prefix));
      }
      auto [seen, added] = table.try_emplace(key, Seen{prefix, whole});
      if (!added && (seen->prefix != prefix || seen->whole != whole))
        return fail("Конфликт регистра или файла и каталога");
      if (whole) break;
    }
    previous = path;
  }
  return {};
}

std::vector<std::string_view> paths_of(const std::vector<File>& files) {
  std::vector<std::string_view> paths;
  paths.reserve(files.size());
  for (const auto& f : files) paths.emplace_back(f.path);
  return paths;
}

}  // namespace

std::string release_path_key(std::string_view path) {
  // ASCII letters have no context rules: the ASCII mapping is the Unicode one for such text.
  return is_ascii(path) ? ascii_lower(path) : unicode_lower(path);
}

Status check_release_path_case_conflicts(std::span<const std::string_view> paths) {
  return check_case_conflicts(paths, PathKeys(paths), true);
}

Status validate_release_manifest(const Manifest& manifest) {
  TARNELL_TRY(parse_rfc3339(manifest.created));
  if (manifest.format != kManifestFormat || !is_valid_release_id(manifest.version) || manifest.files.empty() ||
      manifest.files.size() > kMaxReleaseFiles || manifest.chunks.size() > kMaxReleaseChunks)
    return bad_release();
  TARNELL_TRY(validate_release_notes(manifest.notes));

  std::uint64_t known_languages = 0;
  if (manifest.localization) {
    TARNELL_TRY(validate_localization(*manifest.localization));
    for (const auto& [code, bit] : manifest.localization->languages) known_languages |= std::uint64_t{1} << bit;
  }

  for (const auto& chunk : manifest.chunks) TARNELL_TRY(check_chunk(chunk));

  // One lower-cased key per path serves the uniqueness of paths and the case consistency.
  const std::vector<std::string_view> paths = paths_of(manifest.files);
  const PathKeys keys(paths);
  {
    TextTable<bool> seen(paths.size());
    for (std::size_t i = 0; i < paths.size(); ++i)
      TARNELL_TRY(check_file(manifest.files[i], keys.key(i), manifest.chunks, known_languages, seen));
  }
  TARNELL_TRY(check_case_conflicts(paths, keys, false));

  TARNELL_TRY(core::validate_relative_path(manifest.gameExecutable));
  bool has_loader = false;
  for (const auto& file : manifest.files) {
    if (!file.preserve && file.languageMask == 0 && ascii_iequals(file.path, manifest.gameExecutable)) {
      has_loader = true;
      break;
    }
  }
  if (!has_loader) return fail("Нет статического загрузчика игры");

  if (manifest.integrity) {
    TARNELL_TRY(validate_integrity_rules(manifest, *manifest.integrity));
    const auto& folders = manifest.integrity->rules.protectedPackets;
    if (folders && !folders->empty() &&
        (!manifest.protectedClient || manifest.protectedClient->containerFormat != kZepsys05))
      return fail("Защищённые языковые пакеты требуют ZEPSYS05");
  }
  if (manifest.protectedClient) TARNELL_TRY(validate_protected_client(manifest, *manifest.protectedClient));
  return {};
}

}  // namespace tarnell::release
