// The desktop's top-level windows over the X protocol (XCB): the window manager's client list or
// the root's children, each with WM_CLASS, its title, WM_TRANSIENT_FOR and its owning process
// (the X-Resource client record, else _NET_WM_PID); processes from /proc.

#include "platform/game_windows.hpp"

#include <sys/uio.h>
#include <xcb/xcb.h>
#include <xcb/xcbext.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <memory>
#include <string_view>
#include <system_error>

namespace tarnell::platform {
namespace {

// The X-Resource extension, asked for the process id of a window's client
// (XResQueryClientIds, minor opcode 4, with the client-id mask of the process id).
xcb_extension_t x_resource_extension = {"X-Resource", 0};
constexpr std::uint8_t kQueryClientIds = 4;
constexpr std::uint32_t kClientPidMask = 1u << 1;
// Titles are cut at 255 bytes, as the window search reads them.
constexpr std::size_t kTitleLimit = 255;

template <class T>
using Reply = std::unique_ptr<T, decltype(&std::free)>;

template <class T>
Reply<T> reply(T* p) {
  return Reply<T>(p, &std::free);
}

struct Connection {
  xcb_connection_t* c = nullptr;
  ~Connection() {
    if (c) xcb_disconnect(c);
  }
};

xcb_atom_t intern(xcb_connection_t* c, std::string_view name) {
  auto r = reply(xcb_intern_atom_reply(c, xcb_intern_atom(c, 1, name.size(), name.data()), nullptr));
  return r ? r->atom : xcb_atom_t{XCB_ATOM_NONE};
}

// The bytes of a property (at most 64 KiB), none when the window has none of that type.
std::optional<std::string> property(xcb_connection_t* c, xcb_window_t window, xcb_atom_t name, xcb_atom_t type) {
  if (name == XCB_ATOM_NONE) return std::nullopt;
  auto r = reply(xcb_get_property_reply(c, xcb_get_property(c, 0, window, name, type, 0, 16384), nullptr));
  if (!r || r->type == XCB_ATOM_NONE) return std::nullopt;
  const int length = xcb_get_property_value_length(r.get());
  if (length <= 0) return std::string();
  return std::string(static_cast<const char*>(xcb_get_property_value(r.get())), static_cast<std::size_t>(length));
}

std::optional<std::uint32_t> cardinal(const std::optional<std::string>& bytes) {
  if (!bytes || bytes->size() < 4) return std::nullopt;
  std::uint32_t value = 0;
  std::memcpy(&value, bytes->data(), 4);
  return value;
}

// The process id the X server records for the client that made `window`.
std::uint32_t client_process(xcb_connection_t* c, xcb_window_t window) {
  const xcb_query_extension_reply_t* ext = xcb_get_extension_data(c, &x_resource_extension);
  if (ext == nullptr || !ext->present) return 0;
  struct {
    std::uint8_t major = 0, minor = 0;
    std::uint16_t length = 0;
    std::uint32_t num_specs = 1;
  } header;
  const std::uint32_t client_query[2] = {window, kClientPidMask};
  iovec parts[4];
  parts[2] = {&header, sizeof header};
  parts[3] = {const_cast<std::uint32_t*>(client_query), sizeof client_query};
  xcb_protocol_request_t request = {2, &x_resource_extension, kQueryClientIds, 0};
  const unsigned int sequence = xcb_send_request(c, 0, parts + 2, &request);
  xcb_generic_error_t* error = nullptr;
  auto answer = reply(static_cast<std::uint8_t*>(xcb_wait_for_reply(c, sequence, &error)));
  std::free(error);
  if (!answer) return 0;
  // Reply: 32 bytes of header (the extra length in 4-byte units at offset 4, the number of ids at
  // offset 8), then per id: client, mask, value length in bytes, value.
  std::uint32_t extra = 0, count = 0;
  std::memcpy(&extra, answer.get() + 4, 4);
  std::memcpy(&count, answer.get() + 8, 4);
  const std::size_t end = 32 + std::size_t(extra) * 4;
  std::size_t at = 32;
  for (std::uint32_t i = 0; i < count && at + 12 <= end; ++i) {
    std::uint32_t mask = 0, length = 0;
    std::memcpy(&mask, answer.get() + at + 4, 4);
    std::memcpy(&length, answer.get() + at + 8, 4);
    at += 12;
    if (length > end - at) break;
    if ((mask & kClientPidMask) && length == 4) {
      std::uint32_t pid = 0;
      std::memcpy(&pid, answer.get() + at, 4);
      return pid;
    }
    at += length;
  }
  return 0;
}

// WM_CLASS holds "instance\0class\0".
void read_class(const std::optional<std::string>& bytes, DesktopWindow& out) {
  if (!bytes) return;
  const std::string& text = *bytes;
  const auto first = text.find('\0');
  out.instance_name = text.substr(0, first);
  if (first == std::string::npos) return;
  const auto second = text.find('\0', first + 1);
  out.class_name = text.substr(first + 1, second == std::string::npos ? std::string::npos : second - first - 1);
}

std::vector<xcb_window_t> top_level_windows(xcb_connection_t* c, xcb_window_t root, xcb_atom_t client_list) {
  std::vector<xcb_window_t> windows;
  if (auto listed = property(c, root, client_list, XCB_ATOM_WINDOW); listed && !listed->empty()) {
    windows.resize(listed->size() / 4);
    std::memcpy(windows.data(), listed->data(), windows.size() * 4);
    return windows;
  }
  auto tree = reply(xcb_query_tree_reply(c, xcb_query_tree(c, root), nullptr));
  if (!tree) return windows;
  const xcb_window_t* children = xcb_query_tree_children(tree.get());
  windows.assign(children, children + xcb_query_tree_children_length(tree.get()));
  return windows;
}

}  // namespace

std::vector<DesktopWindow> list_desktop_windows() {
  std::vector<DesktopWindow> out;
  const char* display = std::getenv("DISPLAY");
  if (display == nullptr || *display == '\0') return out;
  Connection connection;
  int screen_number = 0;
  connection.c = xcb_connect(display, &screen_number);
  xcb_connection_t* c = connection.c;
  if (xcb_connection_has_error(c)) return out;
  xcb_screen_iterator_t screens = xcb_setup_roots_iterator(xcb_get_setup(c));
  for (int i = 0; i < screen_number && screens.rem > 0; ++i) xcb_screen_next(&screens);
  if (screens.rem == 0) return out;
  const xcb_window_t root = screens.data->root;
  const xcb_atom_t client_list = intern(c, "_NET_CLIENT_LIST");
  const xcb_atom_t wm_pid = intern(c, "_NET_WM_PID");
  const xcb_atom_t wm_name = intern(c, "_NET_WM_NAME");
  const xcb_atom_t utf8 = intern(c, "UTF8_STRING");
  for (xcb_window_t window : top_level_windows(c, root, client_list)) {
    DesktopWindow entry;
    read_class(property(c, window, XCB_ATOM_WM_CLASS, XCB_ATOM_STRING), entry);
    const auto owner = cardinal(property(c, window, XCB_ATOM_WM_TRANSIENT_FOR, XCB_ATOM_WINDOW));
    entry.owned = owner && *owner != XCB_WINDOW_NONE && *owner != root;
    auto title = property(c, window, wm_name, utf8);
    if (!title || title->empty()) title = property(c, window, XCB_ATOM_WM_NAME, XCB_GET_PROPERTY_TYPE_ANY);
    if (title) entry.title = title->substr(0, kTitleLimit);
    if (auto attributes = reply(xcb_get_window_attributes_reply(c, xcb_get_window_attributes(c, window), nullptr)))
      entry.viewable = attributes->map_state == XCB_MAP_STATE_VIEWABLE;
    entry.pid = client_process(c, window);
    if (entry.pid == 0) entry.pid = cardinal(property(c, window, wm_pid, XCB_ATOM_CARDINAL)).value_or(0);
    out.push_back(std::move(entry));
  }
  return out;
}

std::optional<std::filesystem::path> process_image_path(std::uint32_t pid) {
  if (pid == 0) return std::nullopt;
  std::error_code ec;
  auto image = std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec);
  if (ec || image.empty()) return std::nullopt;
  return image;
}

std::optional<std::string> process_first_argument(std::uint32_t pid) {
  if (pid == 0) return std::nullopt;
  std::ifstream in("/proc/" + std::to_string(pid) + "/cmdline", std::ios::binary);
  std::string first;
  if (!std::getline(in, first, '\0') || first.empty()) return std::nullopt;
  return first;
}

std::uint32_t parent_process_id(std::uint32_t pid) {
  if (pid == 0) return 0;
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  // "pid (name) state ppid ...": the name may hold spaces and parentheses, so read after the last ')'.
  const auto close = text.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream rest(text.substr(close + 1));
  std::string state;
  long long parent = 0;
  if (!(rest >> state >> parent) || parent <= 0 || parent > 0xFFFFFFFFll) return 0;
  return static_cast<std::uint32_t>(parent);
}

}  // namespace tarnell::platform
