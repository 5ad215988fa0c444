#pragma once
#include <string>

namespace tarnell::test {

// Starts one virtual X server for the test program on a free display (once per process), points
// DISPLAY at it and sets up the environment the web view needs without a desktop session.
// Returns an empty text when a display is ready, else why not. The server ends with the program.
std::string ensure_display();

}  // namespace tarnell::test
