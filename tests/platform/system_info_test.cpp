// The machine's name: the pretty host name of a machine-info file, read as the shell reads its
// assignments, and the host name when the file sets none.

#include "platform/system_info.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <climits>

#include "common/temp_dir.hpp"

namespace tarnell::platform {
namespace {

std::string host_name() {
  char host[HOST_NAME_MAX + 1] = {};
  EXPECT_EQ(::gethostname(host, sizeof host - 1), 0);
  return host;
}

TEST(MachineName, PrettyHostNameIsReadAsTheShellReadsIt) {
  struct Case {
    const char* text;
    const char* name;
  } cases[] = {
      {"PRETTY_HOSTNAME=\"Ivan's PC\"\n", "Ivan's PC"},
      {"PRETTY_HOSTNAME='Game room'\n", "Game room"},
      {"PRETTY_HOSTNAME=Plain\n", "Plain"},
      {"PRETTY_HOSTNAME=\"Кабинет\"\r\n", "Кабинет"},
      {"PRETTY_HOSTNAME=\"Say \\\"hi\\\"\"\n", "Say \"hi\""},
      {"PRETTY_HOSTNAME=Two\\ words\n", "Two words"},
      {"PRETTY_HOSTNAME=\"a\"'b'c", "abc"},
      {"# PRETTY_HOSTNAME=Commented\nCHASSIS=desktop\n", ""},
      {"ICON_NAME=computer\n  PRETTY_HOSTNAME=\"Indented\"\nDEPLOYMENT=home\n", "Indented"},
      {"PRETTY_HOSTNAME=First\nPRETTY_HOSTNAME=Last\n", "Last"},
      {"PRETTY_HOSTNAME=\"\"\n", ""},
      {"PRETTY_HOSTNAME=\"unterminated\n", ""},
      {"XPRETTY_HOSTNAME=Other\n", ""},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(pretty_host_name(c.text), c.name) << c.text;
}

TEST(MachineName, ThePrettyNameWhereSetElseTheHostName) {
  test::TempDir dir;
  const auto info = dir.write("machine-info", "PRETTY_HOSTNAME=\"Living room PC\"\nCHASSIS=desktop\n");
  EXPECT_EQ(machine_name(info), "Living room PC");
  dir.write("machine-info", "CHASSIS=desktop\n");
  EXPECT_EQ(machine_name(info), host_name());
  EXPECT_EQ(machine_name(dir.path() / "absent"), host_name());
  // A pretty name that is not UTF-8 gives way to the host name.
  dir.write("machine-info", "PRETTY_HOSTNAME=\"Bad \xff name\"\n");
  EXPECT_EQ(machine_name(info), host_name());
  // A file far too large for machine facts is not read.
  dir.write("machine-info", "PRETTY_HOSTNAME=Huge\n" + std::string(100'000, '#'));
  EXPECT_EQ(machine_name(info), host_name());
  EXPECT_FALSE(host_name().empty());
}

}  // namespace
}  // namespace tarnell::platform
