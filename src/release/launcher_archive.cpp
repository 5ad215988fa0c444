// The launcher archive reader: ustar headers over a gzip stream (zlib), each checked before its
// entry is written.

#include "release/launcher_archive.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <memory>
#include <string>

#include "core/paths.hpp"
#include "release/launcher_channel.hpp"

namespace tarnell::release {

namespace fs = std::filesystem;

namespace {

// Turns a gzip-compressed ustar stream into a folder tree, one 512-byte header at a time. The loop
// in unpack_launcher_archive checks a header, gets the cleaned name from entry_name, lets Layout
// cut off the top folder, and then makes a folder or has write_entry copy the data. The helpers
// share one gzFile and its read position, so a file's data must be consumed to its block boundary
// before the next header is read.
constexpr std::size_t kBlock = 512;

struct GzCloser {
  void operator()(gzFile f) const { gzclose(f); }
};
using GzHandle = std::unique_ptr<std::remove_pointer_t<gzFile>, GzCloser>;

std::unexpected<Error> bad(std::string_view detail) {
  return fail(Error::wrap(std::string(kBadArchiveText), Error(std::string(detail))));
}

// Reads exactly `size` bytes; false at a short read.
bool read_exact(gzFile in, char* out, std::size_t size) {
  while (size > 0) {
    const int chunk = static_cast<int>(std::min<std::size_t>(size, 1 << 20));
    // gzread may give fewer bytes than asked, so the loop goes on; 0 is the end of the stream and
    // -1 an error, and both count as a short read.
    const int got = gzread(in, out, static_cast<unsigned>(chunk));
    if (got <= 0) return false;
    out += got;
    size -= static_cast<std::size_t>(got);
  }
  return true;
}

// Parses a numeric header field: leading spaces, octal digits, then only spaces or NULs. "0000644"
// gives 420. A field without digits gives nothing, and so does a binary-coded number, whose first
// byte is no octal digit.
std::optional<std::uint64_t> octal(const char* field, std::size_t width) {
  std::uint64_t value = 0;
  std::size_t i = 0;
  while (i < width && field[i] == ' ') ++i;
  bool any = false;
  for (; i < width && field[i] >= '0' && field[i] <= '7'; ++i) {
    // Tested before the multiplication, so the largest result is 2^60 * 8 + 7, which still fits 64
    // bits.
    if (value > (std::uint64_t{1} << 60)) return std::nullopt;
    value = value * 8 + static_cast<std::uint64_t>(field[i] - '0');
    any = true;
  }
  for (; i < width; ++i)
    if (field[i] != ' ' && field[i] != '\0') return std::nullopt;
  if (!any) return std::nullopt;
  return value;
}

std::string field_text(const char* field, std::size_t width) { return std::string(field, ::strnlen(field, width)); }

bool checksum_ok(const std::array<char, kBlock>& h) {
  auto stated = octal(h.data() + 148, 8);
  if (!stated) return false;
  std::uint64_t sum = 0;
  // The checksum is defined with its own field taken as eight spaces, so bytes 148 to 155 count as
  // 32 each.
  for (std::size_t i = 0; i < kBlock; ++i) sum += (i >= 148 && i < 156) ? ' ' : static_cast<unsigned char>(h[i]);
  return sum == *stated;
}

// The entry's relative name: prefix and name joined, "./" and a folder's final "/" dropped.
Result<std::string> entry_name(const std::array<char, kBlock>& h) {
  std::string name = field_text(h.data(), 100);
  std::string prefix = field_text(h.data() + 345, 155);
  if (!prefix.empty()) name = prefix + "/" + name;
  while (name.starts_with("./")) name.erase(0, 2);
  while (!name.empty() && name.back() == '/') name.pop_back();
  if (name.empty() || name == ".") return std::string();
  // Looked at after the "./" removal, so ".//etc", which has become "/etc", is caught too.
  if (name.front() == '/') return bad("абсолютное имя " + name);
  if (auto valid = core::validate_relative_path(name); !valid) return bad(name);
  return name;
}

Status make_folder(const fs::path& path) {
  if (::mkdir(path.c_str(), 0755) != 0 && errno != EEXIST) return fail_os(errno, path.string());
  // A folder that already exists is accepted, since make_parents may have made it for an earlier
  // entry. lstat does not follow links, so a symlink or a file at this path fails.
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return bad(path.filename().string());
  return {};
}

Status make_parents(const fs::path& target, const std::string& name) {
  fs::path at = target;
  fs::path relative(name);
  // Stops before the last component, which the caller creates: "a/b/c" makes a and a/b. The name
  // must not be empty, or std::next would step past the end.
  for (auto it = relative.begin(); std::next(it) != relative.end(); ++it) {
    at /= *it;
    TARNELL_TRY(make_folder(at));
  }
  return {};
}

Status write_entry(gzFile in, const fs::path& file, std::uint64_t size, bool executable) {
  // O_EXCL makes a second entry with the same name fail instead of overwriting the first.
  const int out = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, executable ? 0755 : 0644);
  if (out < 0) return fail_os(errno, file.string());
  std::string buffer(1 << 20, '\0');
  std::uint64_t left = size;
  Status result;
  while (left > 0 && result) {
    const std::size_t chunk = static_cast<std::size_t>(std::min<std::uint64_t>(left, buffer.size()));
    if (!read_exact(in, buffer.data(), chunk)) {
      result = bad("обрезан " + file.filename().string());
      break;
    }
    std::size_t done = 0;
    while (done < chunk) {
      const ssize_t n = ::write(out, buffer.data() + done, chunk - done);
      if (n < 0) {
        if (errno == EINTR) continue;
        result = fail_os(errno, file.string());
        // Leaves only the inner loop; the outer one stops because result now holds the error.
        break;
      }
      done += static_cast<std::size_t>(n);
    }
    left -= chunk;
  }
  if (result && ::fsync(out) != 0) result = fail_os(errno, file.string());
  ::close(out);
  if (!result) return result;
  // The data is padded to whole blocks.
  const std::size_t pad = static_cast<std::size_t>((kBlock - size % kBlock) % kBlock);
  // A size of 1000 leaves 1000 % 512 = 488 bytes in the last block, so 24 are skipped; 1024 leaves
  // nothing to skip.
  std::array<char, kBlock> skip{};
  if (pad > 0 && !read_exact(in, skip.data(), pad)) return bad("обрезан " + file.filename().string());
  return {};
}

// The archive's layout, told by its first named entry: the launcher folder's files under one top
// folder "tarnell-launcher-<version>", or (earlier packages) at the archive's root.
struct Layout {
  // Set by the first call of place and not changed after, so one layout holds for the whole
  // archive.
  bool decided = false;
  std::string top;  // empty: the files lie at the root

