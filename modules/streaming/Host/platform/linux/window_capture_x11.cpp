// Window capture on X11: the window redirected off screen with XComposite (so a covered window
// keeps its contents), its pixmap read through MIT-SHM (plain XGetImage without it), XDamage as
// the frame event, and the pixmap named again after a size change or a new mapping.

#include <poll.h>
#include <sys/ipc.h>
#include <sys/shm.h>

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <X11/extensions/Xcomposite.h>
#include <X11/extensions/Xdamage.h>

#include <cstring>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>

#include "window_capture.hpp"

namespace zep {

namespace {

// Xlib's default error handler ends the process; a window that disappears under the capture is
// an ordinary event here. Errors are recorded per thread, and every display is used by one thread.
thread_local int lastXError = 0;

int recordXError(Display*, XErrorEvent* event) {
  lastXError = event->error_code;
  return 0;
}

void installErrorHandler() {
  static std::once_flag once;
  std::call_once(once, [] { XSetErrorHandler(recordXError); });
}

Display* openDisplay() {
  installErrorHandler();
  Display* display = XOpenDisplay(nullptr);
  if (display == nullptr) throw std::runtime_error("X display unavailable for window capture");
  return display;
}

// The window's attributes, or false when it is gone.
bool attributesOf(Display* display, Window window, XWindowAttributes& attributes) {
  lastXError = 0;
  const Status ok = XGetWindowAttributes(display, window, &attributes);
  return ok != 0 && lastXError == 0;
}

}  // namespace

struct WindowProbe::Impl {
  Display* display = nullptr;
};

WindowProbe::WindowProbe() : impl_(std::make_unique<Impl>()) {}

WindowProbe::~WindowProbe() {
  if (impl_->display != nullptr) XCloseDisplay(impl_->display);
}

WindowState WindowProbe::state(std::uint64_t window) {
  if (impl_->display == nullptr) impl_->display = openDisplay();
  XWindowAttributes attributes;
  if (window == 0 || !attributesOf(impl_->display, static_cast<Window>(window), attributes)) return WindowState::gone;
  return attributes.map_state == IsViewable ? WindowState::shown : WindowState::minimized;
}

struct WindowCapture::Impl {
  Display* display = nullptr;
  Window window = 0;
  int damageEvent = 0;
  Damage damage = 0;
  Pixmap pixmap = 0;
  PictureSize size;
  bool useShm = false;
  XImage* image = nullptr;
  XShmSegmentInfo shm{};
  bool dirty = true;          // the window drew since the last picture
  bool renamePixmap = false;  // mapped again: its contents moved to a new pixmap
  bool accelerated = true;

  void releaseImage() {
    if (image == nullptr) return;
    if (useShm) {
      XShmDetach(display, &shm);
      XSync(display, False);
    }
    XDestroyImage(image);  // frees the data of a plain image; the segment is detached below
    image = nullptr;
    if (useShm && shm.shmaddr != nullptr) {
      shmdt(shm.shmaddr);
      shm.shmaddr = nullptr;
    }
  }

  void releasePixmap() {
    if (pixmap != 0) XFreePixmap(display, pixmap);
    pixmap = 0;
  }

