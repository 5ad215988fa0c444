#pragma once
// Stop sockets: a program of this user listens on a Unix socket of its own to be told to stop;
// a connection from a process of the same user is the signal. A socket is trusted only while
// the process named by its id holds the listening end, so a reused process id is never signalled.

#include <cstdint>
#include <filesystem>

namespace tarnell::platform {

// True when the process `pid` of this user holds a listening socket bound at `path`. Read from
// the system's socket table without connecting, so it signals nothing.
bool stop_socket_listening(const std::filesystem::path& path, std::uint32_t pid);

// Connects to the stop socket at `path` when `pid` listens on it and the peer that answers is
// that process of this user; true when the connection was made (the program was signalled).
bool signal_stop_socket(const std::filesystem::path& path, std::uint32_t pid);

}  // namespace tarnell::platform
