// The window process's GL settings: set only where the machine has no GPU render node.

#include <gtest/gtest.h>

#include <fstream>

#include "common/temp_dir.hpp"
#include "platform/linux/shell_software_gl.hpp"

namespace tarnell::platform::linux_shell {
namespace {

TEST(SoftwareGl, SetOnlyWithoutARenderNode) {
  struct Case {
    const char* what;
    std::vector<const char*> entries;  // files in the DRM folder; nullptr: no folder at all
    bool set;
  };
  const Case cases[] = {
      {"no DRM folder", {nullptr}, true},
      {"empty DRM folder", {}, true},
      {"display node only", {"card0", "by-path"}, true},
      {"a render node", {"card0", "renderD128"}, false},
      {"another render node", {"renderD129"}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    test::TempDir dir;
    std::filesystem::path dri = dir.path() / "dri";
    if (c.entries.empty() || c.entries.front() != nullptr) {
      std::filesystem::create_directory(dri);
      for (const char* e : c.entries) std::ofstream(dri / e) << "";
    }
    auto vars = software_gl_variables(dri);
    if (!c.set) {
      EXPECT_TRUE(vars.empty());
      continue;
    }
    using Vars = std::vector<std::pair<std::string, std::string>>;
    EXPECT_EQ(vars, (Vars{{"GDK_GL", "disable"},
                          {"WEBKIT_DISABLE_DMABUF_RENDERER", "1"},
                          {"WEBKIT_WEB_RENDER_DEVICE_FILE", (dri / "renderD128").string()}}));
    // The named node is one the machine does not have.
    EXPECT_FALSE(std::filesystem::exists(vars.back().second));
  }
}

}  // namespace
}  // namespace tarnell::platform::linux_shell
