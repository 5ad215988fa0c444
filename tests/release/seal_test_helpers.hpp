#pragma once
// Runtime bundles for the sealing tests: a small prepared folder and the tool's arguments.

#include <filesystem>
#include <string>
#include <vector>

#include "release/release_test_helpers.hpp"

namespace tarnell::test {

// The loader the fixture's launcher.json names.
inline const std::string kFixtureWine = "runtime/bin/wine";

// Writes a small Wine runtime bundle into `folder` (created): launcher.json naming the loader,
// the loader, a library, a nested data file and a file at the root.
void write_runtime_bundle(const std::filesystem::path& folder);

// "--bundle <bundle> --key <key> --version <version> --platform <platform>".
std::vector<std::string> seal_arguments(const std::filesystem::path& bundle, const std::filesystem::path& key,
                                        const std::string& version = "1.0.0",
                                        const std::string& platform = "linux-x64");

}  // namespace tarnell::test
