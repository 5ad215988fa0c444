// Composition of an interface package into the files the window is served, the swap of the
// served files and the interface slot, and the page's resource hook over them.

#include "webhost/interface_serving.hpp"

#include <mutex>
#include <shared_mutex>

#include "support/ascii.hpp"
#include "support/unicode.hpp"
#include "webhost/interface_assets.hpp"

namespace tarnell::webhost {

namespace {

// Must stay in lower case, because is_csp_meta_line searches a lower-cased copy of the line.
constexpr std::string_view kCspMarker = "http-equiv=\"content-security-policy\"";
constexpr std::string_view kHeadEnd = "</head>";
constexpr std::string_view kHeadEndWithShell = "<link rel=\"stylesheet\" href=\"native-shell.css\"></head>";
constexpr std::string_view kLogicScript = "<script src=\"launcher.js\"";
constexpr std::string_view kLogicScriptWithBridge =
    "<script src=\"native-bridge.js\"></script><script src=\"launcher.js\"";
// Matched letter by letter: a launcher.js that words this line differently is served without the
// change, and no error is raised.
constexpr std::string_view kPackageChannel = "const bridge = window.chrome?.webview";
constexpr std::string_view kBridgedChannel = "const bridge = window.tarnellNativeBridge ?? window.chrome?.webview";

// The search goes on after each match in the source text, so inserted text is never searched
// again. That matters because kHeadEndWithShell itself contains kHeadEnd. `from` must not be
// empty, or the position would never advance.
std::string replace_all(std::string_view text, std::string_view from, std::string_view to) {
  std::string out;
  out.reserve(text.size());
  size_t pos = 0;
  for (;;) {
    size_t at = text.find(from, pos);
    if (at == std::string_view::npos) break;
    out.append(text, pos, at - pos);
    out += to;
    pos = at + from.size();
  }
  out.append(text.substr(pos));
  return out;
}

// Lines end at "\n" (a "\r" right before it goes with it); a final line end opens no line.
std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    if (end == std::string_view::npos) {
      lines.push_back(text.substr(pos));
      break;
    }
    // The test `end > pos` keeps the look-back inside the current line. "a\r\n\nb" gives "a", ""
    // and "b". The pieces are views, so the text must outlive them.
    size_t stop = end > pos && text[end - 1] == '\r' ? end - 1 : end;
    lines.push_back(text.substr(pos, stop - pos));
    pos = end + 1;
  }
  return lines;
}

// The returned view points into `files`, which must outlive it. A missing file and one that is not
// UTF-8 fail with different texts, both naming the file.
Result<std::string_view> utf8_text(const release::InterfaceFiles& files, const std::string& name) {
  auto it = files.find(name);
  if (it == files.end()) return fail(Error::wrap("В пакете интерфейса нет обязательного файла", Error(name)));
  if (!is_valid_utf8(it->second)) return fail(Error::wrap("Файл пакета интерфейса не в кодировке UTF-8", Error(name)));
  return std::string_view(it->second);
}

}  // namespace

bool is_csp_meta_line(std::string_view line) { return ascii_lower(line).find(kCspMarker) != std::string::npos; }

// A matching line is dropped whole, with whatever else stands on it.
std::vector<std::string_view> skip_csp_meta_lines(const std::vector<std::string_view>& lines) {
  std::vector<std::string_view> kept;
  for (auto line : lines)
    if (!is_csp_meta_line(line)) kept.push_back(line);
  return kept;
}

// Both required files are checked before anything is built. The whole package is then copied, and
// assigning to the four names below replaces the package's own files of those names; other files
// pass through byte for byte.
Result<std::map<std::string, std::string, std::less<>>> compose_interface_files(const release::InterfaceFiles& files) {
  std::string_view index = TARNELL_TRY(utf8_text(files, "index.html"));
  std::string_view logic = TARNELL_TRY(utf8_text(files, "launcher.js"));

  std::map<std::string, std::string, std::less<>> out(files.begin(), files.end());
  std::string joined;
  bool first = true;
  for (auto line : skip_csp_meta_lines(split_lines(index))) {
    // The separator goes before every kept line but the first, so "<a>\r\n<b>\r\n" becomes
    // "<a>\n<b>".
    if (!first) joined += '\n';
    first = false;
    joined += line;
  }
  joined = replace_all(joined, kHeadEnd, kHeadEndWithShell);
  out["index.html"] = replace_all(joined, kLogicScript, kLogicScriptWithBridge);
  out["launcher.js"] = replace_all(logic, kPackageChannel, kBridgedChannel);
  out["native-bridge.js"] = std::string(builtin_native_bridge_js());
  out["native-shell.css"] = std::string(builtin_native_shell_css());
  return out;
}

