// Writes the sign-in result answer (status line, headers and page, byte for byte as the return
// listener sends it) to standard output, for the page tests that open it in a browser.
//   sign_in_page <language> success|failure

#include <cstdio>
#include <string>
#include <string_view>

#include "account/authorization.hpp"

int main(int argc, char** argv) {
  if (argc != 3 || (std::string_view(argv[2]) != "success" && std::string_view(argv[2]) != "failure")) {
    std::fputs("usage: sign_in_page <language> success|failure\n", stderr);
    return 2;
  }
  const std::string answer = tarnell::account::sign_in_result_page(argv[1], std::string_view(argv[2]) == "success");
  return std::fwrite(answer.data(), 1, answer.size(), stdout) == answer.size() && std::fflush(stdout) == 0 ? 0 : 1;
}
