// The JSON reader on a manifest-shaped document (a block table and a file list, 64 MiB unless
// given) against nlohmann-json's own DOM parse of the same text, run in turns. Our reader binds
// the document into typed records, as every launcher reader does. Prints each round and the ratio
// of the medians, reader time over DOM time (the goal is at most 2).
//
//   json_reader_bench [size in MiB, default 64] [rounds, default 5]

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "bench_support.hpp"
#include "support/json.hpp"

namespace {

// One entry of the block table. Files refer to it by its position in Manifest::chunks, not by its
// hash.
struct Chunk {
  std::string hash;
  std::uint64_t size = 0;
  std::uint64_t packed = 0;
  std::string codec;
};

// One entry of the file list. Its size is drawn independently of the blocks it names, so the
// document has a manifest's shape but its sizes do not add up.
struct File {
  std::string path;
  std::uint64_t size = 0;
  std::string sha256;
  bool preserve = false;
  // Indices into Manifest::chunks. make_manifest draws them below the block count, and the same
  // index may occur twice in one file.
  std::vector<std::uint32_t> chunks;
  std::uint64_t languageMask = 0;
};

struct Manifest {
  std::uint32_t format = 0;
  std::string version;
  std::string created;
  std::string gameExecutable;
  std::map<std::string, std::vector<std::string>> notes;
  std::vector<Chunk> chunks;
  std::vector<File> files;
};

}  // namespace

// A specialization of a template in tarnell::json cannot be declared inside the unnamed namespace,
// so that namespace closes before these three and opens again after them. The key strings have to
// match the ones make_manifest writes.
template <>
struct tarnell::json::Record<Chunk> {
  static constexpr std::string_view name = "Chunk";
  static constexpr auto members = std::tuple{required("hash", &Chunk::hash), required("size", &Chunk::size),
                                             required("packed", &Chunk::packed), required("codec", &Chunk::codec)};
};

template <>
struct tarnell::json::Record<File> {
  static constexpr std::string_view name = "File";
  static constexpr auto members =
      std::tuple{required("path", &File::path),     required("size", &File::size),
                 required("sha256", &File::sha256), required("preserve", &File::preserve),
                 required("chunks", &File::chunks), member("languageMask", &File::languageMask)};
};

template <>
struct tarnell::json::Record<Manifest> {
  static constexpr std::string_view name = "Manifest";
  static constexpr auto members = std::tuple{
      required("format", &Manifest::format),   required("version", &Manifest::version),
      required("created", &Manifest::created), required("gameExecutable", &Manifest::gameExecutable),
      member("notes", &Manifest::notes),       required("chunks", &Manifest::chunks),
      required("files", &Manifest::files),
  };
};

namespace {

using Clock = std::chrono::steady_clock;
using tarnell::bench::median;

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// Random lower-case digits that stand where a digest would, not the hash of anything. Each of four
// draws fills 16 digits, lowest nibble first: a word ending in 0x2f starts its group with "f2".
std::string hex64(std::mt19937_64& random) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out(64, '0');
  for (std::size_t i = 0; i < 64; i += 16) {
    std::uint64_t word = random();
    for (std::size_t j = 0; j < 16; ++j) out[i + j] = kHex[(word >> (4 * j)) & 0xf];
  }
  return out;
}

