// The stream tokens of the running games: kept per process id in the runtime, written to the
// protected store for the stream commands of a later run, and dropped when the game ends.
// A process id can be reused once its game has been reaped, so an entry is only ever removed by
// the game that holds its token, and a stored entry from an earlier run is taken over only when
// its process started before the store was last written.

#include <sys/stat.h>
#include <unistd.h>

#include <charconv>
#include <fstream>
#include <sstream>

#include "session/live_launch.hpp"
#include "streaming/stream_files.hpp"

namespace tarnell::session {
namespace {

// Seconds since the epoch at which `pid` started, from /proc; none when it does not run.
std::optional<std::int64_t> process_start_time(std::uint32_t pid) {
  std::ifstream stat_file("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat_file)), std::istreambuf_iterator<char>());
  // The command name in parentheses may hold spaces and parentheses: fields count from the last ')'.
  const auto close = text.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream fields(text.substr(close + 1));
  std::string field;
  // After the name: state is field 3, starttime field 22.
  std::uint64_t ticks = 0;
  for (int index = 3; index <= 22; ++index) {
    if (!(fields >> field)) return std::nullopt;
    if (index == 22 && std::from_chars(field.data(), field.data() + field.size(), ticks).ec != std::errc())
      return std::nullopt;
  }
  std::ifstream system_stat("/proc/stat");
  std::int64_t boot = -1;
  for (std::string line; std::getline(system_stat, line);)
    if (line.starts_with("btime ") &&
        std::from_chars(line.data() + 6, line.data() + line.size(), boot).ec != std::errc())
      return std::nullopt;
  const long hz = ::sysconf(_SC_CLK_TCK);
  if (boot < 0 || hz <= 0) return std::nullopt;
  return boot + static_cast<std::int64_t>(ticks / static_cast<std::uint64_t>(hz));
}

// The stored entries still held by the game processes that wrote them.
void merge_stored_tokens(const Host& host, std::map<std::uint32_t, std::string>& map) {
  streaming::StreamTokenStore stored = streaming::read_stream_tokens(host.data_folder);
  if (stored.empty()) return;
  struct ::stat info {};
  const auto file = host.data_folder / streaming::kStreamTokensFile;
  if (::stat(file.c_str(), &info) != 0) return;
  for (const auto& [pid, token] : stored.entries()) {
    if (map.contains(pid)) continue;
    const std::optional<std::int64_t> started = process_start_time(pid);
    // A process that started after the last write cannot be the game the entry was written for.
    if (!started || *started > static_cast<std::int64_t>(info.st_mtim.tv_sec)) continue;
    map.emplace(pid, token);
  }
}

void write_map(const Host& host, const std::map<std::uint32_t, std::string>& map) {
  streaming::StreamTokenStore store;
  for (const auto& [pid, token] : map) store.put(pid, token);
  (void)streaming::write_stream_tokens(host.data_folder, store);
}

}  // namespace

void store_stream_token(const Host& host, std::uint32_t pid, const std::string& token) {
  host.services->stream_tokens.with([&](std::map<std::uint32_t, std::string>& map) {
    if (!host.services->stream_token_merged.exchange(true)) merge_stored_tokens(host, map);
    map[pid] = token;
    write_map(host, map);
  });
}

void drop_stream_token(const Host& host, std::uint32_t pid, const std::string& token) {
  host.services->stream_tokens.with([&](std::map<std::uint32_t, std::string>& map) {
    auto it = map.find(pid);
    if (it == map.end() || it->second != token) return;
    map.erase(it);
    write_map(host, map);
  });
}

}  // namespace tarnell::session
