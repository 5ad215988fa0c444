// Entry of zep-stream-host: the mode from the command line, the configuration line from
// standard input, the game bridge, the stop event and the coordinator loop; exit codes 0 and 1.

#include <csignal>
#include <cstdio>
#include <exception>
#include <iostream>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "client_bridge.hpp"
#include "coordinator_client.hpp"
#include "coordinator_loop.hpp"
#include "host_config.hpp"
#include "media_self_tests.hpp"
#include "platform/stop_event.hpp"
#include "self_tests.hpp"

namespace {

// main() turns the arguments into a list for run(), which starts production when there are none
// and otherwise picks one self-test. production() builds its parts in order: configuration,
// coordinator client, game bridge, stop event, loop. Failures travel as exceptions to main(),
// which prints the message to standard error and returns 1; otherwise the mode's own result is the
// exit code.
constexpr const char* kUsage = "Usage: zep-stream-host < private launcher configuration on stdin";

int production() {
  std::string line = zep::readConfigLine(0);
  zep::HostConfig config = zep::parseHostConfig(line);
  zep::CoordinatorClient client(config.service);
  auto bridge = std::make_shared<zep::ClientBridge>();
  // The loop is not even built until the game is reachable; a failed connection ends the process
  // with code 1.
  if (!bridge->connect(config.pid, config.executable, config.streamToken->get(), config.wineProgram)) {
    throw std::runtime_error("Zep game bridge unavailable");
  }
  zep::platform::StopEvent stop;
  zep::CoordinatorLoop loop(config, client, bridge, stop);
  return loop.run();
}

int run(const std::vector<std::string>& args) {
  if (args.empty()) return production();
  static const char* const kSingle[] = {"--test-capture", "--test-gpu-nv12",  "--test-resize",
                                        "--test-media",   "--test-host-http", "--test-transport"};
  bool known = false;
  for (const char* mode : kSingle) known = known || (args.size() == 1 && args[0] == mode);
  // This mode needs its output path, so "--test-encode" alone gives the usage text; the size check
  // also makes args[1] valid below.
  known = known || (args.size() == 2 && args[0] == "--test-encode");
  if (!known) throw std::runtime_error(kUsage);
  if (args[0] == "--test-capture") return zep::testCapture();
  if (args[0] == "--test-gpu-nv12") return zep::testGpuNv12();
  if (args[0] == "--test-resize") return zep::testResize();
  if (args[0] == "--test-encode") return zep::testEncode(args[1]);
  if (args[0] == "--test-transport") return zep::runTestTransport(std::cout);
  if (args[0] == "--test-media") return zep::runTestMediaMode(std::cin, std::cout);
  // What is left here is --test-host-http; a mode added to kSingle without its own branch would
  // also end up on this line.
  return zep::runTestHostHttp(0, std::cout);
}

}  // namespace

int main(int argc, char** argv) {
  // Writing to a closed pipe or socket then fails with EPIPE instead of ending the process.
  std::signal(SIGPIPE, SIG_IGN);
  try {
    return run(std::vector<std::string>(argv + 1, argv + argc));
  } catch (const std::exception& e) {
    std::fprintf(stderr, "Zep Stream: %s\n", e.what());
  } catch (...) {
    std::fprintf(stderr, "Zep Stream: unexpected failure\n");
  }
  std::fflush(stderr);
  return 1;
}
