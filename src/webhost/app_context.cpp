/*
 * Prepares what the platform shell needs to show the launcher's page. build_app_context gathers
 * the embedded policy, command permissions, page interface script and icons around the page set it
 * is given, and shell_config turns that context into the shell's configuration. Script digests
 * join the policy only in this second step, so the context itself keeps the policy without them.
 */
#include "webhost/app_context.hpp"

#include "support/sha256.hpp"

namespace tarnell::webhost {

namespace {

// Three bytes make 24 bits, written as four 6-bit characters, with "=" in place of missing bytes.
// A 32-byte digest has two bytes left after ten groups, so the result is 44 characters ending in
// one "=".
std::string base64(const Sha256Digest& d) {
  static const char* t = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  for (size_t i = 0; i < d.size(); i += 3) {
    unsigned v = d[i] << 16;
    if (i + 1 < d.size()) v |= d[i + 1] << 8;
    if (i + 2 < d.size()) v |= d[i + 2];
    out += t[(v >> 18) & 63];
    out += t[(v >> 12) & 63];
    out += i + 1 < d.size() ? t[(v >> 6) & 63] : '=';
    out += i + 2 < d.size() ? t[v & 63] : '=';
  }
  return out;
}

}  // namespace

std::string_view security_policy() { return embedded_policy_text(); }

std::string script_digest(std::string_view script) {
  std::string lf;
  lf.reserve(script.size());
  for (size_t i = 0; i < script.size(); ++i) {
    // A CR without an LF right after it stays in the hashed text.
    if (script[i] == '\r' && i + 1 < script.size() && script[i + 1] == '\n') continue;
    lf += script[i];
  }
  return "'sha256-" + base64(sha256(lf)) + "'";
}

std::string policy_with_script_digests(std::string_view policy, const std::vector<std::string>& digests) {
  std::string out;
  size_t pos = 0;
  bool first = true;
  // With "<=" a policy ending in "; " takes one more pass with an empty directive, which keeps
  // that ending.
  while (pos <= policy.size()) {
    size_t end = policy.find("; ", pos);
    std::string_view directive = policy.substr(pos, end == std::string_view::npos ? std::string_view::npos : end - pos);
    if (!first) out += "; ";
    first = false;
    out += directive;
    // The space in the prefix keeps longer names such as "script-src-elem" from matching. Without
    // a "script-src" directive the policy comes out unchanged.
    if (directive == "script-src" || directive.starts_with("script-src "))
      for (auto& d : digests) out += " " + d;
    if (end == std::string_view::npos) break;
    pos = end + 2;
  }
  return out;
}

AppContext build_app_context(PageSet pages) {
  AppContext c;
  c.security_policy = std::string(security_policy());
  c.capability = Capability{"main", "", {"main"}, {"core:event:allow-listen", "core:event:allow-unlisten"}};
  c.permissions = {{std::string(platform::kListenCommand), "main"}, {std::string(platform::kUnlistenCommand), "main"}};
  c.pages = std::move(pages);
  // The shell completes the script with its per-run key when the application is built.
  c.page_interface_script = platform::page_interface_script("@KEY@");
  for (std::string_view png : embedded_window_icons()) c.default_icons.emplace_back(png);
  return c;
}

platform::ShellConfig shell_config(AppContext context, const std::filesystem::path& data_folder) {
  platform::ShellConfig s;
  s.product_name = context.identity.product_name;
  s.identifier = context.identity.identifier;
  s.version = context.identity.version;
  s.content_security_policy = policy_with_script_digests(context.security_policy, context.pages.script_digests);
  for (auto& [key, inline_digests] : context.pages.inline_script_digests) {
    // A file without inline scripts gets no policy of its own here. The others get the shared
    // digests plus their own, so one page's inline script is not allowed on another page by this
    // list.
    if (inline_digests.empty()) continue;
    auto all = context.pages.script_digests;
    all.insert(all.end(), inline_digests.begin(), inline_digests.end());
    s.document_policies[key] = policy_with_script_digests(context.security_policy, all);
  }
  s.page_files = std::move(context.pages.files);
  s.permissions = std::move(context.permissions);
  s.page_interface_script = std::move(context.page_interface_script);
  s.default_icons = std::move(context.default_icons);
  if (!data_folder.empty()) s.data_directory = data_folder / "webview";
  return s;
}

}  // namespace tarnell::webhost