Status install_interface_package(context::SessionServices& runtime, std::optional<release::InterfacePackage> package) {
  // Without a package the record is still installed, with an empty file map, which
  // serve_interface_request takes as the sign to leave the request to the shell. Each install
  // makes a new record, so the load stamp of an earlier package does not carry over.
  auto served = std::make_shared<ServedInterface>();
  if (package) served->files = TARNELL_TRY(compose_interface_files(package->files));
  {
    // The lock covers only the pointer swap. A request that already holds the old record keeps it
    // alive and finishes with the old files.
    std::unique_lock lock(runtime.served_interface_lock);
    runtime.served_interface = std::move(served);
  }
  std::shared_ptr<const release::InterfacePackage> slot;
  // The package is moved from only here, since composing the files above still needed its
  // contents.
  if (package) slot = std::make_shared<const release::InterfacePackage>(std::move(*package));
  runtime.interface_slot.set(std::move(slot));
  return {};
}

std::shared_ptr<const ServedInterface> current_served_interface(context::SessionServices& runtime) {
  std::shared_lock lock(runtime.served_interface_lock);
  return runtime.served_interface;
}

// A uri under the app's origin takes precedence over the path field. What follows the origin in
// "//css/a.css?v=1#x" becomes "css/a.css". The query is cut first, so "/?v=1" leaves "/" and ends
// as "index.html".
std::string interface_request_key(const platform::ResourceRequest& request) {
  std::string_view path = request.path;
  std::string_view uri = request.uri;
  if (uri.starts_with(platform::kAppOrigin)) path = uri.substr(platform::kAppOrigin.size());
  if (auto cut = path.find_first_of("?#"); cut != std::string_view::npos) path = path.substr(0, cut);
  while (path.starts_with('/')) path.remove_prefix(1);
  return path.empty() ? std::string("index.html") : std::string(path);
}

// Only the text after the last dot counts: "a.min.js" gives "js". A dot in a folder name counts as
// well, so "v1.2/readme" has the extension "2/readme" and falls through to the binary type.
std::string_view interface_content_type(std::string_view key) {
  // A key without a dot has no extension, whatever its name.
  auto dot = key.rfind('.');
  if (dot == std::string_view::npos) return "application/octet-stream";
  std::string_view ext = key.substr(dot + 1);
  // clang-format off
  static const std::pair<std::string_view, std::string_view> table[] = {
      {"js", "text/javascript; charset=utf-8"}, {"css", "text/css; charset=utf-8"},
      {"html", "text/html; charset=utf-8"},     {"json", "application/json"},
      {"svg", "image/svg+xml"},                 {"png", "image/png"},
      {"jpg", "image/jpeg"},                    {"jpeg", "image/jpeg"},
      {"webp", "image/webp"},                   {"ico", "image/x-icon"},
      {"woff", "font/woff"},                    {"woff2", "font/woff2"},
  };
  // clang-format on
  for (auto& [e, type] : table)
    if (e == ext) return type;
  return "application/octet-stream";
}

bool serve_interface_request(context::SessionServices& runtime, std::string_view security_policy,
                             const platform::ResourceRequest& request, platform::Resource& response) {
  // The record is never changed once installed, so holding it is as good as holding the lock.
  auto served = current_served_interface(runtime);
  if (!served || served->files.empty()) return false;
  std::string key = interface_request_key(request);
  response.headers.clear();
  auto it = served->files.find(key);
  // Returning true with a 404 keeps the shell from filling the gap with a file of its built-in
  // page, so files of the two pages are not mixed.
  if (it == served->files.end()) {
    response.status = 404;
    response.content_type = "text/plain; charset=utf-8";
    response.body.clear();
    return true;
  }
  response.status = 200;
  response.body = it->second;
  response.content_type = std::string(interface_content_type(key));
  // The policy travels as a header because composing the package removed the policy lines from
  // index.html.
  if (response.content_type.starts_with("text/html"))
    response.headers.emplace_back("Content-Security-Policy", std::string(security_policy));
  if (key == "index.html") {
    std::chrono::steady_clock::rep none = 0;
    auto now = std::chrono::steady_clock::now().time_since_epoch().count();
    // The exchange succeeds only while the stamp is 0, so the first load counts and a reload does
    // not restart the trial time. As 0 means "not loaded yet", a clock reading of exactly 0 is
    // stored as 1. The trial watchdog reads this stamp.
    served->first_load.compare_exchange_strong(none, now == 0 ? 1 : now);
  }
  return true;
}

platform::ResourceHook interface_resource_hook(std::shared_ptr<context::SessionServices> runtime,
                                               std::string security_policy) {
  // The hook owns its share of the runtime and its own policy text, so it stays usable after the
  // caller's variables are gone. It looks up the served record on each request, so a later install
  // takes effect without a new hook.
  return [runtime = std::move(runtime), policy = std::move(security_policy)](const platform::ResourceRequest& request,
                                                                             platform::Resource& response) {
    return serve_interface_request(*runtime, policy, request, response);
  };
}

}  // namespace tarnell::webhost
