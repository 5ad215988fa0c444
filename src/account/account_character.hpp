#pragma once
// The last played character of a game account, as the running state keeps it.

#include <cstdint>
#include <map>
#include <optional>
#include <string>

namespace tarnell::account {

struct LastCharacter {
  std::string login;
  std::string name;
  std::uint16_t level = 0;
  std::map<std::string, std::string> classNames;  // language code -> class name
  std::optional<std::string> portrait;            // a data: address of a PNG picture
  std::optional<std::string> portraitCrop;
};

}  // namespace tarnell::account
