/*
 * Lays out a small runtime bundle on disk and builds the matching command line as flag and value
 * pairs in one flat vector.
 */
#include "release/seal_test_helpers.hpp"

#include <fstream>

namespace tarnell::test {
namespace {

void write_file(const std::filesystem::path& path, const std::string& bytes) {
  std::filesystem::create_directories(path.parent_path());
  // Binary mode keeps newlines as given on every platform, and truncation lets a repeated call
  // replace the earlier content.
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
}

}  // namespace

void write_runtime_bundle(const std::filesystem::path& folder) {
  write_file(folder / "launcher.json",
             R"({"gameExecutable":"Game/game.exe","wineExecutable":")" + kFixtureWine + R"(","extra":[1,2]})");
  write_file(folder / kFixtureWine, "#!/bin/sh\nexec wine64 \"$@\"\n");
  write_file(folder / "runtime/lib/libwine.so", std::string(3000, 'w'));
  write_file(folder / "runtime/share/wine/fonts/a.ttf", "font");
  // An empty file sits beside the 3000-byte library, so both sizes occur in one bundle.
  write_file(folder / "README.txt", "");
}

std::vector<std::string> seal_arguments(const std::filesystem::path& bundle, const std::filesystem::path& key,
                                        const std::string& version, const std::string& platform) {
  return {"--bundle", bundle.string(), "--key", key.string(), "--version", version, "--platform", platform};
}

}  // namespace tarnell::test
