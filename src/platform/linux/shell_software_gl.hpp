// What keeps the window process off OpenGL on a machine without a GPU, where the only driver is
// Mesa's software one: the variables GTK and the web view read, and setting them before GTK starts.
#pragma once

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

namespace tarnell::platform::linux_shell {

// The variables (name, value) for a machine whose DRM folder (`/dev/dri`) is `dri_folder`; empty
// when it holds a render node ("renderD<n>"), that is when a GPU driver may be in use.
std::vector<std::pair<std::string, std::string>> software_gl_variables(const std::filesystem::path& dri_folder);

// Sets the variables for this machine, each unless the user set it; before GTK initialises.
void apply_software_gl_variables();

}  // namespace tarnell::platform::linux_shell
