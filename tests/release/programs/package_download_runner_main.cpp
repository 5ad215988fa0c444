// Runs one launcher package download and prints "done" or "error <text>": the package download
// tests kill it in the middle of its body.
//   package_download_runner <folder> <channel address> <name> <file> <size> <sha256>

#include <cstdio>
#include <string>

#include "core/net.hpp"
#include "release/launcher_package_download.hpp"

using namespace tarnell;

int main(int argc, char** argv) {
  if (argc != 7) {
    std::fprintf(stderr, "usage: package_download_runner FOLDER ADDRESS NAME FILE SIZE SHA256\n");
    return 2;
  }
  auto http = core::build_http_client();
  if (!http) {
    std::printf("error %s\n", http.error().full_text().c_str());
    return 1;
  }
  release::LauncherChannelSettings settings;
  settings.folder = argv[1];
  settings.address = argv[2];
  settings.running_version = "2.1.21";
  settings.http = *http;
  auto handle = release::make_launcher_update_channel(std::move(settings));
  if (!handle || !*handle) {
    std::printf("error %s\n", handle ? "no channel" : handle.error().full_text().c_str());
    return 1;
  }
  release::PackageDownload request;
  request.name = argv[3];
  request.file = argv[4];
  request.size = std::stoull(argv[5]);
  request.sha256 = argv[6];
  request.progress = [](std::uint64_t done, std::uint64_t total) {
    std::printf("progress %llu %llu\n", static_cast<unsigned long long>(done), static_cast<unsigned long long>(total));
    std::fflush(stdout);
  };
  Runtime rt(2);
  Status done = rt.block_on(release::download_launcher_package(**handle, std::move(request), {}));
  if (!done) {
    std::printf("error %s\n", done.error().full_text().c_str());
    return 1;
  }
  std::printf("done\n");
  return 0;
}
