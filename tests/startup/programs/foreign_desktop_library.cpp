// A toolkit half whose table was declared otherwise than the program's (another stamp, every
// entry empty): the program must refuse it before it calls anything of it.

#include "platform/shell_library.hpp"

extern "C" [[gnu::visibility("default")]] const tarnell::platform::DesktopCalls* tarnell_desktop_calls() {
  static const tarnell::platform::DesktopCalls table{.stamp = "another table"};
  return &table;
}
