// Client folders and release blocks the client benchmarks make: file sizes spread about their
// mean or spread as a real client's are, the files of a release written with their manifest,
// and half-compressible block bytes.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "release/release_manifest.hpp"
#include "support/hex.hpp"
#include "support/sha256.hpp"

namespace tarnell::bench {

inline constexpr std::uint64_t kClientBlockBytes = 4'194'304;

// How the sizes of a benchmark client's files spread.
enum class SizeLayout {
  even,       // a quarter to seven quarters of the mean, evenly
  lognormal,  // as a game client's: many of a few KiB to a few MiB, a few of tens of MiB
};

// The layout a benchmark's leading option names ("--lognormal"), taken off its arguments.
inline SizeLayout take_layout_option(int& argc, char** argv) {
  if (argc > 1 && std::string_view(argv[1]) == "--lognormal") {
    for (int i = 1; i + 1 < argc; ++i) argv[i] = argv[i + 1];
    --argc;
    return SizeLayout::lognormal;
  }
  return SizeLayout::even;
}

inline const char* layout_name(SizeLayout layout) {
  return layout == SizeLayout::lognormal ? "log-normal sizes" : "even sizes";
}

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

// `count` log-normal sizes with a shape of 1.6, scaled to add up to about `total` and kept
// within 1 KiB and 256 MiB. With the mean of 2 GiB in 600 files the median comes out near
// 1 MiB, the tenth percentile near 130 KiB, the ninetieth near 8 MiB and a few files lie above
// 32 MiB, as in a real client. The normal deviates are drawn here (Box-Muller) rather than by
// the standard library, whose distributions may differ from one library to another: the
// same seed makes the same client everywhere.
inline std::vector<std::uint64_t> lognormal_file_sizes(std::uint64_t total, std::size_t count,
                                                       std::mt19937_64& random) {
  constexpr double kShape = 1.6;
  constexpr std::uint64_t kSmallest = 1024, kLargest = 256ull << 20;
  auto uniform = [&random] { return (static_cast<double>(random() >> 11) + 0.5) / 9007199254740992.0; };
  std::vector<double> raw(count);
  double raw_sum = 0;
  for (auto& r : raw) {
    r = std::exp(kShape * std::sqrt(-2 * std::log(uniform())) * std::cos(2 * M_PI * uniform()));
    raw_sum += r;
  }
  std::vector<std::uint64_t> sizes(count);
  // Clamping moves the sum; a few rounds of scaling bring it back.
  double scale = static_cast<double>(total) / raw_sum;
  for (int round = 0; round < 8; ++round) {
    std::uint64_t sum = 0;
    for (std::size_t i = 0; i < count; ++i) {
      sizes[i] = std::clamp<std::uint64_t>(static_cast<std::uint64_t>(raw[i] * scale), kSmallest, kLargest);
      sum += sizes[i];
    }
    if (sum == 0 || sum == total) break;
    scale *= static_cast<double>(total) / static_cast<double>(sum);
  }
  return sizes;
}

inline std::vector<std::uint64_t> file_sizes(SizeLayout layout, std::uint64_t total, std::size_t count,
                                             std::mt19937_64& random) {
  return layout == SizeLayout::lognormal ? lognormal_file_sizes(total, count, random)
                                         : spread_file_sizes(total, count, random);
}

// "median …, 10th percentile …, 90th …, largest …, N above 32 MiB" of a client's sizes.
inline std::string describe_sizes(std::vector<std::uint64_t> sizes) {
  if (sizes.empty()) return "no files";
  std::sort(sizes.begin(), sizes.end());
  auto at = [&sizes](double q) { return sizes[static_cast<std::size_t>(q * static_cast<double>(sizes.size() - 1))]; };
  auto text = [](std::uint64_t n) {
    char out[32];
    if (n >= (1u << 20))
      std::snprintf(out, sizeof out, "%.1f MiB", static_cast<double>(n) / 1048576.0);
    else
      std::snprintf(out, sizeof out, "%.0f KiB", static_cast<double>(n) / 1024.0);
    return std::string(out);
  };
  const auto above = std::count_if(sizes.begin(), sizes.end(), [](std::uint64_t n) { return n > (32u << 20); });
  return "median " + text(at(0.5)) + ", 10th percentile " + text(at(0.1)) + ", 90th " + text(at(0.9)) + ", largest " +
         text(sizes.back()) + ", " + std::to_string(above) + " above 32 MiB";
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
inline release::Manifest write_client_tree(const std::filesystem::path& root, std::uint64_t total, std::size_t count,
                                           SizeLayout layout = SizeLayout::even) {
  release::Manifest m = empty_release();
  std::mt19937_64 random(20261226);
  const auto sizes = file_sizes(layout, total, count, random);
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