  // Names the window's off-screen pixmap and makes the shared image of its size.
  void namePixmap(const XWindowAttributes& attributes) {
    releaseImage();
    releasePixmap();
    lastXError = 0;
    pixmap = XCompositeNameWindowPixmap(display, window);
    XSync(display, False);
    if (lastXError != 0) {
      pixmap = 0;
      throw std::runtime_error("Window capture could not name the window's pixmap");
    }
    size = {static_cast<std::uint32_t>(attributes.width), static_cast<std::uint32_t>(attributes.height)};
    if (!useShm) return;
    image = XShmCreateImage(display, attributes.visual, static_cast<unsigned>(attributes.depth), ZPixmap, nullptr, &shm,
                            size.width, size.height);
    if (image == nullptr) throw std::runtime_error("Window capture could not make a shared image");
    const int id =
        shmget(IPC_PRIVATE, static_cast<std::size_t>(image->bytes_per_line) * image->height, IPC_CREAT | 0600);
    if (id < 0) {
      XDestroyImage(image);
      image = nullptr;
      throw std::runtime_error("Window capture could not make a shared memory segment");
    }
    shm.shmid = id;
    shm.shmaddr = image->data = static_cast<char*>(shmat(id, nullptr, 0));
    shm.readOnly = False;
    // Marked for removal at once: it goes when the last of this process and the server detaches.
    shmctl(id, IPC_RMID, nullptr);
    if (shm.shmaddr == reinterpret_cast<char*>(-1)) {
      shm.shmaddr = nullptr;
      image->data = nullptr;
      XDestroyImage(image);
      image = nullptr;
      throw std::runtime_error("Window capture could not attach shared memory");
    }
    lastXError = 0;
    XShmAttach(display, &shm);
    XSync(display, False);
    if (lastXError != 0) throw std::runtime_error("Window capture could not share memory with the X server");
  }

  // Reads the pixmap; null when the window vanished meanwhile.
  XImage* read() {
    lastXError = 0;
    if (useShm) {
      if (!XShmGetImage(display, pixmap, image, 0, 0, AllPlanes) || lastXError != 0) return nullptr;
      return image;
    }
    if (image != nullptr) XDestroyImage(image);
    image = XGetImage(display, pixmap, 0, 0, size.width, size.height, AllPlanes, ZPixmap);
    return lastXError == 0 ? image : nullptr;
  }

  // Takes the waiting events: drawings, size changes and new mappings.
  void drainEvents() {
    while (XPending(display) > 0) {
      XEvent event;
      XNextEvent(display, &event);
      if (event.type == damageEvent + XDamageNotify) {
        dirty = true;
      } else if (event.type == MapNotify) {
        renamePixmap = true;
        dirty = true;
      } else if (event.type == ConfigureNotify) {
        dirty = true;
      }
    }
    if (dirty && damage != 0) XDamageSubtract(display, damage, None, None);
  }

  void close() {
    if (display == nullptr) return;
    releaseImage();
    releasePixmap();
    if (damage != 0) XDamageDestroy(display, damage);
    damage = 0;
    if (window != 0) {
      XCompositeUnredirectWindow(display, window, CompositeRedirectAutomatic);
      XSelectInput(display, window, NoEventMask);
    }
    XSync(display, False);
    XCloseDisplay(display);
    display = nullptr;
    window = 0;
  }
};

WindowCapture::WindowCapture() : impl_(std::make_unique<Impl>()) {}

WindowCapture::~WindowCapture() { stop(); }

void WindowCapture::stop() { impl_->close(); }

bool WindowCapture::hasFrameEvent() const { return impl_->damage != 0; }

bool WindowCapture::acceleratedAvailable() const { return impl_->accelerated; }

void WindowCapture::start(std::uint64_t window) {
  stop();
  Impl& c = *impl_;
  c = Impl{};
  c.display = openDisplay();
  c.window = static_cast<Window>(window);
  int base = 0, error = 0;
  if (!XCompositeQueryExtension(c.display, &base, &error)) {
    c.close();
    throw std::runtime_error("Window capture needs the X Composite extension");
  }
  // Up to 25 looks, 40 ms apart, for a window that has not shown yet.
  XWindowAttributes attributes;
  bool exists = false;
  for (int attempt = 0; attempt < 25; ++attempt) {
    exists = attributesOf(c.display, c.window, attributes);
    if (!exists || (attributes.map_state == IsViewable && attributes.width >= 1 && attributes.height >= 1)) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(40));
  }
  if (!exists) {
    c.window = 0;
    c.close();
    throw std::runtime_error("Target game window is gone");
  }
  if (attributes.map_state != IsViewable || attributes.width < 1 || attributes.height < 1) {
    c.close();
    throw std::runtime_error("Target game window has zero capture size (minimized or display sleeping)");
  }
  if (attributes.depth != 24 && attributes.depth != 32) {
    c.close();
    throw std::runtime_error("Window capture supports 24- and 32-bit windows only");
  }
  XSelectInput(c.display, c.window, StructureNotifyMask);
  XCompositeRedirectWindow(c.display, c.window, CompositeRedirectAutomatic);
  int damageError = 0;
  if (XDamageQueryExtension(c.display, &c.damageEvent, &damageError)) {
    c.damage = XDamageCreate(c.display, c.window, XDamageReportNonEmpty);
  }
  int major = 0, minor = 0;
  Bool pixmaps = False;
  c.useShm = XShmQueryVersion(c.display, &major, &minor, &pixmaps) == True;
  try {
    c.namePixmap(attributes);
  } catch (const std::exception&) {
    if (!c.useShm) {
      c.close();
      throw;
    }
    // A server that cannot share memory with this process (another host, a container): plain
    // image requests instead.
    c.releaseImage();
    c.useShm = false;
    try {
      c.namePixmap(attributes);
    } catch (const std::exception&) {
      c.close();
      throw;
    }
  }
  c.dirty = true;
}

