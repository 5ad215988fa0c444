// Loads the toolkit half of the shell (libtarnell-desktop.so) from the program's own folder, once,
// and checks that its table was declared as the program's.

#include <dlfcn.h>

#include <atomic>
#include <mutex>
#include <system_error>

#include "platform/shell_library.hpp"

namespace tarnell::platform {

namespace {

std::once_flag load_once;
std::atomic<const DesktopCalls*> loaded{nullptr};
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
  using Entry = const DesktopCalls* (*)();
  auto entry = reinterpret_cast<Entry>(::dlsym(handle, kDesktopCallsSymbol));
  const DesktopCalls* calls = entry != nullptr ? entry() : nullptr;
  if (calls == nullptr || calls->size != sizeof(DesktopCalls) || calls->stamp != TARNELL_DESKTOP_STAMP) {
    // Left loaded: nothing of it ran but its constructors, and unloading the toolkit is unsafe.
    load_error = "Библиотека окна от другой версии лаунчера: " + path.string();
    return;
  }
  loaded.store(calls, std::memory_order_release);
}

}  // namespace

std::filesystem::path desktop_library_path() {
  std::error_code ec;
  const std::filesystem::path program = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec || !program.is_absolute()) return {};
  return program.parent_path() / kDesktopLibraryFile;
}

Result<const DesktopCalls*> load_desktop_calls() {
  std::call_once(load_once, load);
  const DesktopCalls* calls = loaded.load(std::memory_order_acquire);
  if (calls == nullptr) return fail(load_error);
  return calls;
}

const DesktopCalls* loaded_desktop_calls() { return loaded.load(std::memory_order_acquire); }

}  // namespace tarnell::platform
