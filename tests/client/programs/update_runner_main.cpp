// A client update in a process of its own, for the tests that kill it in the middle of the
// download: the release check, the inspection and the update job, as the command line runs
// them.
//
//   update_runner <client folder> <data folder> <release key file> <rate> <source>...
//
// <rate> is the download limit in bytes per second (0: none). Each progress record whose disk
// byte count differs from the one before is printed as "written <diskBytes>"; the program ends
// with "done" and exit code 0, or "error <message>" and exit code 1.

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <mutex>
#include <string>
#include <vector>

#include "client/release_descriptions.hpp"
#include "client/updater_job.hpp"

using namespace tarnell;

int main(int argc, char** argv) {
  if (argc < 6) {
    std::fprintf(stderr, "update_runner <client folder> <data folder> <release key file> <rate> <source>...\n");
    return 2;
  }
  const std::filesystem::path client_folder = argv[1];
  const std::filesystem::path data_folder = argv[2];
  std::ifstream key_file(argv[3], std::ios::binary);
  const std::string key{std::istreambuf_iterator<char>(key_file), std::istreambuf_iterator<char>()};
  const std::uint64_t rate = std::strtoull(argv[4], nullptr, 10);
  std::vector<std::string> sources(argv + 5, argv + argc);

  Runtime runtime;  // before the client: the client's timers live on the runtime's loop
  auto api = core::build_http_client();
  if (!api) {
    std::printf("error %s\n", api.error().message.c_str());
    return 1;
  }
  std::mutex print;
  std::uint64_t last = 0;
  client::ProgressSink progress = [&](const client::TransferProgress& record) {
    std::lock_guard lock(print);
    if (record.diskBytes == last) return;
    last = record.diskBytes;
    std::printf("written %llu\n", static_cast<unsigned long long>(record.diskBytes));
    std::fflush(stdout);
  };

  auto run = [&]() -> Task<Status> {
    client::ReleaseLoadRequest request;
    request.client_folder = client_folder;
    request.channel = release::ReleaseChannel{*api, sources, key, data_folder / "client-release-trust",
                                              data_folder / "manifest-cache"};
    request.language = "ru";
    auto plan = co_await client::load_release_descriptions(std::move(request));
    if (!plan) co_return std::unexpected(std::move(plan).error());
    client::UpdateChannel channel;
    channel.http = *api;
    channel.sources = sources;
    channel.rate = rate;
    co_return co_await client::run_client_update(std::move(*plan), progress, std::move(channel), CancellationToken{});
  };
  Status result = runtime.block_on(run());
  if (!result) {
    std::printf("error %s\n", result.error().message.c_str());
    return 1;
  }
  std::printf("done\n");
  return 0;
}
