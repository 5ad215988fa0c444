#pragma once
// The launcher's own bridge script and shell stylesheet, uncompressed, byte for byte the built-in
// page's files of the same names; every served interface package gets these two.

#include <string_view>

namespace tarnell::webhost {

std::string_view builtin_native_bridge_js();
std::string_view builtin_native_shell_css();

}  // namespace tarnell::webhost
