// The capture fixture on X11: an override-redirect window (no decoration, no focus) whose
// background is its colour, so the server itself repaints it on every exposure; requests of
// other threads run on the fixture's thread between its 10 ms event pumps.

#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/capture_fixture.hpp"

namespace zep::platform {

namespace {

// Drives a test window whose Xlib connection belongs to one thread. start() launches that thread
// and blocks until run() reports the window id, or 0 when no display opens. The painting, sizing
// and visibility methods hand a closure to call(), which queues it under the mutex and waits until
// run() has executed it and the server has processed it. Size, noise image and graphics context
// are therefore used on that thread without a lock, while the queue and the stop flag need the
// mutex. stop() ends the loop and joins the thread, after which start() may run again.
unsigned long pixelOf(FixtureColour c) {
  // Packs the channels as 0xRRGGBB: red 255, green 128, blue 0 gives 0xFF8000.
  return (static_cast<unsigned long>(c.red) << 16) | (static_cast<unsigned long>(c.green) << 8) | c.blue;
}

}  // namespace

struct CaptureFixture::Impl {
  std::thread thread;
  std::mutex mutex;
  std::deque<std::packaged_task<void()>> requests;
  bool stopping = false;
  Display* display = nullptr;
  Window window = 0;
  int width = 0;
  int height = 0;
  GC gc = nullptr;
  XImage* noise = nullptr;

