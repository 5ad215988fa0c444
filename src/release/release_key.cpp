/*
 * Hands out a view of the PEM text from the generated header.
 */
#include "release/release_key.hpp"

#include "release_public_key.hpp"

namespace tarnell::release {

std::string_view built_in_release_key() { return generated::kReleasePublicKeyPem; }

}  // namespace tarnell::release
