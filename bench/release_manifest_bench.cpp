// Opening and validating release manifests at the sizes validation admits, against nlohmann-json's
// DOM parse of the same text, run in turns. Two documents:
//   signed  200,000 files and as many blocks as a signed envelope can carry (its document is
//           capped at 64 MiB): opened from the envelope (signature, zstd, reader), then validated;
//   limits  200,000 files and 2,000,000 blocks, the most validation accepts. Its text is far
//           above the envelope cap (a block alone takes some 100 bytes), so it is read from the
//           text itself, then validated.
// Both are protected ZEPSYS05 clients with an integrity reference, 50,000 packets and language-
// bound files, so that every step of validation has work. The goal: open (or read) and validate
// in under one second each; the DOM parse is printed for scale.
//
//   release_manifest_bench [rounds, default 3]

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <zstd.h>

#include <nlohmann/json.hpp>

#include "bench_support.hpp"
#include "release/release_envelope.hpp"
#include "release/release_integrity.hpp"
#include "release/release_manifest.hpp"
#include "release/release_manifest_validation.hpp"
#include "release/release_protected_client.hpp"
#include "release/release_signature.hpp"
#include "support/base64.hpp"
#include "support/sha256.hpp"

namespace {

using namespace tarnell;
using bench::median;
using release::Manifest;
using Clock = std::chrono::steady_clock;

// Total files in a generated manifest. The packets count towards it, since each one is also a file
// of the client, so kPackets must stay well below kFiles.
constexpr std::size_t kFiles = 200'000;
constexpr std::size_t kPackets = 50'000;

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// Four random 64-bit words, each written as 16 hex digits from its lowest four bits upwards, give
// 64 digits. That is the length of a SHA-256 digest, but no content stands behind it.
std::string hex64(std::mt19937_64& random) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out(64, '0');
  for (std::size_t i = 0; i < 64; i += 16) {
    std::uint64_t word = random();
    for (std::size_t j = 0; j < 16; ++j) out[i + j] = kHex[(word >> (4 * j)) & 0xf];
  }
  return out;
}

