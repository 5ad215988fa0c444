#pragma once
// Shared by the path checks: the entries a path names on its way down.

#include <filesystem>
#include <string>
#include <vector>

namespace tarnell::core {

// The path itself and each of its ancestors, deepest first, each ending in a real name: "."
// components and repeated or trailing separators are passed over (looking at "a/b/" would make
// the kernel follow a link named b). The root itself is not listed.
inline std::vector<std::string> path_and_ancestors(const std::filesystem::path& path) {
  const std::string& text = path.native();
  std::vector<std::string> prefixes;
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t end = text.find('/', pos);
    if (end == std::string::npos) end = text.size();
    std::string_view part(text.data() + pos, end - pos);
    if (!part.empty() && part != ".") prefixes.emplace_back(text.substr(0, end));
    pos = end + 1;
  }
  return {prefixes.rbegin(), prefixes.rend()};
}

}  // namespace tarnell::core
