// A standalone HTTP double for tests and benchmarks that need the server in another process.
//   http_double [--tls] [--route METHOD PATH STATUS BODY]... [--generated PATH BYTES]...
// Prints "port <n>" (and "ca <file>" with --tls) on one line each, then serves until its
// standard input ends.

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>
#include <vector>

#include "doubles/http_double.hpp"

int main(int argc, char** argv) {
  using tarnell::test::HttpDouble;
  using tarnell::test::Response;
  std::vector<std::string> args(argv + 1, argv + argc);
  bool tls = false;
  for (const auto& a : args)
    if (a == "--tls") tls = true;
  HttpDouble server(HttpDouble::Options{.tls = tls});
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "--route" && i + 4 < args.size()) {
      server.route(args[i + 1], args[i + 2], Response::text(std::atoi(args[i + 3].c_str()), args[i + 4]));
      i += 4;
    } else if (args[i] == "--generated" && i + 2 < args.size()) {
      Response big;
      big.generated_size = std::strtoull(args[i + 2].c_str(), nullptr, 10);
      server.route("GET", args[i + 1], big);
      i += 2;
    } else if (args[i] != "--tls") {
      std::fprintf(stderr, "http_double: unknown argument %s\n", args[i].c_str());
      return 2;
    }
  }
  std::printf("port %u\n", server.port());
  if (tls) std::printf("ca %s\n", tarnell::test::TestCa::get().ca_file().c_str());
  std::fflush(stdout);
  std::string line;
  while (std::getline(std::cin, line)) {
  }
  return 0;
}
