/*
 * Passes the arguments to launcher_main and returns its exit code.
 */
#include "startup/main.hpp"

int main(int argc, char** argv) { return tarnell::startup::launcher_main(argc, argv); }
