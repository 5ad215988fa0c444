// Fuzz target of the sign-in return request: any bytes as the request head the browser sends to
// the return listener; a code is given only for the one exact request line and Host header.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "account/authorization.hpp"
#include "fuzz_support.hpp"

using namespace tarnell;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view head(reinterpret_cast<const char*>(data), size);
  auto code = account::read_return_request(head, "0123456789abcdef0123456789abcdef", 49152);
  if (code) {
    fuzz::require(code->size() == 64 && code->find_first_not_of("0123456789abcdef") == std::string::npos,
                  "a return code that is not 64 hex");
    fuzz::require(head.starts_with("GET /launcher/return/0123456789abcdef0123456789abcdef/"),
                  "a code from another request line");
  }
  (void)account::host_header_value(head);
  return 0;
}
