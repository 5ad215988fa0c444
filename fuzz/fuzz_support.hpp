#pragma once
// What the fuzz targets share: the check that aborts with a message libFuzzer shows, the split of
// one input into the several files or messages a reader takes, and a scratch folder per process.

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace tarnell::fuzz {

inline void require(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "fuzz check failed: %s\n", what);
    std::abort();
  }
}

// The parts of an input separated by lines "=====" (the separator line and its line feeds are
// not part of either side); always `count` parts, the missing ones empty, the last one taking
// the rest.
inline constexpr std::string_view kPartSeparator = "\n=====\n";
inline std::vector<std::string_view> split_parts(std::string_view input, std::size_t count) {
  std::vector<std::string_view> parts;
  while (parts.size() + 1 < count) {
    auto at = input.find(kPartSeparator);
    if (at == std::string_view::npos) break;
    parts.push_back(input.substr(0, at));
    input.remove_prefix(at + kPartSeparator.size());
  }
  parts.push_back(input);
  parts.resize(count);
  return parts;
}

// A fresh empty folder for this process (made once, removed at exit), emptied on each call.
const std::filesystem::path& scratch_folder();

void write_file(const std::filesystem::path& path, std::string_view bytes);

}  // namespace tarnell::fuzz
