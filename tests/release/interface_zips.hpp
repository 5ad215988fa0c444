#pragma once
// Interface zip archives for tests, written with libzip into memory: plain entries, links,
// folders, encrypted entries, and afterwards declared sizes patched in both headers.

#include <zip.h>

#include <cstdint>
#include <cstring>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace tarnell::test {

struct ZipEntry {
  std::string name;
  std::string data;
  bool deflate = true;
  std::optional<std::uint32_t> unix_mode;  // full st_mode, e.g. 0120777 for a link
  bool folder = false;                     // a folder entry (zip_dir_add)
  const char* password = nullptr;          // encrypted with AES-256
};

inline std::string make_zip(const std::vector<ZipEntry>& entries) {
  zip_error_t error;
  zip_error_init(&error);
  zip_source_t* out = zip_source_buffer_create(nullptr, 0, 0, &error);
  if (!out) throw std::runtime_error("zip source");
  zip_source_keep(out);
  zip_t* zip = zip_open_from_source(out, ZIP_TRUNCATE, &error);
  if (!zip) throw std::runtime_error(zip_error_strerror(&error));
  for (const ZipEntry& e : entries) {
    zip_int64_t index = -1;
    if (e.folder) {
      index = zip_dir_add(zip, e.name.c_str(), ZIP_FL_ENC_GUESS);
    } else {
      zip_source_t* data = zip_source_buffer(zip, e.data.data(), e.data.size(), 0);
      index = zip_file_add(zip, e.name.c_str(), data, ZIP_FL_ENC_GUESS);
      if (index < 0) zip_source_free(data);
    }
    if (index < 0) throw std::runtime_error(std::string("zip add: ") + zip_strerror(zip));
    const auto i = static_cast<zip_uint64_t>(index);
    if (!e.folder) zip_set_file_compression(zip, i, e.deflate ? ZIP_CM_DEFLATE : ZIP_CM_STORE, 0);
    if (e.unix_mode) zip_file_set_external_attributes(zip, i, 0, ZIP_OPSYS_UNIX, *e.unix_mode << 16);
    if (e.password && zip_file_set_encryption(zip, i, ZIP_EM_AES_256, e.password) != 0)
      throw std::runtime_error(std::string("zip encryption: ") + zip_strerror(zip));
  }
  if (zip_close(zip) != 0) throw std::runtime_error(std::string("zip close: ") + zip_strerror(zip));
  std::string bytes;
  zip_stat_t st;
  if (zip_source_open(out) != 0 || zip_source_stat(out, &st) != 0) throw std::runtime_error("zip read");
  bytes.resize(static_cast<std::size_t>(st.size));
  if (zip_source_read(out, bytes.data(), bytes.size()) != static_cast<zip_int64_t>(bytes.size()))
    throw std::runtime_error("zip read");
  zip_source_close(out);
  zip_source_free(out);
  return bytes;
}

// The smallest package that passes: the page and its script.
inline std::vector<ZipEntry> minimal_interface() {
  return {{"index.html", "<!doctype html><title>page</title>"}, {"launcher.js", "console.log(1);"}};
}

// Sets the uncompressed size that the local header and the central directory declare for the
// entry `name` (no data descriptors: libzip writes sizes into the headers).
inline void patch_declared_size(std::string& zip, const std::string& name, std::uint32_t size) {
  auto u16 = [&](std::size_t at) { return std::uint16_t(std::uint8_t(zip[at]) | std::uint8_t(zip[at + 1]) << 8); };
  auto put32 = [&](std::size_t at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) zip[at + i] = char((v >> (8 * i)) & 0xff);
  };
  int patched = 0;
  for (std::size_t at = 0; at + 46 <= zip.size(); ++at) {
    if (zip.compare(at, 4, "PK\3\4") == 0 && zip.compare(at + 30, name.size(), name) == 0 &&
        u16(at + 26) == name.size()) {
      put32(at + 22, size);
      ++patched;
    } else if (zip.compare(at, 4, "PK\1\2") == 0 && u16(at + 28) == name.size() &&
               zip.compare(at + 46, name.size(), name) == 0) {
      put32(at + 24, size);
      ++patched;
    }
  }
  if (patched != 2) throw std::runtime_error("entry not found in both headers: " + name);
}

}  // namespace tarnell::test
