#pragma once
#include <string_view>

namespace tarnell::release {

// The release public key built into this program (PEM "PUBLIC KEY", chosen when the build is
// configured). Empty when the build carries none: every signed document then fails to open.
// It is a verification key, not a secret, and deliberately not a setting: a configuration file
// must not be able to replace the trust anchor of the release distribution.
std::string_view built_in_release_key();

}  // namespace tarnell::release
