// An interface package as the window is served it: the composition of index.html and
// launcher.js, the lookup of requests (hostile paths among them), the content types and the swap
// of the served files.

#include <gtest/gtest.h>

#include "context/launcher_state.hpp"
#include "webhost/interface_assets.hpp"
#include "webhost/interface_serving.hpp"

namespace tarnell::webhost {
namespace {

// The digest is a made-up label, not the hash of the files. Tests use it to tell packages apart:
// 64 times 'b' for the first, 'c' for one that should be refused.
release::InterfacePackage package_of(release::InterfaceFiles files, std::string sha256 = std::string(64, 'b')) {
  release::InterfacePackage p;
  p.files = std::move(files);
  p.ui.sha256 = std::move(sha256);
  p.ui.revision = 4;
  return p;
}

// Adds an empty launcher.js beside the index. A failed composition also returns an empty string,
// so the EXPECT_TRUE is what tells it from the "empty file" case.
std::string composed_index(const std::string& index) {
  auto files = compose_interface_files({{"index.html", index}, {"launcher.js", ""}});
  EXPECT_TRUE(files) << files.error().full_text();
  return files ? files->at("index.html") : std::string();
}

TEST(InterfaceComposition, IndexLinesPolicyMetaHeadAndScript) {
  struct Case {
    const char* what;
    std::string in;
    std::string out;
  } cases[] = {
      {"CR LF becomes LF, no final line end", "<p>a</p>\r\n<p>b</p>\r\n", "<p>a</p>\n<p>b</p>"},
      {"a lone CR stays", "a\rb\n", "a\rb"},
      {"policy meta dropped in any case",
       "x\n<meta HTTP-EQUIV=\"Content-Security-Policy\" content=\"default-src *\">\ny", "x\ny"},
      {"single quotes stay", "<meta http-equiv='content-security-policy' content=''>",
       "<meta http-equiv='content-security-policy' content=''>"},
      {"a space around = stays", "<meta http-equiv = \"content-security-policy\">",
       "<meta http-equiv = \"content-security-policy\">"},
      {"stylesheet before every head end", "<head></head><head></head>",
       "<head><link rel=\"stylesheet\" href=\"native-shell.css\"></head><head><link rel=\"stylesheet\" "
       "href=\"native-shell.css\"></head>"},
      {"no head end, no stylesheet", "<body>", "<body>"},
      {"bridge before the logic script, further attributes kept", "<script src=\"launcher.js\" defer></script>",
       "<script src=\"native-bridge.js\"></script><script src=\"launcher.js\" defer></script>"},
      {"src not first: no bridge", "<script defer src=\"launcher.js\"></script>",
       "<script defer src=\"launcher.js\"></script>"},
      {"empty file", "", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(composed_index(c.in), c.out) << c.what;
}

TEST(InterfaceComposition, ChannelLineAndBuiltInCopies) {
  // The package brings its own native-bridge.js and native-shell.css to show that these two names
  // are reserved: the built-in copies replace them.
  auto files = compose_interface_files({{"index.html", "i"},
                                        {"launcher.js", "const bridge = window.chrome?.webview;\nx();"},
                                        {"native-bridge.js", "evil()"},
                                        {"native-shell.css", "evil"},
                                        {"assets/a.png", std::string("\x89PNG\0", 5)}});
  ASSERT_TRUE(files);
  // The old expression stays as the second choice, so the script still finds its channel where
  // window.tarnellNativeBridge is not set.
  EXPECT_EQ(files->at("launcher.js"), "const bridge = window.tarnellNativeBridge ?? window.chrome?.webview;\nx();");
  EXPECT_EQ(files->at("native-bridge.js"), builtin_native_bridge_js());
  EXPECT_EQ(files->at("native-shell.css"), builtin_native_shell_css());
  // Ties the two halves together: the built-in bridge must mention the name that the rewritten
  // line reads.
  EXPECT_NE(builtin_native_bridge_js().find("tarnellNativeBridge"), std::string_view::npos);
  // Files that are not rewritten keep their exact bytes, zero bytes and invalid UTF-8 included.
  EXPECT_EQ(files->at("assets/a.png"), std::string("\x89PNG\0", 5));
}

TEST(InterfaceInstall, NotUtf8KeepsWhatWasServedAndNoneReturnsToTheBuiltInPage) {
  context::SessionServices runtime;
  ASSERT_TRUE(install_interface_package(runtime, package_of({{"index.html", "good"}, {"launcher.js", ""}})));
  auto before = current_served_interface(runtime);
  ASSERT_TRUE(before);
  for (const char* name : {"index.html", "launcher.js"}) {
    release::InterfaceFiles files{{"index.html", "i"}, {"launcher.js", "j"}};
    // Neither byte can occur in UTF-8. Each of the two rewritten files is spoiled in turn while
    // the other stays valid.
    files[name] = "\xff\xfe";
    auto installed = install_interface_package(runtime, package_of(files, std::string(64, 'c')));
    ASSERT_FALSE(installed) << name;
    // Compares the pointers, so a failed install must leave the very same served object in place,
    // not an equal copy. The package slot is checked next, since the two have to change together.
    EXPECT_EQ(current_served_interface(runtime), before) << name;
    EXPECT_EQ(runtime.interface_slot.get()->ui.sha256, std::string(64, 'b')) << name;
  }
  ASSERT_TRUE(install_interface_package(runtime, std::nullopt));
  // An object is still there after the removal, but it holds no files; the package slot, in
  // contrast, is empty.
  EXPECT_TRUE(current_served_interface(runtime)->files.empty());
  EXPECT_FALSE(runtime.interface_slot.get());
  platform::Resource r;
  // False means that the request was not answered here, which leaves it to the built-in page.
  EXPECT_FALSE(serve_interface_request(runtime, "policy", {"tarnell://app/index.html", "/index.html"}, r));
}

class InterfaceServing : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(install_interface_package(runtime_, package_of({{"index.html", "<head></head>"},
                                                                {"launcher.js", "x"},
                                                                {"assets/Logo.svg", "<svg/>"},
                                                                {"README", "r"},
                                                                {"a.PNG", "p"}})));
  }
  // Puts a wrong Content-Length on the resource first, so that tests can see it being removed. The
  // call must return true even for an unknown path: with a package installed, a missing file is a
  // 404 and not a request for the built-in page.
  platform::Resource get(const std::string& uri_path) {
    platform::Resource r;
    r.headers.emplace_back("Content-Length", "99");
    EXPECT_TRUE(serve_interface_request(runtime_, "the policy", {"tarnell://app" + uri_path, uri_path}, r));
    return r;
  }
  context::SessionServices runtime_;
};

// Leading slashes and everything from the question mark on are cut from the path, and an empty
// rest means index.html: "/index.html?v=3#top" becomes "index.html". The rest is then looked up as
// an exact key, so letter case, percent signs, dots and backslashes are plain characters.
TEST_F(InterfaceServing, LooksUpTheKeyAsItStands) {
  struct Case {
    std::string path;
    int status;
    std::string type;
  } cases[] = {
      {"/", 200, "text/html; charset=utf-8"},
      {"", 200, "text/html; charset=utf-8"},
      {"//index.html", 200, "text/html; charset=utf-8"},
      {"/index.html?v=3#top", 200, "text/html; charset=utf-8"},
      {"/launcher.js", 200, "text/javascript; charset=utf-8"},
      {"/assets/Logo.svg", 200, "image/svg+xml"},
      {"/assets/logo.svg", 404, ""},
      {"/INDEX.HTML", 404, ""},
      {"/README", 200, "application/octet-stream"},
      {"/a.PNG", 200, "application/octet-stream"},
      // Nothing outside the package is ever reachable: the key is never decoded or resolved.
      {"/../../../../etc/passwd", 404, ""},
      {"/assets/../index.html", 404, ""},
      {"/%2e%2e/%2e%2e/etc/passwd", 404, ""},
      {"/..%2f..%2fetc%2fpasswd", 404, ""},
      {"/index%2ehtml", 404, ""},
      {"/..\\..\\etc\\passwd", 404, ""},
      {"/assets\\Logo.svg", 404, ""},
      {"///etc/passwd", 404, ""},
      {"/C:/Windows/win.ini", 404, ""},
      {std::string("/index.html\0.js", 15), 404, ""},
      {"/index.html%00", 404, ""},
      {"/" + std::string(70'000, 'a') + ".js", 404, ""},
  };
  for (const auto& c : cases) {
    auto r = get(c.path);
    // Shortened because one path is 70,000 characters long and would flood the failure message.
    EXPECT_EQ(r.status, c.status) << c.path.substr(0, 60);
    if (c.status == 404) {
      EXPECT_TRUE(r.body.empty()) << c.path.substr(0, 60);
      continue;
    }
    EXPECT_EQ(r.content_type, c.type) << c.path;
    // The length set by the caller belongs to another body; kept beside the new one, it would be
    // wrong.
    for (auto& [name, value] : r.headers) EXPECT_NE(name, "Content-Length") << c.path;
  }
}

// first_load is zero until the page itself is served. The trial watchdog counts from that moment,
// so a script request must not set it, and a reload must not move it and so lengthen the trial.
TEST_F(InterfaceServing, HtmlCarriesThePolicyAndTheFirstLoadIsStamped) {
  auto served = current_served_interface(runtime_);
  EXPECT_EQ(served->first_load.load(), 0);
  auto js = get("/launcher.js");
  // No policy on a script, and the Content-Length that get() put in is gone as well.
  EXPECT_TRUE(js.headers.empty());
  EXPECT_EQ(served->first_load.load(), 0);
  auto html = get("/");
  ASSERT_EQ(html.headers.size(), 1u);
  EXPECT_EQ(html.headers[0].first, "Content-Security-Policy");
  EXPECT_EQ(html.headers[0].second, "the policy");
  EXPECT_EQ(html.body, "<head><link rel=\"stylesheet\" href=\"native-shell.css\"></head>");
  auto stamp = served->first_load.load();
  EXPECT_NE(stamp, 0);
  (void)get("/index.html");
  EXPECT_EQ(served->first_load.load(), stamp);
}

// The type follows from what stands after the last dot, compared with its letter case. "a.tar.gz"
// is looked up as "gz", and "dir.js/file" has no known ending because the dot belongs to the
// folder. Unknown endings fall back to application/octet-stream.
TEST(InterfaceContentTypes, ByExactExtension) {
  // clang-format off
  const std::pair<const char*, const char*> table[] = {
      {"a.js", "text/javascript; charset=utf-8"}, {"a.css", "text/css; charset=utf-8"},
      {"a.html", "text/html; charset=utf-8"},     {"a.json", "application/json"},
      {"a.svg", "image/svg+xml"},                 {"a.png", "image/png"},
      {"a.jpg", "image/jpeg"},                    {"a.jpeg", "image/jpeg"},
      {"a.webp", "image/webp"},                   {"a.ico", "image/x-icon"},
      {"a.woff", "font/woff"},                    {"a.woff2", "font/woff2"},
      {"a.JS", "application/octet-stream"},       {"js", "application/octet-stream"},
      {"a.tar.gz", "application/octet-stream"},   {"dir.js/file", "application/octet-stream"},
  };
  // clang-format on
  for (auto [key, type] : table) EXPECT_EQ(interface_content_type(key), type) << key;
}

}  // namespace
}  // namespace tarnell::webhost
