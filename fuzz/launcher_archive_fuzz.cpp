// Fuzz target of the launcher archive: any bytes unpacked as the launcher's gzip tar package into
// a fresh folder of the scratch folder; nothing may land outside that folder.

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>

#include "fuzz_support.hpp"
#include "release/launcher_archive.hpp"

using namespace tarnell;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto& root = fuzz::scratch_folder();
  const int fd = ::memfd_create("launcher-archive", MFD_CLOEXEC);
  fuzz::require(fd >= 0, "memfd_create failed");
  fuzz::require(::write(fd, data, size) == static_cast<ssize_t>(size) && ::lseek(fd, 0, SEEK_SET) == 0,
                "cannot write the archive");
  (void)release::unpack_launcher_archive(fd, root / "unpacked");
  ::close(fd);
  for (const auto& entry : std::filesystem::directory_iterator(root))
    fuzz::require(entry.path().filename() == "unpacked", "the archive wrote beside its folder");
  return 0;
}
