#pragma once
// Tests that must not run as root (a game is never started by root): as root, the current test
// runs again as the user nobody in a process of its own, and the root run checks its outcome.

#include <filesystem>
#include <vector>

namespace tarnell::test {

// True in the run that is to do the test's work (not root). As root: copies the test program and
// `programs` where nobody can reach them (a checkout may lie in a private folder), runs this one
// test there as nobody with a home folder of its own and TARNELL_TEST_COPIES naming the copies'
// folder (which also holds the repository's test keys, under keys/), expects it to pass, and returns false.
bool run_unprivileged(const std::vector<std::filesystem::path>& programs = {});

// `program` as the unprivileged run finds it: its copy when there is one, else the path itself.
std::filesystem::path reachable_program(const std::filesystem::path& program);

}  // namespace tarnell::test