bool WindowCapture::waitFrame(std::chrono::milliseconds timeout) {
  Impl& c = *impl_;
  if (c.display == nullptr) return false;
  c.drainEvents();
  if (c.dirty) return true;
  pollfd fd{ConnectionNumber(c.display), POLLIN, 0};
  if (::poll(&fd, 1, static_cast<int>(timeout.count())) > 0) c.drainEvents();
  return c.dirty;
}

bool WindowCapture::grabFrame(CaptureFrame& frame, bool* minimized, std::uint32_t maxWidth, std::uint32_t maxHeight,
                              bool preferAccelerated) {
  if (minimized != nullptr) *minimized = false;
  Impl& c = *impl_;
  if (c.display == nullptr) return false;
  c.drainEvents();
  XWindowAttributes attributes;
  if (!attributesOf(c.display, c.window, attributes)) return false;
  if (attributes.map_state != IsViewable) {
    if (minimized != nullptr) *minimized = true;
    return false;
  }
  if (!c.dirty) return false;
  const PictureSize now{static_cast<std::uint32_t>(attributes.width), static_cast<std::uint32_t>(attributes.height)};
  if (c.renamePixmap || !(now == c.size)) {
    // The next picture has the new size (or comes from the new pixmap).
    const bool resized = !(now == c.size);
    c.namePixmap(attributes);
    c.renamePixmap = false;
    if (resized) return false;
  }
  PictureSize crop;
  if (!cropOfClient(c.size, crop)) return false;
  XImage* image = c.read();
  if (image == nullptr) {
    // Unmapped or destroyed between the look and the read: the next turn sees which.
    c.renamePixmap = true;
    return false;
  }
  if (image->bits_per_pixel != 32) throw std::runtime_error("Window capture supports 32-bit pixels only");
  c.dirty = false;
  const auto* pixels = reinterpret_cast<const std::uint8_t*>(image->data);
  const auto stride = static_cast<std::uint32_t>(image->bytes_per_line);
  if (preferAccelerated && c.accelerated) {
    const PictureSize out = fitToMaximum(crop, maxWidth, maxHeight);
    bgraToNv12Scaled(pixels, stride, crop.width, crop.height, out.width, out.height, frame);
    return true;
  }
  frame.width = crop.width;
  frame.height = crop.height;
  frame.stride = 4 * crop.width;
  frame.isNv12 = false;
  frame.bgra.resize(static_cast<std::size_t>(frame.stride) * crop.height);
  for (std::uint32_t row = 0; row < crop.height; ++row) {
    std::memcpy(frame.bgra.data() + static_cast<std::size_t>(row) * frame.stride,
                pixels + static_cast<std::size_t>(row) * stride, frame.stride);
  }
  return true;
}

}  // namespace zep
