// Loads the toolkit half of the shell (libtarnell-desktop.so) from the program's own folder, once,
// and asks its factory for the toolkit of the program's stamp; the entries that make an
// application or a tray icon load it.

#include <dlfcn.h>

#include <atomic>
#include <mutex>
#include <system_error>

#include "platform/linux/shell_software_gl.hpp"
#include "platform/shell_toolkit.hpp"

namespace tarnell::platform {

namespace {

std::once_flag load_once;
std::atomic<Toolkit*> loaded{nullptr};
std::string load_error;  // written before the call_once ends, read after it

void load() {
  const std::filesystem::path path = desktop_library_path();
  if (path.empty()) {
    load_error = "Не удалось найти папку программы";
    return;
  }
  // Global, as if the program were linked with it: the toolkit's own modules find its libraries.
  void* handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_GLOBAL);
  if (handle == nullptr) {
    const char* why = ::dlerror();
    load_error = std::string("Не удалось загрузить библиотеку окна: ") + (why != nullptr ? why : path.string());
    return;
  }
  auto factory = reinterpret_cast<ToolkitFactory>(::dlsym(handle, kToolkitFactorySymbol));
  Toolkit* toolkit = factory != nullptr ? factory(TARNELL_DESKTOP_STAMP) : nullptr;
  if (toolkit == nullptr) {
    // Left loaded: nothing of it ran but its constructors, and unloading the toolkit is unsafe.
    load_error = "Библиотека окна от другой версии лаунчера: " + path.string();
    return;
  }
  loaded.store(toolkit, std::memory_order_release);
}

}  // namespace

std::filesystem::path desktop_library_path() {
  std::error_code ec;
  const std::filesystem::path program = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec || !program.is_absolute()) return {};
  return program.parent_path() / kDesktopLibraryFile;
}

Result<Toolkit*> load_toolkit() {
  std::call_once(load_once, load);
  Toolkit* toolkit = loaded.load(std::memory_order_acquire);
  if (toolkit == nullptr) return fail(load_error);
  return toolkit;
}

Result<App> AppBuilder::build() {
  Toolkit* toolkit = TARNELL_TRY(load_toolkit());
  // In the program's own environment record, so that the programs it starts do not inherit them.
  static std::once_flag software_gl_once;
  std::call_once(software_gl_once, [] { linux_shell::apply_software_gl_variables(); });
  return App(TARNELL_TRY(toolkit->build(std::move(parts_))));
}

Status show_message_window(const std::string& title, const std::string& text) {
  Toolkit* toolkit = TARNELL_TRY(load_toolkit());
  return toolkit->show_message_window(title, text);
}

Result<TrayIcon> TrayIcon::create(const App& app, const Menu& menu, TrayOptions options) {
  if (!app) return fail(std::string(kAppClosedText));
  Toolkit* toolkit = TARNELL_TRY(load_toolkit());
  return TrayIcon(TARNELL_TRY(toolkit->create_tray(*menu.impl_, std::move(options))));
}

}  // namespace tarnell::platform

#ifdef __SANITIZE_ADDRESS__
// The sanitizer build loads the toolkit half as the shipped program does. The sanitizer run-time of
// GCC 12 takes a block of dynamic thread storage, which only libraries
// loaded after the start have, for one of glibc 2.19's layout when its address lies 16 bytes past a
// page boundary, and records the two words before it as the block's range; LeakSanitizer's tracer
// then crashes on that range at the leak check. Without the interception of __tls_get_addr the
// run-time records no such range; the leak check still scans every heap block, stack and static
// thread storage, but not those dynamic blocks (which, outside the toolkit's own libraries, no code
// of this program has). ASAN_OPTIONS can still turn the interception back on.
extern "C" [[gnu::visibility("default"), gnu::used]] const char* __asan_default_options() {
  return "intercept_tls_get_addr=0";
}
#endif
