// Writes the sign-in result answer (status line, headers and page, byte for byte as the return
// listener sends it) to standard output, for the page tests that open it in a browser.
//   sign_in_page <language> success|failure [light|dark|auto]

#include <cstdio>
#include <string>
#include <string_view>

#include "account/authorization.hpp"

int main(int argc, char** argv) {
  if (argc < 3 || argc > 4 || (std::string_view(argv[2]) != "success" && std::string_view(argv[2]) != "failure")) {
    std::fputs("usage: sign_in_page <language> success|failure [light|dark|auto]\n", stderr);
    return 2;
  }
  const std::string_view theme = argc == 4 ? std::string_view(argv[3]) : std::string_view("auto");
  const std::string answer =
      tarnell::account::sign_in_result_page(argv[1], theme, std::string_view(argv[2]) == "success");
  return std::fwrite(answer.data(), 1, answer.size(), stdout) == answer.size() && std::fflush(stdout) == 0 ? 0 : 1;
}
