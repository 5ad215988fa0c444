/*
 * Answers what the program asks about its host: platform, processor architecture, display name and
 * user id. The display name takes the longest path: a bounded read of a machine-info file, a line
 * scan for one key, then shell-style unquoting of its value. Anything that fails on that path
 * falls back to the system's host name. No state is kept, so each call looks again.
 */
#include "platform/system_info.hpp"

#include <sys/utsname.h>
#include <unistd.h>

#include <climits>
#include <fstream>
#include <iterator>

#include "support/unicode.hpp"

namespace tarnell::platform {

std::string_view platform_name() { return "linux"; }

std::string machine_architecture() {
  struct utsname name {};
  if (::uname(&name) != 0 || name.machine[0] == '\0') return "unknown";
  return name.machine;
}

namespace {

// A machine-info file is a few short lines; more than this is not one.
constexpr std::size_t kMachineInfoCap = 64 * 1024;

// The value after "KEY=" as the shell reads it; `ok` false for an unterminated quote.
std::string shell_value(std::string_view text, bool& ok) {
  // Single quotes are tested first because a backslash is literal inside them; elsewhere it makes
  // the next character plain text. Quotes may open and close mid-value: a"b c"d gives ab cd.
  std::string out;
  ok = true;
  char quote = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (quote == '\'') {
      if (c == '\'')
        quote = 0;
      else
        out += c;
    } else if (c == '\\' && i + 1 < text.size()) {
      out += text[++i];
    } else if (quote == '"') {
      if (c == '"')
        quote = 0;
      else
        out += c;
    } else if (c == '"' || c == '\'') {
      quote = c;
    } else if (c == ' ' || c == '\t') {
      break;  // an unquoted blank ends the value
    } else {
      out += c;
    }
  }
  if (quote != 0) ok = false;
  return out;
}

}  // namespace

// The last well-formed assignment wins, even an empty one; one with an unterminated quote leaves
// the earlier value standing.
std::string pretty_host_name(std::string_view text) {
  constexpr std::string_view key = "PRETTY_HOSTNAME=";
  std::string found;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (!line.starts_with(key)) continue;
    bool ok = false;
    std::string value = shell_value(line.substr(key.size()), ok);
    if (ok) found = std::move(value);
  }
  return found;
}

std::string machine_name(const std::filesystem::path& machine_info) {
  std::ifstream file(machine_info, std::ios::binary);
  if (file) {
    std::string text;
    // One byte beyond the cap tells a file of exactly 65536 bytes, which is accepted, from a
    // larger one.
    text.resize(kMachineInfoCap + 1);
    file.read(text.data(), static_cast<std::streamsize>(text.size()));
    text.resize(static_cast<std::size_t>(file.gcount()));
    if (text.size() <= kMachineInfoCap) {
      std::string pretty = pretty_host_name(text);
      if (!pretty.empty() && is_valid_utf8(pretty)) return pretty;
    }
  }
  // The zeroed array and the length one short of it guarantee a terminator.
  char host[HOST_NAME_MAX + 1] = {};
  if (::gethostname(host, sizeof host - 1) != 0) return {};
  return host;
}

std::uint32_t current_user_id() { return static_cast<std::uint32_t>(::geteuid()); }

}  // namespace tarnell::platform
