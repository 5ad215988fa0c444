// A stand-in for the stream host's control plane: reads the configuration line from standard
// input, then listens on its stop socket and ends when a process connects to it. Chosen by
// FAKE_STREAM_HOST_MODE: "serve" (the default), "crash" (ends with code 1 after reading, its
// last error line FAKE_STREAM_HOST_ERROR when that is set),
// "flood" (first writes 4 MiB of bytes that are not text to standard error), "ignore" (takes
// stop connections and goes on). FAKE_STREAM_HOST_RECORD names a file prefix: "<prefix>.config"
// receives the line, "<prefix>.ready" is written once the socket listens.

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

namespace {

std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

void record(const std::string& suffix, const std::string& text) {
  const std::string prefix = env("FAKE_STREAM_HOST_RECORD");
  if (prefix.empty()) return;
  const std::string path = prefix + suffix;
  {
    std::ofstream out(path + ".tmp", std::ios::binary);
    out << text;
  }
  std::rename((path + ".tmp").c_str(), path.c_str());
}

}  // namespace

int main() {
  std::string line;
  char c;
  while (::read(0, &c, 1) == 1 && c != '\n') line.push_back(c);
  const std::string mode = env("FAKE_STREAM_HOST_MODE");
  record(".config", line);
  if (mode == "crash") {
    std::fputs("fake host: crashed\n", stderr);
    if (const std::string last = env("FAKE_STREAM_HOST_ERROR"); !last.empty())
      std::fputs((last + "\n").c_str(), stderr);
    return 1;
  }
  if (mode == "flood") {
    // Lines of bytes that are never UTF-8, far more than a pipe holds: this ends only while the
    // launcher keeps reading.
    std::string chunk(4095, '\xff');
    chunk.push_back('\n');
    for (int i = 0; i < 1024; ++i)
      if (::write(2, chunk.data(), chunk.size()) < 0) return 3;
    record(".flooded", "1");
  }
  const std::string path = env("XDG_RUNTIME_DIR") + "/Zep.Stream.Stop." + std::to_string(::getpid());
  const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (path.size() >= sizeof address.sun_path) return 4;
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  ::unlink(path.c_str());
  if (::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(listener, 4) != 0)
    return 5;
  record(".ready", std::to_string(::getpid()));
  for (;;) {
    const int peer = ::accept(listener, nullptr, nullptr);
    if (peer < 0) continue;
    ::close(peer);
    if (mode != "ignore") break;
  }
  ::close(listener);
  ::unlink(path.c_str());
  return 0;
}