// A protected client: the profile's system folder with its required files, 50,000 packets,
// some thousand static files in the launch folder and its sibling "maps", log files excused by a
// dynamic rule, and the rest of the files (textures, sounds; several language-bound) outside the
// integrity roots. `blocks` blocks in all, spread over the files that have content.
Manifest make_manifest(std::size_t blocks) {
  // The seed is fixed, so the same `blocks` gives the same manifest on every call. blocks_that_fit
  // relies on this: the size it measured is the size main gets when it builds the document again.
  // Adding, removing or reordering a draw changes everything generated after it.
  std::mt19937_64 random(20261221);
  const auto& profile = *release::find_protected_profile("tarnell606");
  const std::string sys(profile.system_folder);
  Manifest m;
  m.format = 2;
  m.version = "606.2026.12.21";
  m.created = "2026-12-21T21:00:00Z";
  m.gameExecutable = sys + "/l2.exe";
  m.notes = {{"ru", {"Исправления", "Новые события"}}, {"en", {"Fixes", "New events"}}};
  m.localization = release::Localization{"en", {{"en", 0}, {"ru", 1}, {"uk", 2}}};

  // Appends a block and returns its index, which is how files refer to blocks. A raw block is
  // packed at its own size; the others count as a third smaller, so 3,000,000 bytes pack to
  // 2,000,000. A block of one byte stays at one, because 1 / 3 is 0.
  auto new_chunk = [&](std::uint64_t size) {
    static constexpr release::Codec kCodecs[] = {release::Codec::zstd, release::Codec::raw, release::Codec::br};
    const release::Codec codec = kCodecs[random() % 3];
    const std::uint64_t packed = codec == release::Codec::raw ? size : size - size / 3;
    m.chunks.push_back({hex64(random), size, packed, codec});
    return static_cast<std::uint32_t>(m.chunks.size() - 1);
  };
  // Appends a file with one new block per entry of `sizes`; an empty list makes an empty file. The
  // reference returned points into m.files and may dangle after the next add, so callers use it
  // within the same statement.
  auto add = [&](std::string path, std::vector<std::uint64_t> sizes, std::uint64_t mask = 0) -> release::File& {
    release::File f;
    f.path = std::move(path);
    // The file's size grows with its blocks, which keeps it equal to their sum.
    for (auto s : sizes) f.chunks.push_back(new_chunk(s)), f.size += s;
    f.sha256 = hex64(random);
    f.languageMask = mask;
    m.files.push_back(std::move(f));
    return m.files.back();
  };

  release::Protected p;
  p.format = 4;
  p.containerFormat = release::kZepsys05;
  p.profile = std::string(profile.name);
  p.release = m.version;
  p.container = sys + "/client.assets";
  for (const auto& pinned : profile.pinned)
    add(sys + "/" + std::string(pinned.name), {1'500'000}).sha256 = pinned.sha256;
  // These digests are copied from the file entries just added, so that the protected section and
  // the file list name the same values.
  p.loaderSha256 = add(sys + "/l2.exe", {3'000'000}).sha256;
  p.inputSha256 = add(sys + "/dinput8.dll", {200'000}).sha256;
  p.earlySha256 = add(sys + "/msimg32.dll", {100'000}).sha256;
  p.containerSha256 = add(p.container, {2'000'000}).sha256;
  std::vector<release::Packet> packets;
  // Packet sizes run from 48 to 131,047 bytes.
  for (std::size_t i = 0; i < kPackets; ++i) packets.push_back({hex64(random), 48 + random() % 131'000});
  // Sorted before the files are made, so the packet list and the packet files both follow
  // ascending digests.
  std::sort(packets.begin(), packets.end(), [](const auto& a, const auto& b) { return a.sha256 < b.sha256; });
  for (const auto& k : packets) {
    // The digest drawn inside add is replaced by the packet's own, so the file name, the file's
    // digest and the packet entry agree. A digest starting with 3fa lands in the subfolder 3f.
    add(p.container + ".blocks/" + k.sha256.substr(0, 2) + "/" + k.sha256 + ".bin", {k.size}).sha256 = k.sha256;
  }
  // Moved only now, as the loop above still reads the packets. After the next line `p` is empty
  // too, and later code goes through m.protectedClient.
  p.packets = std::move(packets);
  m.protectedClient = std::move(p);

  // Files that get the remaining blocks; the count of blocks each one takes is decided below.
  struct Pending {
    std::string path;
    std::uint64_t mask;
  };
  std::vector<Pending> pending;
  for (std::size_t i = 0; i < 6'000; ++i)
    pending.push_back({sys + "/lib" + std::to_string(i % 40) + "/m" + std::to_string(i) + ".dll", 0});
  for (std::size_t i = 0; i < 300; ++i) pending.push_back({sys + "/logs/run" + std::to_string(i) + ".log", 0});
  for (std::size_t i = 0; i < 8'000; ++i)
    pending.push_back({"maps/r" + std::to_string(i % 90) + "/t" + std::to_string(i) + ".map", 0});
  // m.files does not grow in this loop, only `pending` does, so it stops when both together reach
  // exactly kFiles.
  for (std::size_t i = 0; m.files.size() + pending.size() < kFiles; ++i) {
    // Of every ten files one gets mask 2 and one mask 4, the bits at positions 1 and 2 that the
    // localization gives to ru and uk. The rest keep 0, which manifest_text leaves out.
    const std::uint64_t mask = i % 10 == 0 ? 2 : i % 10 == 1 ? 4 : 0;
    pending.push_back({"textures/set" + std::to_string(i % 500) + "/Texture_" + std::to_string(i) + ".utx", mask});
  }
  // The system files and packets have already taken blocks out of the total. A `blocks` below that
  // number gives 0 here, where a plain unsigned subtraction would wrap to a huge count.
  const std::size_t left = blocks > m.chunks.size() ? blocks - m.chunks.size() : 0;
  for (std::size_t i = 0; i < pending.size(); ++i) {
    // Blocks spread evenly; a file without one is empty.
    const std::size_t count = left / pending.size() + (i < left % pending.size() ? 1 : 0);
    // The remainder of the division goes to the first files: 10 blocks over 4 files come out as 3,
    // 3, 2 and 2.
    std::vector<std::uint64_t> sizes;
    // Sizes run from 1 to 4,194,304 bytes; the added 1 rules out an empty block.
    for (std::size_t j = 0; j < count; ++j) sizes.push_back(1 + random() % 4'194'304);
    add(std::move(pending[i].path), std::move(sizes), pending[i].mask);
  }

  // The dynamic pattern starts with a root's name, "game", and not with the folder behind it. The
  // textures folder belongs to neither root.
  release::IntegrityRules rules{{{"game", sys}, {"maps", "maps"}},
                                {"game/*.log"},
                                std::vector<std::string>{m.protectedClient->container + ".blocks"}};
  // Built from the finished file list and the protected section, so both must be complete before
  // this call; a file added later would be absent from the reference.
  auto reference = release::build_integrity_reference(m, rules);
  if (!reference) {
    std::fprintf(stderr, "integrity: %s\n", reference.error().message.c_str());
    std::exit(1);
  }
  // The digest is taken while the reference still holds its text. The manifest member starts empty
  // and receives that text by move on the next statement, which avoids copying a long string.
  release::Integrity integrity{std::move(rules), "", sha256_hex(reference->text), reference->staticFiles,
                               reference->dynamicFiles};
  integrity.manifest = std::move(reference->text);
  m.integrity = std::move(integrity);
  return m;
}

// Writes a quoted JSON string, turning a"b into "a\"b". UTF-8 bytes pass through unchanged.
// Control characters other than newline and tab are not escaped, so `s` must not contain them.
void append_string(std::string& out, std::string_view s) {
  out += '"';
  for (char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\t': out += "\\t"; break;
      default: out += c;
    }
  }
  out += '"';
}

// Compact JSON, members in declaration order, as the release tools write it.
std::string manifest_text(const Manifest& m) {
  std::string out;
  // A rough estimate that spares repeated copying as the text grows: 110 bytes a block, 200 a
  // file, and the integrity text twice over to leave room for its escapes. A low estimate costs
  // only a reallocation.
  out.reserve(m.chunks.size() * 110 + m.files.size() * 200 + (m.integrity ? m.integrity->manifest.size() * 2 : 0));
  auto num = [&](std::uint64_t v) { out += std::to_string(v); };
  out += R"({"format":2,"version":)";
  append_string(out, m.version);
  out += R"(,"created":)";
  append_string(out, m.created);
  out += R"(,"gameExecutable":)";
  append_string(out, m.gameExecutable);
  out += R"(,"notes":)" + nlohmann::json(m.notes).dump() + R"(,"chunks":[)";
  for (std::size_t i = 0; i < m.chunks.size(); ++i) {
    const auto& c = m.chunks[i];
    out += i ? R"(,{"hash":")" : R"({"hash":")";
    out += c.hash.view();
    out += R"(","size":)";
    num(c.size);
    out += R"(,"packed":)";
    num(c.packed);
    out += R"(,"codec":")";
    out += release::codec_name(c.codec);
    out += "\"}";
  }
  out += R"(],"files":[)";
  for (std::size_t i = 0; i < m.files.size(); ++i) {
    const auto& f = m.files[i];
    out += i ? R"(,{"path":)" : R"({"path":)";
    append_string(out, f.path);
    out += R"(,"size":)";
    num(f.size);
    out += R"(,"sha256":")";
    out += f.sha256;
    out += R"(","preserve":)";
    out += f.preserve ? "true" : "false";
    out += R"(,"chunks":[)";
    for (std::size_t j = 0; j < f.chunks.size(); ++j) {
      if (j) out += ',';
      num(f.chunks[j]);
    }
    out += "]";
    // A mask of 0 is expressed by leaving the member out.
    if (f.languageMask) {
      out += R"(,"languageMask":)";
      num(f.languageMask);
    }
    out += "}";
  }
  // From here on the integrity section, its protectedPackets, the protected client with its
  // packets, and the localization are read without a check. A manifest passed in must have them
  // all, as those from make_manifest do.
  const auto& in = *m.integrity;
  out += R"(],"integrity":{"rules":{"roots":[)";
  for (std::size_t i = 0; i < in.rules.roots.size(); ++i) {
    out += i ? R"(,{"name":)" : R"({"name":)";
    append_string(out, in.rules.roots[i].name);
    out += R"(,"path":)";
    append_string(out, in.rules.roots[i].path);
    out += "}";
  }
  out += R"(],"dynamic":)" + nlohmann::json(in.rules.dynamic).dump() + R"(,"protectedPackets":)" +
         nlohmann::json(*in.rules.protectedPackets).dump() + R"(},"manifest":)";
  append_string(out, in.manifest);
  out += R"(,"sha256":")" + in.sha256 + R"(","staticFiles":)" + std::to_string(in.staticFiles) + R"(,"dynamicFiles":)" +
         std::to_string(in.dynamicFiles) + "}";
  const auto& p = *m.protectedClient;
  // These strings are joined without append_string, so none of them may contain a quote, a
  // backslash or a control character.
  out += R"(,"protectedClient":{"format":)" + std::to_string(p.format) + R"(,"profile":")" + p.profile +
         R"(","release":")" + p.release + R"(","container":")" + p.container + R"(","containerSha256":")" +
         p.containerSha256 + R"(","loaderSha256":")" + p.loaderSha256 + R"(","inputSha256":")" + p.inputSha256 +
         R"(","earlySha256":")" + p.earlySha256 + R"(","containerFormat":)" + std::to_string(p.containerFormat) +
         R"(,"packets":[)";
  for (std::size_t i = 0; i < p.packets->size(); ++i) {
    out += i ? R"(,{"sha256":")" : R"({"sha256":")";
    out += (*p.packets)[i].sha256 + R"(","size":)" + std::to_string((*p.packets)[i].size) + "}";
  }
  // Two pairs that each begin with a string make nlohmann build an object here, not an array.
  out += R"(]},"localization":)" +
         nlohmann::json{{"default", m.localization->default_}, {"languages", m.localization->languages}}.dump() + "}";
  return out;
}

// A file that cannot be opened yields an empty string, so the failure shows up only where the
// contents are used.
std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// The envelope of a document text, signed with the repository's test key.
std::string seal(const std::string& text) {
  // The keys are found from the source path recorded at compile time, two folders up from this
  // file. The source tree must still be there at run time, and a relative path depends on the
  // working directory.
  const auto keys = std::filesystem::path(__FILE__).parent_path().parent_path() / "tests/release/keys";
  auto key = release::read_private_key_pem(read_file(keys / "test-release-private.pem"));
  if (!key) {
    std::fprintf(stderr, "test key: %s\n", key.error().message.c_str());
    std::exit(1);
  }
  // The buffer starts at zstd's worst-case size, so the frame always fits, and is then cut to the
  // length actually written.
  std::string frame(ZSTD_compressBound(text.size()), '\0');
  frame.resize(ZSTD_compress(frame.data(), frame.size(), text.data(), text.size(), 3));
  // The signature covers the compressed frame, not the JSON text. The payload must carry exactly
  // these bytes.
  auto signature =
      release::sign_release_signature(*key, {reinterpret_cast<const std::uint8_t*>(frame.data()), frame.size()});
  if (!signature) std::exit(1);
  return R"({"format":2,"payload":")" + base64_encode(frame) + R"(","signature":")" + base64_encode(*signature) + "\"}";
}

