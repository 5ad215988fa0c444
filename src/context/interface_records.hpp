#pragma once
// The interface host's two records in the session services: the files of the interface package
// that the window is served, and the launcher package download that runs now.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>

namespace tarnell::context {

// The files of one installed package, by relative path as the page's addresses write it (no
// leading "/"). Made whole by the interface host's install and never changed afterwards; an empty
// record (or none in the services) serves the built-in page.
struct ServedInterface {
  std::map<std::string, std::string, std::less<>> files;
  // When this package's "index.html" was first answered (the page began to load), as
  // steady_clock ticks since its epoch; 0 until then. The trial's watchdog counts from here.
  mutable std::atomic<std::chrono::steady_clock::rep> first_load{0};
};

// The launcher package download that runs now (a null record in the services: none runs).
// `version` is set while a download of that version runs.
struct LauncherDownloadProgress {
  std::uint64_t done = 0;
  std::optional<std::string> version;
  std::uint64_t total = 0;
};

}  // namespace tarnell::context
