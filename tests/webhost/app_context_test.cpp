/*
 * Follows the launcher's built-in pages from the build step to the response a window gets. The
 * policy and digest tests cover the text functions on their own; the embed test runs the real tool
 * on a temporary folder and searches the C++ source it writes. The context tests start from a
 * PageSet: build_app_context takes it in, shell_config turns the context into the platform's
 * configuration, and serve_page_file answers requests from that with the brotli data unpacked.
 * Script digests travel the same way and end up in the Content-Security-Policy header of HTML
 * responses.
 */
#include <brotli/encode.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "common/png_header.hpp"
#include "common/temp_dir.hpp"
#include "webhost/app_context.hpp"

namespace tarnell::webhost {
namespace {

namespace fs = std::filesystem;
using test::png_header;

// The encoder takes `size` as the room in the buffer and sets it to the number of bytes written,
// so the resize has to come after the call. Without it the page data would end in zero bytes.
std::string brotli(const std::string& data) {
  size_t size = BrotliEncoderMaxCompressedSize(data.size()) + 16;
  std::string out(size, '\0');
  BrotliEncoderCompress(5, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, data.size(),
                        reinterpret_cast<const uint8_t*>(data.data()), &size, reinterpret_cast<uint8_t*>(out.data()));
  out.resize(size);
  return out;
}

TEST(SecurityPolicy, IsTheBuiltTextWithNineDirectives) {
  const std::string expected =
      "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; "
      "img-src 'self' data: https://tarnell.games https://account.tarnell.games; font-src 'self' data:; "
      "connect-src 'self' ipc: tarnell://app; object-src 'none'; frame-src 'none'; base-uri 'self'";
  EXPECT_EQ(security_policy(), expected);
  // The same text the page tests read.
  std::ifstream in(fs::path(TARNELL_SOURCE_DIR) / "src/webhost/content-security-policy.txt", std::ios::binary);
  std::ostringstream file;
  file << in.rdbuf();
  // Compared byte for byte, so even a line end after the last directive in the text file fails
  // here.
  EXPECT_EQ(file.str(), expected);
  EXPECT_NE(security_policy().find(platform::kAppOrigin), std::string_view::npos);
}

TEST(SecurityPolicy, DigestsGoIntoScriptSrcOnly) {
  std::string policy(security_policy());
  std::string with = policy_with_script_digests(policy, {"'sha256-A='", "'sha256-B='"});
  EXPECT_NE(with.find("script-src 'self' 'sha256-A=' 'sha256-B='; style-src 'self' 'unsafe-inline';"),
            std::string::npos)
      << with;
  // Each digest adds itself and one space: 11 + 1 characters, 24 for the two. An equal length
  // shows that nothing else was added or lost.
  EXPECT_EQ(with.size(), policy.size() + std::string(" 'sha256-A=' 'sha256-B='").size());
  EXPECT_EQ(policy_with_script_digests(policy, {}), policy);
  // A policy without a script-src directive comes back unchanged; no directive is made up to hold
  // the digests.
  EXPECT_EQ(policy_with_script_digests("default-src 'none'", {"'sha256-A='"}), "default-src 'none'");
}

TEST(ScriptDigest, HashesTextWithCrLfTurnedIntoLf) {
  EXPECT_EQ(script_digest("alert(1);\n"), "'sha256-vyWxnR5/SfkpBXTjK7tyUvoeEZCT+fK2ayxsse+sBvs='");
  EXPECT_EQ(script_digest("const a = 1;\r\nconst b = 2;\r\n"), "'sha256-G/dJwy5EehbC6pvV6p7sck3EVOhak5l8o3tyPiuIL2o='");
  // Needs no stored value: the same script must give one digest whichever line ends it was saved
  // with.
  EXPECT_EQ(script_digest("const a = 1;\nconst b = 2;\n"), script_digest("const a = 1;\r\nconst b = 2;\r\n"));
  // A lone CR is no line pair and stays.
  EXPECT_EQ(script_digest("x\ry\n"), "'sha256-UhAWnaSeJwT3spO3KlYlF/xmPwu7mqgHRlXh7a5FIW4='");
}

// The build step itself, run on a page folder of the test's own.
TEST(EmbedStep, CompressesEveryFileAndDigestsScripts) {
  test::TempDir dir;
  // One script with its text in the page and one that names a file. The first needs a digest of
  // its own under this page, the second is covered by the digest of app.js.
  dir.write("ui/index.html", "<!doctype html><script>window.inline = 1;</script><SCRIPT src=\"app.js\"></SCRIPT>\r\n");
  dir.write("ui/app.js", "const a = 1;\r\nconst b = 2;\r\n");
  dir.write("ui/locales/ru.js", "alert(1);\n");
  dir.write("ui/images/logo.svg", "<svg/>");
  dir.write("ui/empty.txt", "");
  dir.write("policy.txt", "default-src 'self'");
  // Two icon images, named against their size order: the step orders them by their width.
  dir.write("icons/b-16.png", png_header(16) + "small");
  dir.write("icons/a-256.png", png_header(256) + "large");
  dir.write("icons/notes.txt", "not an image");
  fs::path tool = fs::path(TARNELL_BINARY_DIR) / "tarnell_embed_pages";
  fs::path out = dir / "out/pages.cpp";
  // The tool takes its arguments by position: output file, policy text, icon folder, then page
  // folder.
  std::string cmd = tool.string() + " " + out.string() + " " + (dir / "policy.txt").string() + " " +
                    (dir / "icons").string() + " " + (dir / "ui").string();
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  std::string text = dir.read("out/pages.cpp");
  // A key is the path below the page folder with a slash in front. Subfolders are walked and an
  // empty file still gets its entry.
  for (const char* key :
       {"\"/index.html\"", "\"/app.js\"", "\"/locales/ru.js\"", "\"/images/logo.svg\"", "\"/empty.txt\""})
    EXPECT_NE(text.find(key), std::string::npos) << key;
  // Sorted digests: 'sha256-G/...' (app.js, CR LF normalised) before 'sha256-vy...' (ru.js).
  auto g = text.find("'sha256-G/dJwy5EehbC6pvV6p7sck3EVOhak5l8o3tyPiuIL2o='");
  auto v = text.find("'sha256-vyWxnR5/SfkpBXTjK7tyUvoeEZCT+fK2ayxsse+sBvs='");
  // Both positions must be real before they are compared: npos is the largest size_t, so a missing
  // second digest would pass the "less than" check.
  ASSERT_NE(g, std::string::npos);
  ASSERT_NE(v, std::string::npos);
  EXPECT_LT(g, v);
  EXPECT_NE(
      text.find(
          "inline_script_digests[\"/index.html\"].push_back(\"'sha256-UqLDfmCvJsc/HxyYTrEunHj/eJcqs6Dph5KZHCgcaWg='\")"),
      std::string::npos);

  // The icons in size order: 16 before 256.
  auto icons = text.find("embedded_window_icons()");
  ASSERT_NE(icons, std::string::npos);
  // Each length is 29: the 24 bytes of png_header plus the five letters of "small" or "large". The
  // closing braces after icon_1 also prove that notes.txt was passed over.
  EXPECT_NE(
      text.find("return {{reinterpret_cast<const char*>(icon_0), 29}, {reinterpret_cast<const char*>(icon_1), 29}}",
                icons),
      std::string::npos);
  auto small = text.find("icon_0[] = {");
  ASSERT_NE(small, std::string::npos);
  // The line after the array's opening brace starts with the PNG signature in decimal; the
  // expected text is 21 characters long.
  EXPECT_EQ(text.compare(text.find('\n', small) + 1, 21, "137,80,78,71,13,10,26"), 0);
  // A PNG stores its width as four bytes, high byte first: 16 is 0,0,0,16, while 256 would be
  // 0,0,1,0. The match therefore cannot come from the width of the larger icon.
  EXPECT_NE(text.find(",0,0,0,16,", small), std::string::npos) << "the first icon is the 16 px one";

  // A missing page folder yields an empty set, not a failed build.
  std::string empty_cmd = tool.string() + " " + (dir / "out/none.cpp").string() + " " + (dir / "policy.txt").string() +
                          " " + (dir / "icons").string() + " " + (dir / "no-such-folder").string();
  ASSERT_EQ(std::system(empty_cmd.c_str()), 0);
  EXPECT_NE(dir.read("out/none.cpp").find("PageSet embedded_page_set()"), std::string::npos);

  // A file named .png that is no PNG image fails the build.
  dir.write("icons/broken.png", "GIF89a");
  // The same command succeeded above, so broken.png is what makes it fail. The tool's error text
  // is dropped to keep the test output readable.
  EXPECT_NE(std::system((cmd + " 2>/dev/null").c_str()), 0);
}

TEST(AppContext, IdentityCapabilityAndServedPages) {
  PageSet set;
  set.files["/index.html"] = brotli("<!doctype html><p>hi</p>");
  set.files["/launcher.js"] = brotli("alert(1);\n");
  // The length is given because the data starts with a zero byte, which would otherwise end the
  // string at once.
  set.files["/fonts/a.woff2"] = brotli(std::string("\0\1\2", 3));
  set.files["/broken.css"] = "not brotli";
  set.script_digests = {script_digest("alert(1);\n")};
  set.inline_script_digests["/index.html"] = {};

  AppContext c = build_app_context(set);
  EXPECT_EQ(c.identity.product_name, "Tarnell Launcher");
  EXPECT_EQ(c.identity.version, "2.1.21");
  // The version stands in three forms, here and in the lines around; a new release has to change
  // them together.
  EXPECT_EQ(kLauncherVersion, "2.1.21");
  EXPECT_EQ(c.identity.semantic_version, (SemanticVersion{2, 1, 21, {}, {}}));
  EXPECT_EQ(c.identity.package_name, "tarnell-launcher-native");
  EXPECT_EQ(std::count(c.identity.identifier.begin(), c.identity.identifier.end(), '.'), 2);
  EXPECT_EQ(c.capability.identifier, "main");
  EXPECT_EQ(c.capability.windows, std::vector<std::string>{"main"});
  // The page may start and stop listening to events; a further permission must be added here on
  // purpose.
  EXPECT_EQ(c.capability.permissions,
            (std::vector<std::string>{"core:event:allow-listen", "core:event:allow-unlisten"}));
  ASSERT_EQ(c.permissions.size(), 2u);
  for (auto& p : c.permissions) EXPECT_EQ(p.window, "main");
  // The window icon drawn at every size of the icon theme, smallest first.
  std::vector<std::uint32_t> sizes;
  for (const std::string& png : c.default_icons) {
    auto size = test::png_size(png);
    ASSERT_TRUE(size);
    EXPECT_EQ(size->height, size->width);
    sizes.push_back(size->width);
  }
  EXPECT_EQ(sizes, (std::vector<std::uint32_t>{16, 24, 32, 48, 64, 128, 256}));

  // The context is moved away here, so checks on `c` belong above this line.
  platform::ShellConfig s = shell_config(std::move(c), "/data");
  EXPECT_EQ(s.data_directory, "/data/webview");
  EXPECT_EQ(s.content_security_policy, policy_with_script_digests(security_policy(), set.script_digests));
  EXPECT_TRUE(s.document_policies.empty());  // no inline scripts

  auto index = platform::serve_page_file(s, "/");
  EXPECT_EQ(index.status, 200);
  EXPECT_EQ(index.body, "<!doctype html><p>hi</p>");
  EXPECT_EQ(index.content_type, "text/html; charset=utf-8");
  // An HTML page carries the policy as its one header; the script below carries none.
  ASSERT_EQ(index.headers.size(), 1u);
  EXPECT_EQ(index.headers[0].first, "Content-Security-Policy");
  EXPECT_EQ(index.headers[0].second, s.content_security_policy);

  auto script = platform::serve_page_file(s, "/launcher.js");
  EXPECT_EQ(script.content_type, "text/javascript; charset=utf-8");
  EXPECT_TRUE(script.headers.empty());
  EXPECT_EQ(platform::serve_page_file(s, "/fonts/a.woff2").body, std::string("\0\1\2", 3));
  EXPECT_EQ(platform::serve_page_file(s, "/fonts/a.woff2").content_type, "font/woff2");
  EXPECT_EQ(platform::serve_page_file(s, "/missing.js").status, 404);
  // Data that does not unpack is answered like a missing file, not with an empty or partial body.
  // The next check shows that letter case counts in a path.
  EXPECT_EQ(platform::serve_page_file(s, "/broken.css").status, 404);
  EXPECT_EQ(platform::serve_page_file(s, "/Index.html").status, 404);
}

TEST(AppContext, InlineScriptDigestsExtendTheirDocumentOnly) {
  PageSet set;
  set.files["/index.html"] = brotli("<script>x()</script>");
  set.files["/other.html"] = brotli("<p>");
  set.script_digests = {"'sha256-S='"};
  set.inline_script_digests["/index.html"] = {"'sha256-I='"};
  set.inline_script_digests["/other.html"] = {};
  auto s = shell_config(build_app_context(set), {});
  auto index = platform::serve_page_file(s, "/index.html");
  // The digests shared by the whole set come first, then those of the document's own inline
  // scripts.
  EXPECT_NE(index.headers.at(0).second.find("script-src 'self' 'sha256-S=' 'sha256-I=';"), std::string::npos);
  auto other = platform::serve_page_file(s, "/other.html");
  EXPECT_EQ(other.headers.at(0).second.find("'sha256-I='"), std::string::npos);
}

TEST(AppContext, EmbeddedSetMatchesItsDigests) {
  // Whatever the page folder holds, every embedded script has its digest in the set.
  PageSet set = embedded_page_set();
  size_t scripts = 0;
  for (auto& [key, bytes] : set.files)
    if (key.ends_with(".js") || key.ends_with(".mjs")) ++scripts;
  // Compares the number of digests and their order; the digests themselves are not worked out
  // again here.
  EXPECT_EQ(set.script_digests.size(), scripts);
  EXPECT_TRUE(std::is_sorted(set.script_digests.begin(), set.script_digests.end()));
}

}  // namespace
}  // namespace tarnell::webhost
