// The two built-in page files that interface packages are served with, embedded at configure time.

#include "webhost/interface_assets.hpp"

namespace tarnell::webhost {
namespace assets {
extern const std::string_view kNativeBridgeJs;
extern const std::string_view kNativeShellCss;
}  // namespace assets

std::string_view builtin_native_bridge_js() { return assets::kNativeBridgeJs; }
std::string_view builtin_native_shell_css() { return assets::kNativeShellCss; }

}  // namespace tarnell::webhost
