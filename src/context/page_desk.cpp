/*
 * Gives the desk a working default for when no parts are attached: notifications are dropped, the
 * window reports itself as not maximized, and requests that return a status or result fail with
 * the feature-unavailable error. Callers reach the desk through parts(), which falls back to this
 * default, so they need no null check.
 */
#include "context/page_desk.hpp"

namespace tarnell::context {

void DeskParts::send(std::string_view, nlohmann::json) const {}
void DeskParts::emit_state(const Host&) const {}
void DeskParts::emit_setup_info(const Host&, const std::optional<std::string>&) const {}
Status DeskParts::window(WindowAction) const { return fail(feature_unavailable_error()); }
bool DeskParts::window_maximized() const { return false; }
void DeskParts::save_window_settings() const {}
Status DeskParts::reload_page() const { return fail(feature_unavailable_error()); }
Task<Result<std::optional<std::filesystem::path>>> DeskParts::pick_folder(std::string,
                                                                          std::optional<std::filesystem::path>) const {
  co_return std::unexpected(feature_unavailable_error());
}
Status DeskParts::open_link(std::string_view) const { return fail(feature_unavailable_error()); }
Status DeskParts::open_folder(const std::filesystem::path&) const { return fail(feature_unavailable_error()); }
Status DeskParts::restart() const { return fail(feature_unavailable_error()); }
Task<Status> DeskParts::refresh_content(const Host&) const { co_return fail(feature_unavailable_error()); }

const DeskParts& PageDesk::parts() const {
  // Built on first use and shared by every desk without parts; being static, it outlives the call
  // that returns a reference to it.
  static const DeskParts none;
  return parts_ ? *parts_ : none;
}

}  // namespace tarnell::context
