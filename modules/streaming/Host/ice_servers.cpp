// The ICE response of the coordinator turned into the transport's STUN and TURN addresses.

#include "ice_servers.hpp"

#include <stdexcept>

namespace zep {

namespace {

// Checks the coordinator's answer and rewrites its URLs. parseIceServers() walks the entries and
// passes each URL, with the entry's user name and password, to addUrl(), which keeps the first
// STUN address, counts further ones and appends TURN addresses in their given order. Credentials
// go through percentEncode() so that their characters cannot be taken for URL separators. An
// exception at any entry discards what was collected, so the caller gets the whole list or none.
std::string percentEncode(const std::string& text) {
  static const char* kHex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
        c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else {
      // Two upper-case hex digits, high half first: '@' is 0x40 and becomes %40.
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

std::string optionalString(const nlohmann::json& entry, const char* name) {
  auto it = entry.find(name);
  // A missing member and null both count as empty text; another type, such as a number, throws.
  if (it == entry.end() || it->is_null()) return {};
  if (!it->is_string()) throw std::invalid_argument(std::string("Zep ICE server ") + name + " is not text");
  return it->get<std::string>();
}

// "scheme:host[:port][?query]" split at the first colon; the rest must name a host made of
// characters an address can hold.
void addUrl(IceServers& out, const std::string& url, const std::string& user, const std::string& password) {
  auto colon = url.find(':');
  std::string scheme = colon == std::string::npos ? "" : url.substr(0, colon);
  std::string rest = colon == std::string::npos ? "" : url.substr(colon + 1);
  if (rest.starts_with("//")) rest.erase(0, 2);
  bool usable = !rest.empty() && rest[0] != ':' && rest[0] != '?';
  for (unsigned char c : rest) {
    // Refusing '@' keeps credentials out of the incoming URL, so the '@' added below is the only
    // one.
    usable = usable && c > 0x20 && c < 0x7f && c != '@' && c != '/' && c != '\\';
  }
  if (!usable || (scheme != "stun" && scheme != "turn" && scheme != "turns")) {
    throw std::invalid_argument("Zep ICE server URL refused: " + url);
  }
  if (scheme == "stun") {
    if (out.stun.empty()) {
      out.stun = "stun://" + rest;
    } else {
      ++out.ignoredStun;
    }
    return;
  }
  // User a:b with password p@ gives a%3Ab:p%40@, so the separators stay unambiguous; with both
  // empty there is no '@' at all.
  std::string credentials =
      user.empty() && password.empty() ? "" : percentEncode(user) + ":" + percentEncode(password) + "@";
  out.turn.push_back(scheme + "://" + credentials + rest);
}

}  // namespace

IceServers parseIceServers(const nlohmann::json& response) {
  IceServers out;
  // The coordinator client reads an empty body as an empty object: no servers, as null does.
  if (response.is_null() || (response.is_object() && response.empty())) return out;
  if (!response.is_array()) throw std::invalid_argument("Zep ICE response is not a list");
  for (const nlohmann::json& entry : response) {
    if (!entry.is_object()) throw std::invalid_argument("Zep ICE server entry is not an object");
    const nlohmann::json& urls = entry.at("urls");
    std::string user = optionalString(entry, "username");
    std::string password = optionalString(entry, "credential");
    if (urls.is_string()) {
      addUrl(out, urls.get<std::string>(), user, password);
    } else if (urls.is_array()) {
      for (const nlohmann::json& url : urls) {
        if (!url.is_string()) throw std::invalid_argument("Zep ICE server URL is not text");
        addUrl(out, url.get<std::string>(), user, password);
      }
    } else {
      throw std::invalid_argument("Zep ICE server urls are not text");
    }
  }
  return out;
}

}  // namespace zep