  // `name` relative to the launcher folder; empty for the top folder itself.
  Result<std::string> place(const std::string& name) {
    const std::string first = name.substr(0, name.find('/'));
    if (!decided) {
      decided = true;
      // "tarnell-launcher-1.2.3/bin/x" sets top and comes out as "bin/x"; "tarnell-launcher-beta"
      // has no version, so names are kept whole.
      if (first.starts_with(kArchiveTopPrefix) && parse_application_version(first.substr(kArchiveTopPrefix.size())))
        top = first;
    }
    if (top.empty()) return name;
    if (name == top) return std::string();
    if (first != top) return bad("второй корневой каталог " + first);
    return name.substr(top.size() + 1);
  }
};

}  // namespace

Status unpack_launcher_archive(int fd, const fs::path& target) {
  // gzclose closes the descriptor it was given, so it gets a duplicate and the caller's stays
  // open. Both share one file offset, so the caller's read position moves.
  const int own = ::dup(fd);
  if (own < 0) return fail_os(errno);
  if (::lseek(own, 0, SEEK_SET) < 0) {
    ::close(own);
    return fail_os(errno);
  }
  GzHandle in(gzdopen(own, "rb"));
  if (!in) {
    ::close(own);
    return fail_os(ENOMEM);
  }
  if (::mkdir(target.c_str(), 0755) != 0) return fail_os(errno, target.string());

  std::size_t entries = 0;
  std::uint64_t total = 0;
  Layout layout;
  std::array<char, kBlock> header{};
  for (;;) {
    if (!read_exact(in.get(), header.data(), kBlock)) return bad("нет конца архива");
    // Only an all-zero block ends the archive with success; a stream that stops before one fails
    // above as cut short.
    if (std::all_of(header.begin(), header.end(), [](char c) { return c == '\0'; })) return {};
    if (std::memcmp(header.data() + 257, "ustar", 5) != 0 || !checksum_ok(header)) return bad("неверный заголовок");
    if (++entries > kMaxArchiveEntries) return bad("слишком много файлов");
    const char type = header[156];
    auto name = TARNELL_TRY(entry_name(header));
    if (!name.empty()) name = TARNELL_TRY(layout.place(name));
    auto size = octal(header.data() + 124, 12);
    auto mode = octal(header.data() + 100, 8);
    if (!size || !mode) return bad("неверный заголовок");
    if (type == '5') {
      if (name.empty()) continue;
      TARNELL_TRY(make_parents(target, name));
      TARNELL_TRY(make_folder(target / name));
      continue;
    }
    if (type != '0' && type != '\0') return bad("не обычный файл " + name);
    // An empty name stands for the archive root or the top folder, which only a folder entry may
    // name.
    if (name.empty()) return bad("файл вместо папки лаунчера");
    total += *size;
    if (*size > kMaxArchiveBytes || total > kMaxArchiveBytes) return bad("слишком большой");
    TARNELL_TRY(make_parents(target, name));
    TARNELL_TRY(write_entry(in.get(), target / name, *size, (*mode & 0111) != 0));
  }
}

}  // namespace tarnell::release
