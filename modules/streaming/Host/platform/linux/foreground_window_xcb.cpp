// The foreground window over XCB, whose failed requests are answers rather than calls to a
// process-wide error handler: _NET_ACTIVE_WINDOW of the root when a window manager keeps it,
// else the input focus, followed up the window tree.

#include <xcb/xcb.h>

#include <cstdlib>
#include <cstring>

#include "foreground_window.hpp"

namespace zep {

struct ForegroundProbe::Impl {
  xcb_connection_t* connection = nullptr;
  xcb_window_t root = 0;
  xcb_atom_t active = XCB_ATOM_NONE;
  bool tried = false;

  bool connect() {
    if (tried) return connection != nullptr;
    tried = true;
    int screen_number = 0;
    connection = xcb_connect(nullptr, &screen_number);
    if (xcb_connection_has_error(connection)) {
      xcb_disconnect(connection);
      connection = nullptr;
      return false;
    }
    xcb_screen_iterator_t screens = xcb_setup_roots_iterator(xcb_get_setup(connection));
    for (int i = 0; i < screen_number && screens.rem > 0; ++i) xcb_screen_next(&screens);
    root = screens.data ? screens.data->root : 0;
    const char* name = "_NET_ACTIVE_WINDOW";
    xcb_intern_atom_reply_t* atom =
        xcb_intern_atom_reply(connection, xcb_intern_atom(connection, 0, std::strlen(name), name), nullptr);
    if (atom) active = atom->atom;
    std::free(atom);
    return root != 0;
  }

  // The root's _NET_ACTIVE_WINDOW; nothing without a window manager that keeps it.
  bool activeWindow(xcb_window_t& window) {
    if (active == XCB_ATOM_NONE) return false;
    xcb_generic_error_t* error = nullptr;
    xcb_get_property_reply_t* reply = xcb_get_property_reply(
        connection, xcb_get_property(connection, 0, root, active, XCB_ATOM_WINDOW, 0, 1), &error);
    std::free(error);
    bool found = false;
    if (reply && reply->format == 32 && xcb_get_property_value_length(reply) == 4) {
      std::memcpy(&window, xcb_get_property_value(reply), 4);
      found = true;
    }
    std::free(reply);
    return found;
  }

  // Whether `inner` is `outer` or lies inside it; a window that is gone lies nowhere.
  bool within(xcb_window_t inner, xcb_window_t outer) {
    // Deeper than 32 levels is not followed.
    for (int depth = 0; inner != 0 && inner != root && depth < 32; ++depth) {
      if (inner == outer) return true;
      xcb_generic_error_t* error = nullptr;  // taken here, so that it does not queue up as an event
      xcb_query_tree_reply_t* tree = xcb_query_tree_reply(connection, xcb_query_tree(connection, inner), &error);
      std::free(error);
      if (!tree) return false;
      inner = tree->parent;
      std::free(tree);
    }
    return false;
  }
};

ForegroundProbe::ForegroundProbe() : impl_(std::make_unique<Impl>()) {}

ForegroundProbe::~ForegroundProbe() {
  if (impl_->connection) xcb_disconnect(impl_->connection);
}

bool ForegroundProbe::isForeground(std::uint64_t window) {
  if (window == 0 || window > 0xFFFFFFFFu || !impl_->connect()) return false;
  if (xcb_connection_has_error(impl_->connection)) return false;
  const auto target = static_cast<xcb_window_t>(window);
  xcb_window_t active = 0;
  if (impl_->activeWindow(active)) return active != 0 && impl_->within(active, target);
  xcb_get_input_focus_reply_t* focus =
      xcb_get_input_focus_reply(impl_->connection, xcb_get_input_focus(impl_->connection), nullptr);
  const xcb_window_t focused = focus ? focus->focus : 0;
  std::free(focus);
  // 0 is no focus, 1 the focus following the pointer.
  return focused > 1 && impl_->within(focused, target);
}

}  // namespace zep
