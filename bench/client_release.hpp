// Client folders and release blocks the client benchmarks make: file sizes spread about their
// mean, the files of a release written with their manifest, and half-compressible block bytes.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "release/release_manifest.hpp"
#include "support/hex.hpp"
#include "support/sha256.hpp"

namespace tarnell::bench {

inline constexpr std::uint64_t kClientBlockBytes = 4'194'304;

// `count` sizes from a quarter to seven quarters of the mean, scaled to add up to `total`.
inline std::vector<std::uint64_t> spread_file_sizes(std::uint64_t total, std::size_t count, std::mt19937_64& random) {
  const std::uint64_t mean = total / count;
  std::vector<std::uint64_t> sizes(count);
  std::uint64_t sum = 0;
  for (auto& size : sizes) {
    size = count == 1 ? mean : mean / 4 + random() % (mean * 3 / 2 + 1);
    sum += size;
  }
  std::uint64_t placed = 0;
  for (std::size_t i = 0; i < count; ++i) {
    sizes[i] = i + 1 == count ? total - placed
                              : static_cast<std::uint64_t>(static_cast<double>(sizes[i]) * static_cast<double>(total) /
                                                           static_cast<double>(sum));
    placed += sizes[i];
  }
  return sizes;
}

// The release of version 1.0.0 whose game executable is system/L2.exe, without files yet.
inline release::Manifest empty_release() {
  release::Manifest m;
  m.format = 2;
  m.version = "1.0.0";
  m.created = "2030-01-01T00:00:00Z";
  m.gameExecutable = "system/L2.exe";
  return m;
}

// The path of file `i` of a benchmark client: the game executable first, one in twenty below
// "system", the rest in 40 data folders.
inline std::string client_file_path(std::size_t i) {
  if (i == 0) return "system/L2.exe";
  if (i % 20 == 0) return "system/s" + std::to_string(i) + ".dat";
  return "data/d" + std::to_string(i % 40) + "/f" + std::to_string(i) + ".dat";
}

// Writes `count` files of random bytes, about `total` in all, below `root` and returns the
// release that describes them (raw blocks of 4 MiB).
inline release::Manifest write_client_tree(const std::filesystem::path& root, std::uint64_t total, std::size_t count) {
  release::Manifest m = empty_release();
  std::mt19937_64 random(20261226);
  const auto sizes = spread_file_sizes(total, count, random);
  std::vector<std::uint64_t> words(kClientBlockBytes / 8);
  for (std::size_t i = 0; i < count; ++i) {
    release::File file;
    file.path = client_file_path(i);
    file.size = sizes[i];
    std::filesystem::create_directories((root / file.path).parent_path());
    std::ofstream out(root / file.path, std::ios::binary | std::ios::trunc);
    Sha256 whole;
    for (std::uint64_t at = 0; at < file.size; at += kClientBlockBytes) {
      const std::size_t n = static_cast<std::size_t>(std::min(kClientBlockBytes, file.size - at));
      for (auto& w : words) w = random();
      const std::string_view bytes(reinterpret_cast<const char*>(words.data()), n);
      out.write(bytes.data(), static_cast<std::streamsize>(n));
      whole.update(bytes);
      m.chunks.push_back({sha256_hex(bytes), n, n, release::Codec::raw});
      file.chunks.push_back(static_cast<std::uint32_t>(m.chunks.size() - 1));
    }
    if (!out) {
      std::fprintf(stderr, "cannot write %s\n", (root / file.path).c_str());
      std::exit(1);
    }
    const auto digest = whole.finish();
    file.sha256 = to_hex(std::span<const std::uint8_t>(digest.data(), digest.size()));
    m.files.push_back(std::move(file));
  }
  return m;
}

// Block content of four random bits a byte: zstd -3 stores it in a little over half its size.
inline std::string half_compressible_block(std::size_t size, std::uint64_t seed) {
  std::string out(size, '\0');
  std::uint64_t x = seed * 0x9e3779b97f4a7c15ull + 1;
  for (std::size_t i = 0; i < size; i += 8) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    const std::uint64_t v = (x & 0x0f0f0f0f0f0f0f0full) | 0x4040404040404040ull;
    for (std::size_t b = 0; b < 8 && i + b < size; ++b) out[i + b] = static_cast<char>(v >> (8 * b));
  }
  return out;
}

}  // namespace tarnell::bench
