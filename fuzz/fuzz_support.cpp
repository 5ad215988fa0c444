// The scratch folder and file writing of the fuzz targets (fuzz_support.hpp).

#include "fuzz_support.hpp"

#include <unistd.h>

#include <fstream>
#include <system_error>

namespace tarnell::fuzz {

namespace {

// One static instance holds a directory that outlives single fuzz runs; scratch_folder() clears
// its contents and write_file() fills it, aborting through require() on failure.
struct Scratch {
  std::filesystem::path path;
  Scratch() {
    std::string pattern = (std::filesystem::temp_directory_path() / "tarnell-fuzz-XXXXXX").string();
    // mkdtemp overwrites the X's in pattern's own buffer, so path is taken only afterwards.
    require(::mkdtemp(pattern.data()) != nullptr, "cannot make the scratch folder");
    path = pattern;
  }
  ~Scratch() {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
};

}  // namespace

const std::filesystem::path& scratch_folder() {
  static Scratch scratch;
  std::error_code ec;
  // Only the entries go, so the returned reference stays usable across calls.
  for (const auto& entry : std::filesystem::directory_iterator(scratch.path, ec))
    std::filesystem::remove_all(entry.path(), ec);
  return scratch.path;
}

void write_file(const std::filesystem::path& path, std::string_view bytes) {
  std::error_code ec;
  // The error is dropped because a missing parent makes the open below fail, which require()
  // catches.
  std::filesystem::create_directories(path.parent_path(), ec);
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  require(static_cast<bool>(out), "cannot write a scratch file");
}

}  // namespace tarnell::fuzz
