// A standalone HTTP double for tests and benchmarks that need the server in another process.
//   http_double [--tls] [--threads N] [--route METHOD PATH STATUS BODY]... [--generated PATH BYTES]...
//               [--files FOLDER PREFIX]...
// --files serves every file below FOLDER at PREFIX followed by its relative path, read from the
// disk at each request. Prints "port <n>" (and "ca <file>" with --tls) on one line each, then
// serves until its standard input ends.

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <iostream>
#include <string>
#include <vector>

#include "doubles/http_double.hpp"

int main(int argc, char** argv) {
  using tarnell::test::HttpDouble;
  using tarnell::test::Response;
  std::vector<std::string> args(argv + 1, argv + argc);
  bool tls = false;
  unsigned threads = 1;
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "--tls") tls = true;
    if (args[i] == "--threads" && i + 1 < args.size()) threads = static_cast<unsigned>(std::atoi(args[i + 1].c_str()));
  }
  HttpDouble server(HttpDouble::Options{.tls = tls, .threads = threads});
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "--route" && i + 4 < args.size()) {
      server.route(args[i + 1], args[i + 2], Response::text(std::atoi(args[i + 3].c_str()), args[i + 4]));
      i += 4;
    } else if (args[i] == "--generated" && i + 2 < args.size()) {
      Response big;
      big.generated_size = std::strtoull(args[i + 2].c_str(), nullptr, 10);
      server.route("GET", args[i + 1], big);
      i += 2;
    } else if (args[i] == "--files" && i + 2 < args.size()) {
      const std::filesystem::path folder = args[i + 1];
      for (const auto& entry : std::filesystem::recursive_directory_iterator(folder)) {
        if (!entry.is_regular_file()) continue;
        const std::string route = args[i + 2] + "/" + std::filesystem::relative(entry.path(), folder).generic_string();
        server.route("GET", route, [file = entry.path()](const tarnell::test::RecordedRequest&) {
          std::ifstream in(file, std::ios::binary);
          std::string body{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
          return Response::text(200, std::move(body), "application/octet-stream");
        });
      }
      i += 2;
    } else if (args[i] == "--threads") {
      ++i;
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