std::string public_key() {
  const auto keys = std::filesystem::path(__FILE__).parent_path().parent_path() / "tests/release/keys";
  return read_file(keys / "test-release-public.pem");
}

// The most blocks whose document still fits the envelope's cap, from two trial sizes.
std::size_t blocks_that_fit() {
  // The file count is the same at both sizes, so the difference in length comes from blocks alone.
  // Block indexes have six digits from 100,000 to 999,999, which keeps the growth close to a
  // straight line.
  const std::size_t a = 250'000, b = 350'000;
  const double sa = static_cast<double>(manifest_text(make_manifest(a)).size());
  const double sb = static_cast<double>(manifest_text(make_manifest(b)).size());
  const double per_block = (sb - sa) / static_cast<double>(b - a);
  // Aims at 99.5 % of the cap. With lengths of 60,000,000 and 72,000,000 bytes, a block costs 120
  // and the guess for a 64 MiB cap is 306,444. If the first trial is already above the target, the
  // step is negative and the guess falls below `a`.
  auto guess =
      static_cast<std::size_t>(a + (static_cast<double>(release::kMaxSignedDocumentBytes) * 0.995 - sa) / per_block);
  while (manifest_text(make_manifest(guess)).size() > release::kMaxSignedDocumentBytes) guess -= guess / 200;
  // Each step back took off a 200th of the guess, so the result fits but can lie a little under
  // the true maximum.
  return guess;
}

