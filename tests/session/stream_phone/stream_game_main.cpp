// The game of the end-to-end streaming run: stream_game WIDTH HEIGHT. Reads its stream token from
// the first line of standard input, opens a game window whose content changes on every frame,
// plays a tone on the default sound server and serves the input socket; prints "ready" and then
// one JSON line per input record. A line "size W H" resizes the window; the end of standard input
// ends the game with its tone.

#include <poll.h>
#include <pulse/error.h>
#include <pulse/simple.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "stream_host/host_helpers.hpp"

namespace {

// Frames are drawn faster than the host's highest rate (60 per second), so that every frame the
// host captures differs from the one before.
constexpr auto kFramePeriod = std::chrono::milliseconds(8);
// The tone: 440 Hz at half amplitude, 48 kHz stereo, written in blocks of 10 ms.
constexpr int kRate = 48'000;
constexpr int kBlockFrames = 480;

std::atomic<bool> g_stop{false};
std::atomic<std::uint32_t> g_width{0}, g_height{0};

// Plays until stopped; a missing sound server ends only the tone (the run then sees no audio).
void play_tone() {
  pa_sample_spec format{PA_SAMPLE_FLOAT32LE, kRate, 2};
  int error = 0;
  pa_simple* s =
      pa_simple_new(nullptr, "stream_game", PA_STREAM_PLAYBACK, nullptr, "tone", &format, nullptr, nullptr, &error);
  if (s == nullptr) {
    std::fprintf(stderr, "stream_game: no sound server: %s\n", pa_strerror(error));
    return;
  }
  std::vector<float> block(2 * kBlockFrames);
  std::uint64_t frame = 0;
  while (!g_stop) {
    for (int i = 0; i < kBlockFrames; ++i, ++frame) {
      const float v = 0.5f * static_cast<float>(std::sin(2.0 * M_PI * 440.0 * static_cast<double>(frame) / kRate));
      block[2 * i] = block[2 * i + 1] = v;
    }
    if (pa_simple_write(s, block.data(), block.size() * sizeof(float), &error) < 0) break;
  }
  pa_simple_free(s);
}

// A moving bar over a background whose shade changes each frame.
void draw_frames(xcb_connection_t* c, xcb_window_t window) {
  const xcb_gcontext_t gc = xcb_generate_id(c);
  xcb_create_gc(c, gc, window, 0, nullptr);
  for (std::uint32_t n = 0; !g_stop; ++n) {
    const auto width = static_cast<std::uint16_t>(g_width.load());
    const auto height = static_cast<std::uint16_t>(g_height.load());
    const std::uint32_t background = ((n * 7) & 0xff) << 16 | ((n * 3) & 0xff) << 8 | 0x40;
    xcb_change_gc(c, gc, XCB_GC_FOREGROUND, &background);
    const xcb_rectangle_t all{0, 0, width, height};
    xcb_poly_fill_rectangle(c, window, gc, 1, &all);
    const std::uint32_t bar = 0xffffff;
    xcb_change_gc(c, gc, XCB_GC_FOREGROUND, &bar);
    const xcb_rectangle_t moving{static_cast<std::int16_t>((n * 4) % width), 0, 16, height};
    xcb_poly_fill_rectangle(c, window, gc, 1, &moving);
    xcb_flush(c);
    std::this_thread::sleep_for(kFramePeriod);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) return 2;
  const auto width = static_cast<std::uint16_t>(std::atoi(argv[1]));
  const auto height = static_cast<std::uint16_t>(std::atoi(argv[2]));
  g_width = width;
  g_height = height;
  std::string token;
  if (!std::getline(std::cin, token)) return 2;
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (runtime == nullptr) return 2;

  xcb_connection_t* c = xcb_connect(nullptr, nullptr);
  if (xcb_connection_has_error(c)) return 3;
  xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
  const xcb_window_t window = xcb_generate_id(c);
  xcb_create_window(c, XCB_COPY_FROM_PARENT, window, screen->root, 0, 0, width, height, 0,
                    XCB_WINDOW_CLASS_INPUT_OUTPUT, screen->root_visual, 0, nullptr);
  const std::string wm_class = std::string("l2") + '\0' + "UnrealWWindowsViewportWindow" + '\0';
  xcb_change_property(c, XCB_PROP_MODE_REPLACE, window, XCB_ATOM_WM_CLASS, XCB_ATOM_STRING, 8, wm_class.size(),
                      wm_class.data());
  const std::string title = "Stream test game";
  xcb_change_property(c, XCB_PROP_MODE_REPLACE, window, XCB_ATOM_WM_NAME, XCB_ATOM_STRING, 8, title.size(),
                      title.data());
  auto* pid_atom = xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, 11, "_NET_WM_PID"), nullptr);
  const auto pid = static_cast<std::uint32_t>(::getpid());
  xcb_change_property(c, XCB_PROP_MODE_REPLACE, window, pid_atom->atom, XCB_ATOM_CARDINAL, 32, 1, &pid);
  std::free(pid_atom);
  xcb_map_window(c, window);
  std::free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));  // the server has it all

  zep::test::FakeGame game(runtime, token);
  game.window = window;  // the window the host captures, named in the bridge's replies
  // No sound device of the game's own (audio policy 3): its sound stays on the default output.
  game.refused_policies = 1u << 3;
  std::thread tone(play_tone);
  std::thread frames([&] { draw_frames(c, window); });
  std::puts("ready");
  std::fflush(stdout);

  // Input records as they arrive, and size requests, until standard input closes.
  std::size_t reported = 0;
  std::string pending;
  for (;;) {
    pollfd in{0, POLLIN, 0};
    if (::poll(&in, 1, 20) > 0) {
      char buffer[256];
      const ssize_t n = ::read(0, buffer, sizeof buffer);
      if (n <= 0) break;
      pending.append(buffer, static_cast<std::size_t>(n));
      for (auto end = pending.find('\n'); end != std::string::npos; end = pending.find('\n')) {
        unsigned w = 0, h = 0;
        if (std::sscanf(pending.substr(0, end).c_str(), "size %u %u", &w, &h) == 2 && w > 0 && h > 0) {
          const std::uint32_t size[] = {w, h};
          xcb_configure_window(c, window, XCB_CONFIG_WINDOW_WIDTH | XCB_CONFIG_WINDOW_HEIGHT, size);
          g_width = w;
          g_height = h;
          xcb_flush(c);
        }
        pending.erase(0, end + 1);
      }
    }
    const auto records = game.records();
    for (; reported < records.size(); ++reported) {
      const auto& r = records[reported];
      std::printf("{\"op\":%u,\"a\":%d,\"b\":%d}\n", r.op, r.a, r.b);
      std::fflush(stdout);
    }
  }
  g_stop = true;
  frames.join();
  tone.join();
  xcb_disconnect(c);
  return 0;
}
