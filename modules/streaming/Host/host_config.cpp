// Reading and checking the host's configuration line.

#include "host_config.hpp"

#include <unistd.h>

#include <cerrno>
#include <stdexcept>

#include "unicode.hpp"

namespace zep {

std::string readConfigLine(int fd) {
  std::string text;
  text.reserve(kMaxConfigLine);  // never reallocated: no copy of the secrets is left behind
  for (;;) {
    char c;
    ssize_t n = ::read(fd, &c, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0 || c == '\n') break;
    if (text.size() >= kMaxConfigLine) {
      wipe(text);
      throw std::runtime_error("Configuration too large");
    }
    text.push_back(c);
  }
  return text;
}

namespace {

// Moves a string member out of the configuration and wipes what stays behind.
std::string take_secret(nlohmann::json& config, const char* name) {
  std::string& value = config.at(name).get_ref<std::string&>();
  std::string out = value;
  wipe(value.data(), value.size());
  config.erase(name);
  return out;
}

// The production line carries the game's members; the coordinator self-test's line has none of
// them and an optional display name instead.
HostConfig parse(std::string& line, bool selfTest) {
  nlohmann::json config;
  try {
    config = nlohmann::json::parse(line, nullptr, true, false);
  } catch (const nlohmann::json::parse_error& e) {
    wipe(line);
    // The reader quotes the text it read last, which may be a key or token of the line: the
    // message goes to the launcher's log without it.
    std::string message = e.what();
    if (auto at = message.find("; last read: "); at != std::string::npos) message.resize(at);
    throw std::runtime_error(message);
  } catch (...) {
    wipe(line);
    throw;
  }
  wipe(line);
  if (!config.is_object()) {
    // The reader's own type error for a line that is not an object.
    config.at("pairedDeviceKeys");
  }
  HostConfig out;
  try {
    out.deviceKeys = readPairedDeviceKeys(config);
    out.hostId = config.at("hostId").get<std::string>();
    out.token = std::make_unique<SecretString>(take_secret(config, "token"));
    if (selfTest) {
      out.streamToken = std::make_unique<SecretString>(std::string());
      out.name = config.value("name", std::string("Tarnell: E2E Fixture"));
      if (!valid_utf8(out.name)) throw std::runtime_error("Invalid UTF-8");
    } else {
      out.streamToken = std::make_unique<SecretString>(take_secret(config, "streamToken"));
    }
    if (!is_lower_hex(out.hostId, 32)) throw std::runtime_error("Invalid host identifier");
    if (!selfTest) {
      const nlohmann::json& pid = config.at("pid");
      out.pid = static_cast<std::uint32_t>(pid.get<std::int64_t>());
      out.executable = config.at("executable").get<std::string>();
      if (!valid_utf8(out.executable)) throw std::runtime_error("Invalid UTF-8");
      if (auto wine = config.find("wineProgram"); wine != config.end()) {
        out.wineProgram = wine->get<std::string>();
        if (!valid_utf8(out.wineProgram)) throw std::runtime_error("Invalid UTF-8");
      }
    }
    out.service = config.at("service").get<std::string>();
  } catch (...) {
    // Secrets that were not taken yet are wiped in the parsed value before it goes.
    for (const char* name : {"token", "streamToken"}) {
      auto it = config.find(name);
      if (it != config.end() && it->is_string()) {
        std::string& s = it->get_ref<std::string&>();
        wipe(s.data(), s.size());
      }
    }
    auto keys = config.find("pairedDeviceKeys");
    if (keys != config.end() && keys->is_object()) {
      for (auto& [id, value] : keys->items()) {
        if (value.is_string()) wipe(value.get_ref<std::string&>().data(), value.get_ref<std::string&>().size());
      }
    }
    throw;
  }
  return out;
}

}  // namespace

HostConfig parseHostConfig(std::string& line) { return parse(line, false); }
HostConfig parseTestHostConfig(std::string& line) { return parse(line, true); }

}  // namespace zep
