// A stand-in for the game client in the launch tests. It writes what it was given to the file
// named by FAKE_GAME_OUT (one "arg", "env", "cwd", "stdin" (what fd 0 is) or "fd" line each), asks the launch listener
// for a ticket when ZEP_LAUNCH_PORT and ZEP_LAUNCH_TOKEN are set ("reply" line: the length field
// and the byte count received), waits until the file FAKE_GAME_WAIT_FILE exists when that is set,
// and exits with FAKE_GAME_EXIT.

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

extern char** environ;

namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

bool decode32(const char* text, unsigned char out[32]) {
  if (text == nullptr || std::strlen(text) != 64) return false;
  for (int i = 0; i < 32; ++i) {
    int hi = hex_value(text[2 * i]), lo = hex_value(text[2 * i + 1]);
    if (hi < 0 || lo < 0) return false;
    out[i] = static_cast<unsigned char>(hi * 16 + lo);
  }
  return true;
}

void ask_for_ticket(std::FILE* out, const char* port_text, const char* token_text) {
  unsigned char request[68] = {'Z', 'P', 'Q', '1'};
  if (!decode32(token_text, request + 4)) {
    std::fprintf(out, "reply bad-token\n");
    return;
  }
  const char* key = std::getenv("FAKE_GAME_KEY");
  if (!decode32(key, request + 36)) std::memset(request + 36, 0x11, 32);
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(std::atoi(port_text)));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::write(fd, request, sizeof request) != static_cast<ssize_t>(sizeof request)) {
    std::fprintf(out, "reply connect-failed\n");
    return;
  }
  unsigned char reply[512];
  std::size_t got = 0;
  for (ssize_t n; got < sizeof reply && (n = ::read(fd, reply + got, sizeof reply - got)) > 0;) got += n;
  ::close(fd);
  unsigned length = got >= 2 ? reply[0] | (reply[1] << 8) : 0;
  std::fprintf(out, "reply %u %zu\n", length, got);
}

}  // namespace

int main(int argc, char** argv) {
  const char* out_path = std::getenv("FAKE_GAME_OUT");
  std::FILE* out = out_path ? std::fopen(out_path, "we") : nullptr;
  if (out != nullptr) {
    for (int i = 1; i < argc; ++i) std::fprintf(out, "arg %s\n", argv[i]);
    for (char** e = environ; *e != nullptr; ++e) std::fprintf(out, "env %s\n", *e);
    char cwd[4096];
    if (::getcwd(cwd, sizeof cwd) != nullptr) std::fprintf(out, "cwd %s\n", cwd);
    char input[4096];
    const ssize_t input_length = ::readlink("/proc/self/fd/0", input, sizeof input - 1);
    if (input_length > 0) std::fprintf(out, "stdin %.*s\n", static_cast<int>(input_length), input);
    if (DIR* dir = ::opendir("/proc/self/fd")) {
      int own = ::dirfd(dir), out_fd = ::fileno(out);
      while (dirent* entry = ::readdir(dir)) {
        if (entry->d_name[0] == '.') continue;
        int fd = std::atoi(entry->d_name);
        if (fd != own && fd != out_fd) std::fprintf(out, "fd %d\n", fd);
      }
      ::closedir(dir);
    }
    const char* port = std::getenv("ZEP_LAUNCH_PORT");
    const char* token = std::getenv("ZEP_LAUNCH_TOKEN");
    if (port != nullptr && token != nullptr) ask_for_ticket(out, port, token);
    std::fclose(out);
  }
  if (const char* wait_file = std::getenv("FAKE_GAME_WAIT_FILE"))
    while (::access(wait_file, F_OK) != 0) ::usleep(20'000);
  const char* code = std::getenv("FAKE_GAME_EXIT");
  return code ? std::atoi(code) : 0;
}
