// The content rules of an interface zip, read from memory with libzip: names and declared sizes
// come from the central directory and are judged before any entry is decompressed.

#include <zip.h>

#include <array>
#include <memory>
#include <set>

#include "core/paths.hpp"
#include "release/interface_package.hpp"
#include "support/ascii.hpp"
#include "support/unicode.hpp"

namespace tarnell::release {
namespace {

constexpr std::array<std::string_view, 13> kAllowedExtensions{"js",   "css",  "txt",  "svg",  "png",  "jpg",  "ico",
                                                              "html", "json", "jpeg", "webp", "woff", "woff2"};

std::unexpected<Error> bad_entry() { return fail("Неверный файл интерфейса"); }

Error archive_error(std::string_view reason) {
  return Error::wrap("Архив интерфейса не читается", Error(std::string(reason)));
}
Error archive_error(zip_error_t* error) { return archive_error(zip_error_strerror(error)); }

struct Archive {
  zip_t* zip = nullptr;
  ~Archive() {
    if (zip) zip_discard(zip);
  }
};
struct EntryFile {
  zip_file_t* file = nullptr;
  ~EntryFile() {
    if (file) zip_fclose(file);
  }
};

bool allowed_extension(std::string_view name) {
  const std::size_t dot = name.rfind('.');
  const std::string extension = ascii_lower(dot == std::string_view::npos ? name : name.substr(dot + 1));
  for (std::string_view allowed : kAllowedExtensions)
    if (extension == allowed) return true;
  return false;
}

// A plain file as far as the archive tells: an entry made on a Unix system carries its file
// type in the high half of its external attributes, and only a regular file (or none stated)
// passes; links, folders, devices and pipes do not. Other systems state no file type besides
// the folder bit of the low byte.
bool plain_file_entry(zip_t* zip, zip_uint64_t index) {
  zip_uint8_t system = 0;
  zip_uint32_t attributes = 0;
  if (zip_file_get_external_attributes(zip, index, 0, &system, &attributes) != 0) return false;
  constexpr zip_uint32_t kUnixTypeMask = 0170000;
  constexpr zip_uint32_t kUnixRegular = 0100000;
  if (system == ZIP_OPSYS_UNIX) {
    const zip_uint32_t type = (attributes >> 16) & kUnixTypeMask;
    if (type != 0 && type != kUnixRegular) return false;
  }
  constexpr zip_uint32_t kDosFolder = 0x10;
  return (attributes & kDosFolder) == 0;
}

// Reads at most `declared` + 1 bytes of the entry; the reader checks the CRC-32 at its end.
Result<std::string> read_entry(zip_t* zip, zip_uint64_t index, std::uint64_t declared) {
  EntryFile entry{zip_fopen_index(zip, index, 0)};
  if (!entry.file) return fail(archive_error(zip_get_error(zip)));
  std::string data(static_cast<std::size_t>(declared + 1), '\0');
  std::size_t have = 0;
  while (have < data.size()) {
    const zip_int64_t n = zip_fread(entry.file, data.data() + have, data.size() - have);
    if (n < 0) return fail(archive_error(zip_file_get_error(entry.file)));
    if (n == 0) break;
    have += static_cast<std::size_t>(n);
  }
  data.resize(have);
  return data;
}

}  // namespace

Result<InterfaceFiles> validate_interface_bundle(std::string_view bytes) {
  if (bytes.size() > kMaxInterfacePackageBytes) return fail("Интерфейс слишком большой");

  zip_error_t error;
  zip_error_init(&error);
  zip_source_t* source = zip_source_buffer_create(bytes.data(), bytes.size(), 0, &error);
  if (!source) {
    Error e = archive_error(&error);
    zip_error_fini(&error);
    return fail(std::move(e));
  }
  Archive archive{zip_open_from_source(source, ZIP_RDONLY | ZIP_CHECKCONS, &error)};
  if (!archive.zip) {
    zip_source_free(source);
    Error e = archive_error(&error);
    zip_error_fini(&error);
    return fail(std::move(e));
  }
  zip_error_fini(&error);

  const zip_int64_t count = zip_get_num_entries(archive.zip, 0);
  if (count < 1 || count > static_cast<zip_int64_t>(kMaxInterfaceEntries)) return fail("Неверный состав интерфейса");

  InterfaceFiles files;
  std::set<std::string> lowered_names;
  std::uint64_t total = 0;
  for (zip_uint64_t index = 0; index < static_cast<zip_uint64_t>(count); ++index) {
    zip_stat_t st;
    zip_stat_init(&st);
    // The name as stored: a name that is not UTF-8 is refused by the path rule, never guessed
    // into another encoding.
    if (zip_stat_index(archive.zip, index, ZIP_FL_ENC_RAW, &st) != 0)
      return fail(archive_error(zip_get_error(archive.zip)));
    constexpr zip_uint64_t kNeeded = ZIP_STAT_NAME | ZIP_STAT_SIZE | ZIP_STAT_COMP_METHOD | ZIP_STAT_ENCRYPTION_METHOD;
    if ((st.valid & kNeeded) != kNeeded) return fail(archive_error("entry without name, size or method"));
    if (st.encryption_method != ZIP_EM_NONE) return fail(archive_error("encrypted entry"));
    if (st.comp_method != ZIP_CM_STORE && st.comp_method != ZIP_CM_DEFLATE)
      return fail(archive_error("unsupported compression method"));

    const std::string_view name = st.name;
    TARNELL_TRY(core::validate_relative_path(name));
    const std::uint64_t declared = st.size;
    if (declared > kMaxInterfaceEntryBytes) return bad_entry();
    total += declared;  // at most 512 entries of at most 16 MiB: no overflow
    if (name.find('%') != std::string_view::npos || name.ends_with('/') || total > kMaxInterfaceTotalBytes ||
        !lowered_names.insert(unicode_lower(name)).second || !allowed_extension(name) ||
        !plain_file_entry(archive.zip, index))
      return bad_entry();

    std::string data = TARNELL_TRY(read_entry(archive.zip, index, declared));
    if (data.size() != declared) return fail("Неверный размер файла интерфейса");
    files.emplace(std::string(name), std::move(data));
  }
  if (!files.contains("index.html") || !files.contains("launcher.js")) return fail("Нет точки входа интерфейса");
  return files;
}

}  // namespace tarnell::release