// A release manifest as the release server publishes it: pretty-printed with two-space indents,
// about one third block table and two thirds file list by size.
std::string make_manifest(std::size_t target) {
  // The fixed seed gives the same document on every run of one build for a given target, so runs
  // can be compared.
  std::mt19937_64 random(20261221);
  std::string out =
      "{\n  \"format\": 2,\n  \"version\": \"c591.2026.12.21\",\n"
      "  \"created\": \"2026-12-21T21:00:00Z\",\n"
      "  \"gameExecutable\": \"system-tarnell/L2.exe\",\n"
      "  \"notes\": {\n    \"ru\": [\"Исправления\", \"Новые \\\"события\\\"\"],\n"
      "    \"en\": [\"Fixes\"]\n  },\n  \"chunks\": [\n";
  // An entry takes about 135 bytes, so dividing by 150 keeps the table a little under a third. 64
  // MiB gives 149130 blocks.
  const std::size_t chunk_count = target / 3 / 150;
  for (std::size_t i = 0; i < chunk_count; ++i) {
    std::uint64_t size = 1 + random() % 4194304;
    out += i ? ",\n" : "";
    out += "    {\"hash\": \"" + hex64(random) + "\", \"size\": " + std::to_string(size) +
           ", \"packed\": " + std::to_string(size - size / 3) + ", \"codec\": \"zstd\"}";
  }
  out += "\n  ],\n  \"files\": [\n";
  // Runs on the length of the text, not on a count, so the result passes the target by at most one
  // entry and the closing brackets.
  for (std::size_t i = 0; out.size() < target; ++i) {
    out += i ? ",\n" : "";
    out += "    {\n      \"path\": \"system-tarnell/data/Textures" + std::to_string(i % 97) + "/file_" +
           std::to_string(i) + ".utx\",\n      \"size\": " + std::to_string(random() % 100000000) +
           ",\n      \"sha256\": \"" + hex64(random) + "\",\n      \"preserve\": false,\n      \"chunks\": [";
    std::size_t n = 1 + random() % 6;
    for (std::size_t j = 0; j < n; ++j)
      out += (j ? ", " : "") + std::to_string(random() % (chunk_count ? chunk_count : 1));
    out += "],\n      \"languageMask\": " + std::to_string(random() % 3) + "\n    }";
  }
  out += "\n  ]\n}\n";
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  // A size of 0, or text that is no number, leaves both lists empty, and the document is little
  // more than its header.
  const std::size_t mib = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 64;
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 5;
  const std::string text = make_manifest(mib << 20);

  // One untimed run of each checks that both read the document.
  auto ours = tarnell::json::parse<Manifest>(text);
  if (!ours) {
    std::fprintf(stderr, "reader failed: %s\n", ours.error().message.c_str());
    return 1;
  }
  // With its default arguments this parse throws on malformed text, so no check follows it.
  auto dom = nlohmann::json::parse(text);
  // Compares only the lengths of the two lists, not their contents.
  if (ours->files.size() != dom["files"].size() || ours->chunks.size() != dom["chunks"].size()) {
    std::fprintf(stderr, "the two reads disagree\n");
    return 1;
  }
  std::printf("document: %.1f MiB, %zu blocks, %zu files\n", text.size() / 1048576.0, ours->chunks.size(),
              ours->files.size());
  // Lets go of both documents before the timed rounds begin.
  ours = {};
  dom = {};

  std::vector<double> reader_times, dom_times, value_times;
  for (int round = 0; round < rounds; ++round) {
    auto start = Clock::now();
    {
      auto r = tarnell::json::parse<Manifest>(text);
      if (!r) return 1;
    }
    reader_times.push_back(seconds_since(start));

    start = Clock::now();
    {
      auto j = nlohmann::json::parse(text);
      if (j.is_discarded()) return 1;
    }
    dom_times.push_back(seconds_since(start));

    start = Clock::now();
    {
      // The same reader filling a generic value instead of typed records. This time is printed for
      // comparison and does not affect the exit code.
      auto v = tarnell::json::parse<tarnell::json::Value>(text);
      if (!v) return 1;
    }
    value_times.push_back(seconds_since(start));
    std::printf("round %d: reader %.3f s, nlohmann DOM %.3f s, reader into a DOM %.3f s\n", round + 1,
                reader_times.back(), dom_times.back(), value_times.back());
  }
  // Medians of 0.30 s and 0.20 s give 1.50, which meets the goal. Exactly 2.00 still passes;
  // anything above makes the program exit with 1.
  double ratio = median(reader_times) / median(dom_times);
  std::printf("reader / nlohmann DOM: %.2f (goal: at most 2.00) %s\n", ratio, ratio <= 2.0 ? "ok" : "SLOWER THAN GOAL");
  std::printf("reader into a DOM / nlohmann DOM: %.2f\n", median(value_times) / median(dom_times));
  return ratio <= 2.0 ? 0 : 1;
}
