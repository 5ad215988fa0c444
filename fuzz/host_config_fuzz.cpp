// Fuzz target of the stream host's configuration line: the line as the host reads it from its
// standard input (a pipe), then both parsers; a refusal is an exception with a message, never a
// crash, a leak or a hang.

#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <exception>
#include <string>
#include <thread>

#include "fuzz_support.hpp"
#include "host_config.hpp"

using namespace tarnell;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  int pipe_ends[2];
  fuzz::require(::pipe(pipe_ends) == 0, "pipe failed");
  std::thread writer([&] {
    std::size_t sent = 0;
    while (sent < size) {
      const ssize_t n = ::write(pipe_ends[1], data + sent, size - sent);
      if (n <= 0) break;
      sent += static_cast<std::size_t>(n);
    }
    ::close(pipe_ends[1]);
  });
  std::string line;
  try {
    line = zep::readConfigLine(pipe_ends[0]);
  } catch (const std::exception&) {
  }
  ::close(pipe_ends[0]);
  writer.join();
  fuzz::require(line.size() <= zep::kMaxConfigLine, "a configuration line beyond its cap");
  for (auto parse : {&zep::parseHostConfig, &zep::parseTestHostConfig}) {
    std::string copy = line;
    try {
      (void)parse(copy);
    } catch (const std::exception&) {
    }
  }
  return 0;
}
