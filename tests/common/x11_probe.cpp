/*
 * Looks at and drives other programs' windows over one X connection, so a test can check what is
 * on screen. Lookups walk the window tree by title and hand back window ids, which the other
 * methods take to read properties, copy pixels or request changes. Some methods write the
 * properties a window manager would, so window manager behaviour can be tested without one.
 * Requests that change something are flushed or synced before returning, because Xlib otherwise
 * holds them in its buffer. Windows may vanish between two requests, so failed queries are skipped
 * or give an empty result.
 */
#include "common/x11_probe.hpp"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <cairo.h>

#include <poll.h>

#include <algorithm>
#include <cstring>
#include <set>
#include <thread>
#include <vector>

namespace tarnell::test {

namespace {
Display* dpy(void* d) { return static_cast<Display*>(d); }

// Prefers the UTF-8 _NET_WM_NAME and falls back to the older WM_NAME, which XFetchName reads. The
// length 1024 counts 32-bit units, so up to 4096 bytes of the title are fetched.
std::string window_name(Display* d, Window w) {
  Atom utf8 = XInternAtom(d, "UTF8_STRING", False);
  Atom net_name = XInternAtom(d, "_NET_WM_NAME", False);
  Atom type = None;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  std::string name;
  if (XGetWindowProperty(d, w, net_name, 0, 1024, False, utf8, &type, &format, &count, &after, &data) == Success &&
      data) {
    name.assign(reinterpret_cast<char*>(data), count);
    XFree(data);
    // A property of another type comes back with zero items, so an empty name falls through to the
    // older property.
    if (!name.empty()) return name;
  }
  char* plain = nullptr;
  if (XFetchName(d, w, &plain) && plain) {
    name = plain;
    XFree(plain);
  }
  return name;
}

}  // namespace

// The condition is tested before the clock, so a wait of zero still tests it once, and it is
// tested again after the last sleep. The call may overrun the wait by one sleep of 20 ms plus the
// condition's own time.
bool wait_until(const std::function<bool()>& condition, std::chrono::milliseconds wait) {
  auto end = std::chrono::steady_clock::now() + wait;
  for (;;) {
    if (condition()) return true;
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

// Windows of the program under test come and go while the probe looks at them; a request about a
// window that just went is no failure of the test.
int ignore_x_errors(Display*, XErrorEvent*) { return 0; }

X11Probe::X11Probe() {
  // Xlib's default handler ends the process on a protocol error. The handler set here is
  // process-wide, so it also covers other Xlib connections in the test program.
  XSetErrorHandler(ignore_x_errors);
  display_ = XOpenDisplay(nullptr);
  // Reports of every top-level window being made, shown, hidden, resized and ended.
  if (display_) XSelectInput(dpy(display_), DefaultRootWindow(dpy(display_)), SubstructureNotifyMask);
}
X11Probe::~X11Probe() {
  if (display_) XCloseDisplay(dpy(display_));
}

// Looks at the root's direct children only; a window that a window manager has put inside a frame
// is found by find_client instead.
std::optional<X11Window> X11Probe::find(const std::string& title) const {
  if (!display_) return std::nullopt;
  Display* d = dpy(display_);
  Window root_return = 0, parent = 0;
  Window* children = nullptr;
  unsigned int count = 0;
  if (!XQueryTree(d, DefaultRootWindow(d), &root_return, &parent, &children, &count)) return std::nullopt;
  std::optional<X11Window> found;
  for (unsigned int i = 0; i < count; ++i) {
    if (window_name(d, children[i]) != title) continue;
    XWindowAttributes attrs;
    if (!XGetWindowAttributes(d, children[i], &attrs)) continue;
    X11Window w{children[i], attrs.map_state == IsViewable, attrs.x, attrs.y, attrs.width, attrs.height};
    // A shown window replaces a hidden one, but nothing replaces a shown one: for hidden, shown,
    // shown the second is returned.
    if (!found || (w.mapped && !found->mapped)) found = w;
  }
  if (children) XFree(children);
  return found;
}

std::optional<X11Window> X11Probe::wait_for(const std::string& title, bool mapped,
                                            std::chrono::steady_clock::time_point deadline) const {
  if (!display_) return std::nullopt;
  Display* d = dpy(display_);
  for (;;) {
    // Every report that has come may be the change waited for: take them all, then look.
    while (XPending(d) > 0) {
      XEvent e;
      XNextEvent(d, &e);
    }
    // Because find prefers a shown window, waiting for mapped == false succeeds only when a window
    // of this title exists and no top-level one is shown. A window that is gone altogether does
    // not count as hidden.
    if (auto w = find(title); w && w->mapped == mapped) return w;
    auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return std::nullopt;
    // The replies find waited for may have brought events along into Xlib's queue. Those are no
    // longer on the socket, so poll would sleep through them.
    if (XEventsQueued(d, QueuedAlready) > 0) continue;  // read while looking
    // Sleep until the server reports something; a quarter second at most, so that a change no
    // report stands for (a title set on a shown window) is seen too.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count();
    // With 800 ms left the poll below lasts at most 250 ms; with less than a millisecond left it
    // is raised from 0 to 1, which keeps the loop from spinning.
    pollfd p{ConnectionNumber(d), POLLIN, 0};
    (void)poll(&p, 1, int(std::clamp<long long>(left, 1, 250)));
  }
}

// Needs an open display. The flush sends the request but does not wait for it, so the new size may
// show only later.
void X11Probe::resize(unsigned long window, int width, int height) const {
  XResizeWindow(dpy(display_), window, unsigned(width), unsigned(height));
  XFlush(dpy(display_));
}

void X11Probe::request_close(unsigned long window) const {
  Display* d = dpy(display_);
  // This is the polite close of the WM_PROTOCOLS convention: the program gets a message and
  // decides itself what to do, while the window is not destroyed from here.
  XEvent e{};
  e.xclient.type = ClientMessage;
  e.xclient.window = window;
  e.xclient.message_type = XInternAtom(d, "WM_PROTOCOLS", False);
  e.xclient.format = 32;
  e.xclient.data.l[0] = long(XInternAtom(d, "WM_DELETE_WINDOW", False));
  e.xclient.data.l[1] = CurrentTime;
  // With an empty event mask the server delivers the event to the client that created the window,
  // whatever events that client selected.
  XSendEvent(d, window, False, NoEventMask, &e);
  XFlush(d);
}

void X11Probe::announce_window_manager() const {
  Display* d = dpy(display_);
  Window root = DefaultRootWindow(d);
  // The check window is never mapped and is not destroyed here; it lasts as long as this probe's
  // connection. The root and the window itself must both name it, which is the pair
  // window_manager_present tests.
  Window check = XCreateSimpleWindow(d, root, -10, -10, 1, 1, 0, 0, 0);
  Atom check_atom = XInternAtom(d, "_NET_SUPPORTING_WM_CHECK", False);
  XChangeProperty(d, root, check_atom, XA_WINDOW, 32, PropModeReplace, reinterpret_cast<unsigned char*>(&check), 1);
  XChangeProperty(d, check, check_atom, XA_WINDOW, 32, PropModeReplace, reinterpret_cast<unsigned char*>(&check), 1);
  const char* name = "test-wm";
  XChangeProperty(d, check, XInternAtom(d, "_NET_WM_NAME", False), XInternAtom(d, "UTF8_STRING", False), 8,
                  PropModeReplace, reinterpret_cast<const unsigned char*>(name), int(std::strlen(name)));
  // Lists the states that set_maximized writes, so a toolkit that consults _NET_SUPPORTED takes
  // maximizing as available.
  Atom supported[] = {XInternAtom(d, "_NET_WM_STATE", False), XInternAtom(d, "_NET_WM_STATE_MAXIMIZED_VERT", False),
                      XInternAtom(d, "_NET_WM_STATE_MAXIMIZED_HORZ", False)};
  XChangeProperty(d, root, XInternAtom(d, "_NET_SUPPORTED", False), XA_ATOM, 32, PropModeReplace,
                  reinterpret_cast<unsigned char*>(supported), 3);
  // Unlike a flush, a sync waits until the server has handled the requests, so other clients see
  // all the properties once this returns.
  XSync(d, False);
}

// Plays the window manager's part: it writes the state and then gives the window its size. A false
// `maximized` leaves the property in place with an empty list, and the window goes to the top left
// corner in both cases.
void X11Probe::set_maximized(unsigned long window, bool maximized, int width, int height) const {
  Display* d = dpy(display_);
  Atom state = XInternAtom(d, "_NET_WM_STATE", False);
  Atom values[] = {XInternAtom(d, "_NET_WM_STATE_MAXIMIZED_VERT", False),
                   XInternAtom(d, "_NET_WM_STATE_MAXIMIZED_HORZ", False)};
  XChangeProperty(d, window, state, XA_ATOM, 32, PropModeReplace, reinterpret_cast<unsigned char*>(values),
                  maximized ? 2 : 0);
  XMoveResizeWindow(d, window, 0, 0, unsigned(width), unsigned(height));
  XSync(d, False);
}

void X11Probe::set_active_window(unsigned long window) const {
  Display* d = dpy(display_);
  Window root = DefaultRootWindow(d);
  Atom active = XInternAtom(d, "_NET_ACTIVE_WINDOW", False);
  // Zero stands for no active window and removes the property instead of storing a zero id.
  if (window == 0) {
    XDeleteProperty(d, root, active);
  } else {
    XChangeProperty(d, root, active, XA_WINDOW, 32, PropModeReplace, reinterpret_cast<unsigned char*>(&window), 1);
  }
  XSync(d, False);
}

std::vector<std::pair<int, int>> X11Probe::icon_sizes(unsigned long window) const {
  Display* d = dpy(display_);
  Atom type = None;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  std::vector<std::pair<int, int>> sizes;
  // Width, height and width x height pixels, image after image; 32-bit items arrive as longs.
  if (XGetWindowProperty(d, window, XInternAtom(d, "_NET_WM_ICON", False), 0, 1L << 24, False, XA_CARDINAL, &type,
                         &format, &count, &after, &data) != Success ||
      !data)
    return sizes;
  const auto* items = reinterpret_cast<const unsigned long*>(data);
  // A single 16 x 16 icon has 258 items: 256 pixels fit the 258 - 0 - 2 left, and i moves to 258,
  // which ends the loop. If only 200 items came, 256 exceeds 198 and the cut-off image is not
  // listed.
  for (unsigned long i = 0; format == 32 && i + 2 <= count;) {
    unsigned long w = items[i], h = items[i + 1];
    if (w == 0 || h == 0 || w * h > count - i - 2) break;
    sizes.emplace_back(int(w), int(h));
    i += 2 + w * h;
  }
  XFree(data);
  return sizes;
}

std::optional<X11Picture> X11Probe::picture(unsigned long window) const {
  Display* d = dpy(display_);
  XWindowAttributes attrs;
  // The server refuses to read pixels from a window that is not viewable, so that case is sorted
  // out before XGetImage.
  if (!d || !XGetWindowAttributes(d, window, &attrs) || attrs.map_state != IsViewable) return std::nullopt;
  XImage* image = XGetImage(d, window, 0, 0, unsigned(attrs.width), unsigned(attrs.height), AllPlanes, ZPixmap);
  if (!image) return std::nullopt;
  X11Picture out{attrs.width, attrs.height, {}};
  // Pixels are stored row by row from the top, with only the low 24 bits kept: 0xff336699 becomes
  // 0x336699, so the unused high byte cannot make equal colours differ.
  out.pixels.reserve(std::size_t(attrs.width) * std::size_t(attrs.height));
  for (int y = 0; y < attrs.height; ++y)
    for (int x = 0; x < attrs.width; ++x) out.pixels.push_back(std::uint32_t(XGetPixel(image, x, y) & 0xffffff));
  XDestroyImage(image);
  return out;
}

// Returns the number of distinct colours, which tells a blank window (1) from a drawn one; 0 means
// there was no picture or the file was not written.
std::size_t X11Probe::screenshot(unsigned long window, const std::filesystem::path& png) const {
  auto shot = picture(window);
  if (!shot) return 0;
  cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_RGB24, shot->width, shot->height);
  unsigned char* data = cairo_image_surface_get_data(surface);
  // Rows are addressed by cairo's stride, in bytes, which may be larger than width * 4.
  int stride = cairo_image_surface_get_stride(surface);
  std::set<std::uint32_t> colours;
  for (int y = 0; y < shot->height; ++y)
    for (int x = 0; x < shot->width; ++x) {
      const std::uint32_t v = shot->at(x, y);
      colours.insert(v);
      std::memcpy(data + y * stride + x * 4, &v, 4);
    }
  // Cairo has to be told that the pixels were changed behind its back before it uses the surface
  // again.
  cairo_surface_mark_dirty(surface);
  std::filesystem::create_directories(png.parent_path());
  bool written = cairo_surface_write_to_png(surface, png.c_str()) == CAIRO_STATUS_SUCCESS;
  cairo_surface_destroy(surface);
  return written ? colours.size() : 0;
}

}  // namespace tarnell::test

namespace tarnell::test {
namespace {

// Every window named `title` down to `depth` levels below `parent`, the nearer ones first.
void find_below(Display* d, Window parent, const std::string& title, int depth, std::vector<Window>& found) {
  Window root_return = 0, up = 0;
  Window* children = nullptr;
  unsigned int count = 0;
  if (!XQueryTree(d, parent, &root_return, &up, &children, &count)) return;
  for (unsigned int i = 0; i < count; ++i)
    if (window_name(d, children[i]) == title) found.push_back(children[i]);
  // All siblings are compared before any of their subtrees is entered. With a depth of 3, the
  // starting window's children and three further generations are compared.
  for (unsigned int i = 0; i < count && depth > 0; ++i) find_below(d, children[i], title, depth - 1, found);
  if (children) XFree(children);
}

}  // namespace

bool X11Probe::window_manager_present() const {
  if (!display_) return false;
  Display* d = dpy(display_);
  Atom check = XInternAtom(d, "_NET_SUPPORTING_WM_CHECK", False);
  Atom type = 0;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  bool named = XGetWindowProperty(d, DefaultRootWindow(d), check, 0, 1, False, XA_WINDOW, &type, &format, &count,
                                  &after, &data) == Success &&
               data && format == 32 && count == 1;
  const Window named_window = named ? static_cast<Window>(reinterpret_cast<unsigned long*>(data)[0]) : 0;
  if (data) XFree(data);
  if (!named) return false;
  // A window manager that ended leaves the root's name of its check window behind: only a check
  // window that still names itself belongs to a running one.
  data = nullptr;
  // The outputs still hold the first reply, and a failed request may leave them untouched.
  // Resetting them keeps the freed data from being read again.
  count = 0;
  Window own = 0;
  if (XGetWindowProperty(d, named_window, check, 0, 1, False, XA_WINDOW, &type, &format, &count, &after, &data) ==
          Success &&
      data && format == 32 && count == 1)
    own = static_cast<Window>(reinterpret_cast<unsigned long*>(data)[0]);
  if (data) XFree(data);
  return own == named_window;
}

// Searches below the top level too, since a window manager may wrap a program's window in a frame
// of its own. The first shown match wins; without one, the first hidden match is returned.
std::optional<X11Window> X11Probe::find_client(const std::string& title) const {
  if (!display_) return std::nullopt;
  Display* d = dpy(display_);
  std::vector<Window> windows;
  find_below(d, DefaultRootWindow(d), title, 3, windows);
  // A window of an earlier run in the same process may still be there, hidden: the shown one
  // is the one asked for.
  std::optional<X11Window> first;
  for (Window window : windows) {
    XWindowAttributes attrs;
    if (!XGetWindowAttributes(d, window, &attrs)) continue;
    int x = 0, y = 0;
    Window child = 0;
    // The attributes give a position relative to the parent, which may be a frame, so the window's
    // own corner is translated into root coordinates.
    XTranslateCoordinates(d, window, DefaultRootWindow(d), 0, 0, &x, &y, &child);
    X11Window found{window, attrs.map_state == IsViewable, x, y, attrs.width, attrs.height};
    if (found.mapped) return found;
    if (!first) first = found;
  }
  return first;
}

std::vector<std::string> X11Probe::net_wm_state(unsigned long window) const {
  std::vector<std::string> names;
  if (!display_) return names;
  Display* d = dpy(display_);
  Atom type = 0;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  // Property items of format 32 arrive as longs, the size of an Atom, so the data can be read as
  // an array of atoms. Up to 64 are fetched.
  if (XGetWindowProperty(d, window, XInternAtom(d, "_NET_WM_STATE", False), 0, 64, False, XA_ATOM, &type, &format,
                         &count, &after, &data) == Success &&
      data && format == 32) {
    auto* atoms = reinterpret_cast<Atom*>(data);
    for (unsigned long i = 0; i < count; ++i)
      if (char* name = XGetAtomName(d, atoms[i])) {
        names.emplace_back(name);
        XFree(name);
      }
  }
  if (data) XFree(data);
  return names;
}

bool X11Probe::iconic(unsigned long window) const {
  if (!display_) return false;
  Display* d = dpy(display_);
  Atom wm_state = XInternAtom(d, "WM_STATE", False);
  Atom type = 0;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  bool result = false;
  // WM_STATE serves as both the property's name and its type, and its first item is the state. A
  // window without the property counts as not iconic.
  if (XGetWindowProperty(d, window, wm_state, 0, 2, False, wm_state, &type, &format, &count, &after, &data) ==
          Success &&
      data && format == 32 && count >= 1)
    result = reinterpret_cast<long*>(data)[0] == IconicState;
  if (data) XFree(data);
  return result;
}

void X11Probe::pointer_move(int x, int y) const {
  if (!display_) return;
  // The coordinates are absolute, and -1 means the screen the pointer is on. The server treats the
  // motion as real input, so the windows beneath get their usual enter and motion events.
  XTestFakeMotionEvent(dpy(display_), -1, x, y, CurrentTime);
  XFlush(dpy(display_));
}

// Looks at viewable top-level windows only, of whichever program. The type property is a list, so
// a tooltip entry in any of the first eight places counts.
bool X11Probe::tooltip_shown() const {
  if (!display_) return false;
  Display* d = dpy(display_);
  Window root_return = 0, up = 0;
  Window* children = nullptr;
  unsigned int count = 0;
  if (!XQueryTree(d, DefaultRootWindow(d), &root_return, &up, &children, &count)) return false;
  const Atom kind = XInternAtom(d, "_NET_WM_WINDOW_TYPE", False);
  const Atom tooltip = XInternAtom(d, "_NET_WM_WINDOW_TYPE_TOOLTIP", False);
  bool shown = false;
  for (unsigned int i = 0; i < count && !shown; ++i) {
    XWindowAttributes attrs;
    if (!XGetWindowAttributes(d, children[i], &attrs) || attrs.map_state != IsViewable) continue;
    Atom type = 0;
    int format = 0;
    unsigned long n = 0, after = 0;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(d, children[i], kind, 0, 8, False, XA_ATOM, &type, &format, &n, &after, &data) == Success &&
        data && format == 32) {
      auto* atoms = reinterpret_cast<Atom*>(data);
      for (unsigned long k = 0; k < n; ++k) shown = shown || atoms[k] == tooltip;
    }
    if (data) XFree(data);
  }
  if (children) XFree(children);
  return shown;
}

void X11Probe::pointer_button(bool press) const {
  if (!display_) return;
  // Button 1 acts wherever the pointer is, so pointer_move comes first. A click takes two calls,
  // press then release, and moving between them makes a drag.
  XTestFakeButtonEvent(dpy(display_), 1, press ? True : False, CurrentTime);
  XFlush(dpy(display_));
}

}  // namespace tarnell::test