  void run(FixtureColour colour, int x, int y, std::promise<std::uint64_t> ready) {
    display = XOpenDisplay(nullptr);
    if (display == nullptr) {
      ready.set_value(0);
      return;
    }
    const int screen = DefaultScreen(display);
    XSetWindowAttributes attributes{};
    attributes.override_redirect = True;
    attributes.background_pixel = pixelOf(colour);
    attributes.event_mask = ExposureMask | StructureNotifyMask;
    window = XCreateWindow(display, RootWindow(display, screen), x, y, static_cast<unsigned>(width),
                           static_cast<unsigned>(height), 0, DefaultDepth(display, screen), InputOutput,
                           DefaultVisual(display, screen), CWOverrideRedirect | CWBackPixel | CWEventMask, &attributes);
    XStoreName(display, window, "Zep capture test");
    XClassHint hint{const_cast<char*>("zep-capture-fixture"), const_cast<char*>("Zep.Stream.CaptureFixture")};
    XSetClassHint(display, window, &hint);
    XWMHints hints{};
    hints.flags = InputHint;
    hints.input = False;
    XSetWMHints(display, window, &hints);
    gc = XCreateGC(display, window, 0, nullptr);
    XMapRaised(display, window);
    // The round trip makes the server process the creation and mapping before the id is handed
    // out, so a client on another connection can already use it.
    XSync(display, False);
    ready.set_value(window);
    while (true) {
      std::deque<std::packaged_task<void()>> batch;
      {
        std::lock_guard lock(mutex);
        if (stopping) break;
        batch.swap(requests);
      }
      // The tasks run outside the lock, so other threads can queue more meanwhile; those land in
      // the emptied queue and form the next batch.
      for (auto& request : batch) request();
      // Events are only taken off the queue so that it does not grow; none needs an answer here.
      while (XPending(display) > 0) {
        XEvent event;
        XNextEvent(display, &event);
      }
      // Only an idle round sleeps, so a request waits about 10 ms at most before it is picked up,
      // and a busy queue is served without pauses.
      if (batch.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // Requests that came after the stop still complete (their futures wait).
    for (auto& request : requests) request();
    if (noise != nullptr) XDestroyImage(noise);
    XFreeGC(display, gc);
    XDestroyWindow(display, window);
    XSync(display, False);
    XCloseDisplay(display);
  }

  // Must not be called from the fixture's own thread: it would wait for a task that only that
  // thread can run.
  void call(std::function<void()> body) {
    std::packaged_task<void()> task([this, body = std::move(body)] {
      if (window == 0) return;
      body();
      // Xlib buffers requests; this sync means that when call() returns, the server has carried
      // out the change and not merely been sent it.
      XSync(display, False);
    });
    // The future has to be taken before the task is moved into the queue.
    auto done = task.get_future();
    {
      std::lock_guard lock(mutex);
      // Checked under the mutex that guards the stop flag, so nothing is queued once stopping is
      // set. run() can then work off the leftovers without the lock, and no caller waits on a task
      // nobody will run.
      if (!thread.joinable() || stopping) return;
      requests.push_back(std::move(task));
    }
    done.wait();
  }
};

CaptureFixture::CaptureFixture() : impl_(std::make_unique<Impl>()) {}

CaptureFixture::~CaptureFixture() { stop(); }

std::uint64_t CaptureFixture::start(FixtureColour colour, int x, int y, int width, int height) {
  // Joining an earlier run first lets the fields below be set without the lock, since no fixture
  // thread exists at that point.
  stop();
  impl_->stopping = false;
  impl_->width = width;
  impl_->height = height;
  std::promise<std::uint64_t> ready;
  auto handle = ready.get_future();
  impl_->thread = std::thread(&Impl::run, impl_.get(), colour, x, y, std::move(ready));
  const std::uint64_t window = handle.get();
  if (window == 0) {
    // run() has already returned in this case. Joining leaves the thread non-joinable, which makes
    // later call() and stop() do nothing.
    impl_->thread.join();
  }
  return window;
}

void CaptureFixture::repaint(FixtureColour colour) {
  impl_->call([this, colour] {
    // Setting the background does not touch the pixels already shown; the clear below paints them.
    XSetWindowBackground(impl_->display, impl_->window, pixelOf(colour));
    XClearWindow(impl_->display, impl_->window);
  });
}

void CaptureFixture::paintNoise(std::uint32_t seed) {
  impl_->call([this, seed] {
    Impl& f = *impl_;
    if (f.noise == nullptr || f.noise->width != f.width || f.noise->height != f.height) {
      if (f.noise != nullptr) XDestroyImage(f.noise);
      const int screen = DefaultScreen(f.display);
      // Xlib's XDestroyImage releases the pixel data with free(), so the buffer must come from
      // malloc. A 100 by 50 window takes 100 * 50 * 4 = 20000 bytes.
      auto* data = static_cast<char*>(std::malloc(static_cast<std::size_t>(f.width) * f.height * 4));
      f.noise = XCreateImage(f.display, DefaultVisual(f.display, screen),
                             static_cast<unsigned>(DefaultDepth(f.display, screen)), ZPixmap, 0, data,
                             static_cast<unsigned>(f.width), static_cast<unsigned>(f.height), 32, 0);
    }
    // xorshift32: cheap enough that the painter costs far less than the capture it feeds.
    std::uint32_t state = seed * 2654435761u + 1;
    auto* words = reinterpret_cast<std::uint32_t*>(f.noise->data);
    const std::size_t count = static_cast<std::size_t>(f.noise->bytes_per_line / 4) * f.noise->height;
    // Each word follows from the one before, so the same seed and size give the same picture
    // again.
    for (std::size_t i = 0; i < count; ++i) {
      state ^= state << 13;
      state ^= state >> 17;
      state ^= state << 5;
      words[i] = state;
    }
    // The noise is drawn over the background and does not replace it: an area exposed later shows
    // the last repaint() colour again.
    XPutImage(f.display, f.window, f.gc, f.noise, 0, 0, 0, 0, static_cast<unsigned>(f.width),
              static_cast<unsigned>(f.height));
  });
}

void CaptureFixture::resize(int width, int height) {
  impl_->call([this, width, height] {
    // Stored on the fixture's thread, where paintNoise() compares them with its image and builds a
    // new one after a change.
    impl_->width = width;
    impl_->height = height;
    XResizeWindow(impl_->display, impl_->window, static_cast<unsigned>(width), static_cast<unsigned>(height));
  });
}

void CaptureFixture::hide() {
  impl_->call([this] { XUnmapWindow(impl_->display, impl_->window); });
}

void CaptureFixture::show() {
  impl_->call([this] { XMapRaised(impl_->display, impl_->window); });
}

void CaptureFixture::stop() {
  if (!impl_->thread.joinable()) return;
  {
    std::lock_guard lock(impl_->mutex);
    impl_->stopping = true;
  }
  // The window id is cleared only after the join, because requests still being worked off skip
  // their body when it is 0.
  impl_->thread.join();
  impl_->window = 0;
}

std::uint64_t CaptureFixture::window() const { return impl_->window; }

}  // namespace zep::platform
