#pragma once
// The read buffers of file checks spread over the blocking pool: one per check under way, made
// on first need and reused, so checking many files allocates no more than run at once.

#include <cstddef>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

namespace tarnell::client {

// Small enough that what one read copies into the buffer is still in the processor's cache when
// it is hashed (a quarter of the 512 KiB second-level cache of current processors). With 1 MiB
// the copy's cache misses cost as much as the hash: a full check of a warm client of 2 GiB took
// 3.0 s of CPU against 1.9 s at 128 or 256 KiB, and 64 KiB made no further difference.
inline constexpr std::size_t kReadBufferBytes = 131'072;

class ReadBuffers {
 public:
  class Lease {
   public:
    Lease(ReadBuffers& pool, std::unique_ptr<char[]> buffer) : pool_(pool), buffer_(std::move(buffer)) {}
    ~Lease() { pool_.give_back(std::move(buffer_)); }
    Lease(const Lease&) = delete;
    Lease& operator=(const Lease&) = delete;
    std::span<char> span() { return {buffer_.get(), kReadBufferBytes}; }

   private:
    ReadBuffers& pool_;
    std::unique_ptr<char[]> buffer_;
  };

  Lease take() {
    std::unique_ptr<char[]> buffer;
    {
      std::lock_guard lock(mutex_);
      if (!free_.empty()) {
        buffer = std::move(free_.back());
        free_.pop_back();
      }
    }
    if (!buffer) buffer = std::make_unique_for_overwrite<char[]>(kReadBufferBytes);
    return Lease(*this, std::move(buffer));
  }

 private:
  void give_back(std::unique_ptr<char[]> buffer) {
    std::lock_guard lock(mutex_);
    free_.push_back(std::move(buffer));
  }

  std::mutex mutex_;
  std::vector<std::unique_ptr<char[]>> free_;
};

}  // namespace tarnell::client
