// The game's window over XCB: its owner from the X-Resource client ids (else _NET_WM_PID) and its
// title from the EWMH or ICCCM name, on one display connection shared by the threads that ask (XCB is
// thread-safe), opened at the first question and again after the server went away.

#include <xcb/res.h>
#include <xcb/xcb.h>

#include <cstdlib>
#include <memory>
#include <mutex>
#include <string_view>

#include "platform/game_window.hpp"

namespace zep::platform {

namespace {

template <class T>
using Reply = std::unique_ptr<T, decltype(&std::free)>;

template <class T>
Reply<T> reply(T* p) {
  return Reply<T>(p, &std::free);
}

// The shared connection, or null when no display can be reached.
xcb_connection_t* connection() {
  static std::mutex mutex;
  static xcb_connection_t* shared = nullptr;
  std::lock_guard lock(mutex);
  if (shared != nullptr && xcb_connection_has_error(shared)) {
    xcb_disconnect(shared);
    shared = nullptr;
  }
  if (shared == nullptr) {
    shared = xcb_connect(nullptr, nullptr);
    if (xcb_connection_has_error(shared)) {
      xcb_disconnect(shared);
      shared = nullptr;
    }
  }
  return shared;
}

xcb_atom_t intern(xcb_connection_t* c, std::string_view name) {
  auto r = reply(xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, name.size(), name.data()), nullptr));
  return r ? r->atom : xcb_atom_t{XCB_ATOM_NONE};
}

std::optional<std::string> property(xcb_connection_t* c, xcb_window_t window, xcb_atom_t name, xcb_atom_t type) {
  if (name == XCB_ATOM_NONE || type == XCB_ATOM_NONE) return std::nullopt;
  // 1 KiB is far beyond the title the coordinator is given.
  auto r = reply(xcb_get_property_reply(c, xcb_get_property(c, 0, window, name, type, 0, 256), nullptr));
  if (!r || r->type != type || r->format != 8) return std::nullopt;
  const int length = xcb_get_property_value_length(r.get());
  return std::string(static_cast<const char*>(xcb_get_property_value(r.get())), length > 0 ? length : 0);
}

std::string latin1ToUtf8(std::string_view text) {
  std::string out;
  for (unsigned char c : text) {
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else {
      out += static_cast<char>(0xc0 | (c >> 6));
      out += static_cast<char>(0x80 | (c & 0x3f));
    }
  }
  return out;
}

}  // namespace

std::optional<std::uint32_t> window_owner(std::uint64_t window) {
  xcb_connection_t* c = connection();
  if (c == nullptr || window == 0 || window > 0xffffffffu) return std::nullopt;
  // The client ids name the client behind any of its resource ids, also after this one was
  // destroyed: the window itself must still exist.
  const auto w = static_cast<xcb_window_t>(window);
  if (!reply(xcb_get_window_attributes_reply(c, xcb_get_window_attributes(c, w), nullptr))) return std::nullopt;
  xcb_res_client_id_spec_t wanted{w, XCB_RES_CLIENT_ID_MASK_LOCAL_CLIENT_PID};
  auto r = reply(xcb_res_query_client_ids_reply(c, xcb_res_query_client_ids(c, 1, &wanted), nullptr));
  if (r) {
    for (auto it = xcb_res_query_client_ids_ids_iterator(r.get()); it.rem > 0; xcb_res_client_id_value_next(&it)) {
      if ((it.data->spec.mask & XCB_RES_CLIENT_ID_MASK_LOCAL_CLIENT_PID) && it.data->length == 4) {
        return *xcb_res_client_id_value_value(it.data);
      }
    }
  }
  // A server without X-Resource, or a client it has no process for: the window's own word.
  auto pid = reply(
      xcb_get_property_reply(c, xcb_get_property(c, 0, w, intern(c, "_NET_WM_PID"), XCB_ATOM_CARDINAL, 0, 1), nullptr));
  if (!pid || pid->type != XCB_ATOM_CARDINAL || pid->format != 32 || xcb_get_property_value_length(pid.get()) != 4) {
    return std::nullopt;
  }
  return *static_cast<const std::uint32_t*>(xcb_get_property_value(pid.get()));
}

std::optional<std::string> window_title(std::uint64_t window) {
  xcb_connection_t* c = connection();
  if (c == nullptr || window == 0 || window > 0xffffffffu) return std::nullopt;
  const auto w = static_cast<xcb_window_t>(window);
  if (auto name = property(c, w, intern(c, "_NET_WM_NAME"), intern(c, "UTF8_STRING")); name && !name->empty()) {
    return name;
  }
  if (auto name = property(c, w, XCB_ATOM_WM_NAME, XCB_ATOM_STRING)) return latin1ToUtf8(*name);
  return std::nullopt;
}

}  // namespace zep::platform