// One entry per round in each list; equal indexes belong to the same round.
struct Times {
  std::vector<double> open, validate, dom;
};

// Measures one document. With an `envelope` the manifest is opened from it, and with null it is
// read from `text`; the DOM parse uses `text` either way. Returns false on an error or when the
// median misses the goal.
bool run(const char* name, const std::string& text, const std::string* envelope, int rounds) {
  const std::string key = public_key();
  auto open = [&]() -> tarnell::Result<Manifest> {
    return envelope ? release::open_signed_manifest(*envelope, key) : release::read_release_manifest(text);
  };
  {
    // An untimed pass first, which reports errors in full and brings the code and data into the
    // caches. The timed rounds take the same input and use the opened manifest on the strength of
    // this pass. Its copy is freed at the end of the block.
    auto m = open();
    if (!m) {
      std::fprintf(stderr, "%s: %s\n", name, m.error().full_text().c_str());
      return false;
    }
    if (auto st = release::validate_release_manifest(*m); !st) {
      std::fprintf(stderr, "%s: validation: %s\n", name, st.error().message.c_str());
      return false;
    }
    std::printf("%s: %.1f MiB document%s, %zu files, %zu blocks\n", name, text.size() / 1048576.0,
                envelope ? " in a signed envelope" : ", read from its text", m->files.size(), m->chunks.size());
  }
  Times t;
  for (int round = 0; round < rounds; ++round) {
    auto start = Clock::now();
    auto m = open();
    // Taken while the manifest is still alive, so the figure excludes freeing it.
    t.open.push_back(seconds_since(start));
    start = Clock::now();
    if (!release::validate_release_manifest(*m)) return false;
    t.validate.push_back(seconds_since(start));
    start = Clock::now();
    // Replacing the manifest frees its memory. That time is printed separately and is not part of
    // the goal.
    m = {};
    const double release_time = seconds_since(start);
    start = Clock::now();
    {
      // The inner block ends before the clock is read, so the DOM figure includes destroying the
      // DOM, unlike the figure for opening.
      auto dom = nlohmann::json::parse(text);
      if (dom.is_discarded()) return false;
    }
    t.dom.push_back(seconds_since(start));
    std::printf("  round %d: %s %.3f s, validate %.3f s, together %.3f s (freeing %.3f s); nlohmann DOM parse %.3f s\n",
                round + 1, envelope ? "open" : "read", t.open.back(), t.validate.back(),
                t.open.back() + t.validate.back(), release_time, t.dom.back());
  }
  // The median is taken over each round's sum, not by adding two medians. Opening in 0.4, 0.5 and
  // 0.9 s and validating in 0.5, 0.1 and 0.2 s gives sums of 0.9, 0.6 and 1.1 s, hence 0.9, where
  // the separate medians would add up to 0.7.
  std::vector<double> together;
  for (std::size_t i = 0; i < t.open.size(); ++i) together.push_back(t.open[i] + t.validate[i]);
  const double total = median(together);
  std::printf("  median: %s + validate %.3f s (goal: under 1 s) %s; against the DOM parse %.2f\n",
              envelope ? "open" : "read", total, total < 1.0 ? "ok" : "SLOWER THAN GOAL", total / median(t.dom));
  return total < 1.0;
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 3;
  bool ok = true;
  {
    // The block frees this text and its envelope before the larger document is built.
    const std::size_t blocks = blocks_that_fit();
    const std::string text = manifest_text(make_manifest(blocks));
    const std::string envelope = seal(text);
    ok = run("signed", text, &envelope, rounds) && ok;
  }
  {
    const std::string text = manifest_text(make_manifest(release::kMaxReleaseChunks));
    // The call stands to the left of &&, so this document is measured even when the first one
    // failed.
    ok = run("limits", text, nullptr, rounds) && ok;
  }
  // A missed goal gives exit status 1 just as an error does, so a script can act on it.
  return ok ? 0 : 1;
}
