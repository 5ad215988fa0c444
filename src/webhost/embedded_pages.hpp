#pragma once
// The page set that the build compresses and compiles into the program (see cmake/embed_pages.cpp).

#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace tarnell::webhost {

struct PageSet {
  // Key "/" + path relative to the page folder ("/index.html", "/locales/ru.js"); value: the
  // file's bytes as one Brotli stream.
  std::map<std::string, std::string, std::less<>> files;
  // One "'sha256-…'" source per script file, over its text with CR LF turned into LF; sorted.
  std::vector<std::string> script_digests;
  // Digests of inline scripts, by HTML file (an HTML file without inline script has an empty list).
  std::map<std::string, std::vector<std::string>, std::less<>> inline_script_digests;
};

// Generated at build time.
PageSet embedded_page_set();
std::string_view embedded_policy_text();
// The default window icon as PNG images, one per size, smallest first.
std::vector<std::string_view> embedded_window_icons();

}  // namespace tarnell::webhost
