// Keeps the window process off OpenGL where only a software driver exists. Loading Mesa's driver
// maps and initialises its LLVM library (about 45 MB resident) in every process that opens GL.
#include "platform/linux/shell_software_gl.hpp"

#include <system_error>

#include "platform/process.hpp"

namespace tarnell::platform::linux_shell {

namespace {

bool has_render_node(const std::filesystem::path& dri_folder) {
  std::error_code ec;
  for (std::filesystem::directory_iterator it(dri_folder, ec), end; !ec && it != end; it.increment(ec))
    if (it->path().filename().string().starts_with("renderD")) return true;
  return false;
}

}  // namespace

// The web view draws without compositing (its hardware-acceleration policy is "never"), so the
// window process only copies the web process's shared-memory pictures with cairo and needs no GL.
// Still, three things open a GL display there at start, each loading the driver:
// - GTK probes GLX when it opens the X display; GDK_GL=disable turns GTK's GL support off (the
//   window has no GL area).
// - The web view checks whether it can import the web process's DMA-BUF frames; with
//   WEBKIT_DISABLE_DMABUF_RENDERER=1 it uses shared-memory frames, which it does anyway without
//   compositing.
// - The web view asks EGL which render node the web process should use. Without a render node the
//   answer is none; WEBKIT_WEB_RENDER_DEVICE_FILE names the node instead of asking. It names the
//   first render node's name, which this machine does not have, so the web process finds no device
//   there and opens its software display as it does when told of none.
// The web process still loads the driver for its own display, which it cannot start without.
// Where a render node exists none of this is set: a GPU driver stays as the desktop has it.
std::vector<std::pair<std::string, std::string>> software_gl_variables(const std::filesystem::path& dri_folder) {
  if (has_render_node(dri_folder)) return {};
  return {{"GDK_GL", "disable"},
          {"WEBKIT_DISABLE_DMABUF_RENDERER", "1"},
          {"WEBKIT_WEB_RENDER_DEVICE_FILE", (dri_folder / "renderD128").string()}};
}

void apply_software_gl_variables() {
  for (const auto& [name, value] : software_gl_variables("/dev/dri")) set_own_environment_variable(name, value);
}

}  // namespace tarnell::platform::linux_shell
