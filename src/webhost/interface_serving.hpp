#pragma once
// A downloaded interface package as the window is served it: the package's files adapted to this
// launcher's bridge and shell stylesheet, swapped in whole, and answered through the page's
// resource hook in place of the built-in page.

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/shell.hpp"
#include "release/interface_package.hpp"
#include "context/launcher_state.hpp"
#include "support/error.hpp"

namespace tarnell::webhost {

using context::ServedInterface;

// Lines of a package's index.html that carry a page-level security policy of its own: their
// ASCII lower-case copy holds `http-equiv="content-security-policy"` (exactly these quotes, no
// spaces). The shell's own policy applies instead.
bool is_csp_meta_line(std::string_view line);
std::vector<std::string_view> skip_csp_meta_lines(const std::vector<std::string_view>& lines);

// The package's files as they are served: index.html without its policy lines, LF line ends and
// no final line end, the shell stylesheet linked before "</head>" and the bridge script put in
// front of `<script src="launcher.js"`; launcher.js reading the launcher's bridge first; and the
// built-in native-bridge.js and native-shell.css in place of the package's own. Fails when
// index.html or launcher.js is not UTF-8.
Result<std::map<std::string, std::string, std::less<>>> compose_interface_files(const release::InterfaceFiles& files);

// Composes the package (before any lock is taken), swaps the served files, then puts the package
// in the interface slot; none returns to the built-in page. On error nothing changes.
Status install_interface_package(context::SessionServices& runtime, std::optional<release::InterfacePackage> package);

// The files served now (none: the built-in page).
std::shared_ptr<const ServedInterface> current_served_interface(context::SessionServices& runtime);

// The lookup key of a request: the address's path without query or fragment, every leading "/"
// removed, "index.html" when nothing is left. Taken as it stands: no decoding, no case folding,
// no "." or ".." handling, so only a file of the package itself can ever match.
std::string interface_request_key(const platform::ResourceRequest& request);

// Content type by the key's extension, compared in its exact case.
std::string_view interface_content_type(std::string_view key);

// Answers one request from the served package: false while none is installed (the shell then
// serves its built-in page); else the file with its type (HTML with `security_policy`), or an
// empty 404.
bool serve_interface_request(context::SessionServices& runtime, std::string_view security_policy,
                             const platform::ResourceRequest& request, platform::Resource& response);

// The window's resource hook over the runtime's served package.
platform::ResourceHook interface_resource_hook(std::shared_ptr<context::SessionServices> runtime,
                                               std::string security_policy);

}  // namespace tarnell::webhost
