// The version constants, from the header that the configuration writes with the build's version.

#include "core/version.hpp"

#include "launcher_version_text.hpp"

namespace tarnell::core {

const std::string_view kLauncherVersion = generated::kLauncherVersionText;
const std::array<unsigned, 3> kLauncherVersionParts = generated::kLauncherVersionNumbers;
const std::string_view kUserAgent = generated::kUserAgentText;

}  // namespace tarnell::core
