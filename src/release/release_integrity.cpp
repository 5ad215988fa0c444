/*
 * Rebuilds the integrity reference of a release from its manifest and rules, then compares it with
 * the declared text, digest and counts. Validation and standalone building share one path: a
 * ReferenceBuilder lives for one call, and its build() reads the roots, the dynamic rules and the
 * packet folders, then sorts the manifest's files into those roots. That order matters, since
 * rules are checked against root names and a file is listed once both rule sets are known. The
 * first failure ends the build.
 */
#include "release/release_integrity.hpp"

#include <algorithm>
#include <set>
#include <unordered_set>
#include <vector>

#include "core/paths.hpp"
#include "support/ascii.hpp"
#include "support/hex.hpp"
#include "support/sha256.hpp"

namespace tarnell::release {
namespace {

// The name patterns that dynamic rules may name with placeholders.
constexpr std::string_view kDatedLog = "l2_????????_??????.txt";
constexpr std::string_view kSnapshot = "l2crashsnapshot_????????_??????.jpg";
constexpr std::string_view kPacketFolderSuffix = "/client.assets.blocks";

std::unexpected<Error> integrity_error(std::string_view what) { return fail("Integrity: " + std::string(what)); }

// Uppercase letters are refused, so callers lowercase first. Tabs and line breaks are refused too,
// which keeps a path from splitting the tab-separated lines of the reference text.
bool allowed_integrity_char(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || c == '.' || c == '_' || c == '-' || c == ' ' || c == '/' ||
         c == '(' || c == ')';
}

std::string replaced(std::string_view text, char from, char to) {
  std::string out(text);
  std::replace(out.begin(), out.end(), from, to);
  return out;
}

std::string_view last_component(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// The folder part of a path, "." when it has none.
std::string_view parent_folder(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? std::string_view(".") : path.substr(0, slash);
}

// `text` has the shape of `pattern`, each '?' of it standing for a decimal digit (or, with
// `question_marks`, also for a '?').
bool matches_pattern(std::string_view text, std::string_view pattern, bool question_marks) {
  if (text.size() != pattern.size()) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (pattern[i] != '?') {
      if (text[i] != pattern[i]) return false;
    } else if (!((text[i] >= '0' && text[i] <= '9') || (question_marks && text[i] == '?'))) {
      return false;
    }
  }
  return true;
}

// What the path of a dynamic rule inside its root may be.
bool allowed_dynamic_path(std::string_view inside) {
  // The .jpg extension is not in the list below, so the snapshot rule passes through its pattern,
  // where the rule text still holds its question marks.
  if (matches_pattern(inside, kSnapshot, true)) return true;
  // These two names must be the whole path inside the root, while the checks after them look at
  // the last component at any depth: "logs/running" passes, "logs/mtld3d_shaders.bin" does not.
  if (inside == "l2compiledshader.bin" || inside == "mtld3d_shaders.bin") return true;
  const std::string_view last = last_component(inside);
  if (last == "running" || last == "lock") return true;
  const std::size_t dot = last.rfind('.');
  if (dot == std::string_view::npos) return false;
  const std::string_view ext = last.substr(dot + 1);
  return ext == "lock" || ext == "ini" || ext == "log" || ext == "txt" || ext == "dmp" || ext == "tmp";
}

struct Root {
  std::string name;  // normalised
  std::string path;  // normalised, or "."
};

struct PacketFolder {
  std::string folder;  // normalised client path
};

// Lets the set be searched with a string_view without building a std::string; the standard gives
// both types the same hash for equal text.
struct TransparentHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};
using StringSet = std::unordered_set<std::string, TransparentHash, std::equal_to<>>;

// A block file of a packet folder: "<2 hex>/<64 hex, the first two the same>.bin", lowercase.
bool is_packet_block_name(std::string_view rest) {
  // 2 + 1 + 64 + 4 = 71 characters; testing the size first makes the fixed index and offsets below
  // valid.
  if (rest.size() != 71 || rest[2] != '/' || rest.substr(67) != ".bin") return false;
  if (!is_lower_hex(rest.substr(0, 2), 2) || !is_lower_hex(rest.substr(3, 64), 64)) return false;
  return rest.substr(0, 2) == rest.substr(3, 2);
}

// Serves one build: the lists and the text grow as members and build() moves the result out, so a
// second call would start from leftovers. The manifest and rules are held by reference and must
// outlive it.
class ReferenceBuilder {
 public:
  ReferenceBuilder(const Manifest& manifest, const IntegrityRules& rules) : manifest_(manifest), rules_(rules) {}

  Result<IntegrityReference> build() {
    const std::string_view exe = manifest_.gameExecutable;
    // "Game/System/run.exe" gives "game/system" and a bare "run.exe" gives ".". Lowercasing makes
    // it comparable with the normalised root paths.
    launch_ = exe.find('/') == std::string_view::npos ? std::string(".") : ascii_lower(parent_folder(exe));
    out_.text = "# Zep Integrity / release " + manifest_.version + "\n";
    TARNELL_TRY(read_roots());
    TARNELL_TRY(read_dynamic_rules());
    TARNELL_TRY(read_packet_folders());
    TARNELL_TRY(add_static_files());
    for (const auto& line : packet_lines_) out_.text += "packets\t" + line + "\n";
    for (const auto& rule : dynamic_) out_.text += "dynamic\t" + rule + "\n";
    out_.dynamicFiles = static_cast<std::uint32_t>(dynamic_.size());
    TARNELL_TRY(check_file_folder_conflicts());
    // The caps are checked on the finished text, which also makes the narrowing of the file count
    // below lossless.
    if (static_count_ > kMaxIntegrityStaticFiles || out_.text.size() > kMaxIntegrityTextBytes)
      return integrity_error("превышен размер");
    out_.staticFiles = static_cast<std::uint32_t>(static_count_);
    return std::move(out_);
  }

 private:
  Status read_roots() {
    if (rules_.roots.empty() || rules_.roots.size() > kMaxIntegrityRoots) return integrity_error("число корней");
    bool has_launch_root = false;
    for (const auto& given : rules_.roots) {
      Root root;
      root.name = TARNELL_TRY(normalise_integrity_path(given.name));
      root.path = given.path == "." ? std::string(".") : TARNELL_TRY(normalise_integrity_path(given.path));
      const bool repeated = std::any_of(roots_.begin(), roots_.end(),
                                        [&](const Root& r) { return r.name == root.name || r.path == root.path; });
      if (root.name.find('/') != std::string::npos || root.name.size() > kMaxIntegrityRootName || repeated)
        return integrity_error("повторный корень");
      // With launch folder "game/system", a root "game/maps" is a sibling and "maps" is not,
      // because their parents are "game" and ".". When the launch folder is ".", nothing counts as
      // a sibling, so "." is the one root accepted.
      const bool sibling = launch_ != "." && root.path != "." && !root.path.starts_with('.') &&
                           parent_folder(root.path) == parent_folder(launch_);
      if (root.path != launch_ && !sibling) return integrity_error("корень не сосед папки запуска");
      has_launch_root = has_launch_root || root.path == launch_;
      out_.text += "root\t" + root.name + "\t" +
                   std::string(root.path == launch_ ? std::string_view(".") : last_component(root.path)) + "\n";
      roots_.push_back(std::move(root));
    }
    if (!has_launch_root) return integrity_error("нет корня загрузчика");
    return {};
  }

  bool is_root_name(std::string_view name) const {
    return std::any_of(roots_.begin(), roots_.end(), [&](const Root& r) { return r.name == name; });
  }

  Status read_dynamic_rules() {
    for (const auto& given : rules_.dynamic) {
      std::string rule = ascii_lower(given);
      const std::size_t slash = rule.find('/');
      if (slash == std::string::npos) return integrity_error("правило без корня");
      const std::string_view inside = std::string_view(rule).substr(slash + 1);
      if (inside == "*.log" || inside == "*.dmp") {
        TARNELL_TRY(normalise_integrity_path(replaced(rule, '*', 'x')));
      } else if (inside == kDatedLog || inside == kSnapshot) {
        TARNELL_TRY(normalise_integrity_path(replaced(rule, '?', '0')));
      } else {
        rule = TARNELL_TRY(normalise_integrity_path(rule));
      }
      // Normalising keeps the length, so slash still marks the same place in rule. The view has to
      // be used up before rule is moved into the set.
      const std::string_view text = rule;
      if (!is_root_name(text.substr(0, slash)) || !allowed_dynamic_path(text.substr(slash + 1)) ||
          dynamic_.contains(rule))
        return integrity_error("неверное динамическое правило");
      dynamic_.insert(std::move(rule));
    }
    return {};
  }

  Status read_packet_folders() {
    if (!rules_.protectedPackets) return {};
    for (const auto& given : *rules_.protectedPackets) {
      std::string folder = TARNELL_TRY(normalise_integrity_path(given));
      if (!folder.ends_with(kPacketFolderSuffix)) return integrity_error("неверная папка пакетов");
      const Root* holder = nullptr;
      std::size_t holders = 0;
      for (const auto& root : roots_) {
        // The slash test keeps root "game/maps" from claiming "game/maps2/...". A root at "." is
        // skipped, so it cannot hold a packet folder.
        if (root.path != "." && folder.size() > root.path.size() && folder.starts_with(root.path) &&
            folder[root.path.size()] == '/') {
          holder = &root;
          ++holders;
        }
      }
      if (holders != 1) return integrity_error("неоднозначная папка пакетов");
      std::string qualified =
          TARNELL_TRY(normalise_integrity_path(holder->name + "/" + folder.substr(holder->path.size() + 1)));
      if (!packet_lines_.insert(std::move(qualified)).second) return integrity_error("повтор пакетов");
      packet_folders_.push_back({std::move(folder)});
    }
    return {};
  }

  // Which of the rules that cover whole name patterns a root has.
  struct RootPatterns {
    bool log = false, dmp = false, dated = false, snapshot = false;
  };
  RootPatterns patterns_of(const Root& root) const {
    auto has = [&](std::string_view inside) { return dynamic_.contains(root.name + "/" + std::string(inside)); };
    return {has("*.log"), has("*.dmp"), has(kDatedLog), has(kSnapshot)};
  }

  // An exact rule wins; otherwise the dated and snapshot patterns cover files directly in the
  // root, since they are matched against the whole inside path. The extension rules reach any
  // depth: "*.log" also covers "old/2/a.log".
  bool is_dynamic(const RootPatterns& root, std::string_view inside, std::string_view qualified) const {
    if (dynamic_.contains(qualified)) return true;
    if (matches_pattern(inside, kDatedLog, false)) return root.dated;
    if (matches_pattern(inside, kSnapshot, false)) return root.snapshot;
    const std::size_t dot = inside.rfind('.');
    if (dot == std::string_view::npos) return false;
    const std::string_view ext = inside.substr(dot + 1);
    return (ext == "log" && root.log) || (ext == "dmp" && root.dmp);
  }

  // `lowered` is the release path with its ASCII letters lowercased, `path` as written.
  bool is_packet_block(std::string_view lowered, std::string_view path) const {
    // The folder is matched in lowercase but the block name as written, so a name with uppercase
    // hex is not a block and is treated like other files. The offset fits both strings because
    // lowercasing keeps the length.
    for (const auto& p : packet_folders_) {
      if (lowered.size() > p.folder.size() && lowered.starts_with(p.folder) && lowered[p.folder.size()] == '/' &&
          is_packet_block_name(path.substr(p.folder.size() + 1)))
        return true;
    }
    return false;
  }

  Status add_static_files() {
    const auto& files = manifest_.files;
    // Every path with its ASCII letters lowercased, in one buffer: what the rules compare.
    std::string lower_buffer;
    // Offsets, not views, because the buffer can move while it grows. The extra end entry serves
    // the last file: paths "ab" and "cde" give 0, 2, 5, and lowered(1) takes 3 bytes from 2.
    std::vector<std::size_t> starts;
    starts.reserve(files.size() + 1);
    for (const auto& file : files) {
      starts.push_back(lower_buffer.size());
      lower_buffer += file.path;
    }
    starts.push_back(lower_buffer.size());
    for (char& c : lower_buffer) c = ascii_lower(c);
    auto lowered = [&](std::size_t i) {
      return std::string_view(lower_buffer).substr(starts[i], starts[i + 1] - starts[i]);
    };

    struct Member {
      // Uppercase and lowercase keys give different orders: '_' comes after 'Z' but before 'a', so
      // "ab" precedes "a_b" here and would follow it in lowercase.
      std::string upper;  // the sort key: the release path with its ASCII letters uppercased
      std::size_t index;
      bool operator<(const Member& other) const {
        return upper != other.upper ? upper < other.upper : index < other.index;
      }
    };
    std::vector<Member> members;
    std::string qualified;
    for (const auto& root : roots_) {
      members.clear();
      const bool whole = root.path == ".";
      const RootPatterns patterns = patterns_of(root);
      // Dynamic files and packet blocks are left out first; the order is that of the rest.
      for (std::size_t i = 0; i < files.size(); ++i) {
        const std::string_view l = lowered(i);
        if (!whole && !(l.size() > root.path.size() && l.starts_with(root.path) && l[root.path.size()] == '/'))
          continue;
        if (is_packet_block(l, files[i].path)) continue;
        const std::string_view inside = l.substr(whole ? 0 : root.path.size() + 1);
        qualified.assign(root.name).append("/").append(inside);
        if (is_dynamic(patterns, inside, qualified)) continue;
        Member m{files[i].path, i};
        for (char& c : m.upper) c = ascii_upper(c);
        members.push_back(std::move(m));
      }
      // By the upper-case path, byte by byte; the index keeps equal keys in release order.
      std::sort(members.begin(), members.end());
      for (const auto& member : members) {
        const std::size_t i = member.index;
        qualified.assign(root.name).append("/").append(lowered(i).substr(whole ? 0 : root.path.size() + 1));
        // A file marked preserve is accepted when a dynamic rule or packet folder has already
        // taken it out above; left among the static files it fails the build. The repeat test
        // catches two release paths that differ in case alone.
        if (files[i].preserve || qualified_.contains(qualified))
          return integrity_error("изменяемый или повторный файл");
        out_.text.append("file\t").append(qualified).append("\t").append(files[i].sha256).append("\n");
        qualified_.insert(qualified);
      }
      // A root whose files are all dynamic or packet blocks counts as empty too.
      if (members.empty()) return integrity_error("пустой корень");
      static_count_ += members.size();
    }
    return {};
  }

  // No static path may be the folder of another one.
  Status check_file_folder_conflicts() const {
    // Each prefix ending before a slash is looked up: for "main/data/a.bin" that is "main", then
    // "main/data", and a static file "main/data" would be the conflict. The set must already hold
    // the files of all roots.
    for (const std::string& q : qualified_) {
      for (std::size_t slash = q.find('/'); slash != std::string::npos; slash = q.find('/', slash + 1)) {
        if (qualified_.contains(std::string_view(q).substr(0, slash)))
          return integrity_error("конфликт файла и каталога");
      }
    }
    return {};
  }

  const Manifest& manifest_;
  const IntegrityRules& rules_;
  std::string launch_;
  std::vector<Root> roots_;
  std::set<std::string, std::less<>> dynamic_;  // ascending byte order, as the lines are written
  std::set<std::string, std::less<>> packet_lines_;
  std::vector<PacketFolder> packet_folders_;
  StringSet qualified_;
  std::size_t static_count_ = 0;
  IntegrityReference out_;
};

}  // namespace

Result<std::string> normalise_integrity_path(std::string_view text) {
  // Lowercasing comes first, so uppercase ASCII input is folded rather than refused.
  std::string path = ascii_lower(text);
  if (path.empty() || path.size() > kMaxIntegrityPathBytes ||
      !std::all_of(path.begin(), path.end(), allowed_integrity_char))
    return integrity_error("недопустимый путь");
  TARNELL_TRY(core::validate_relative_path(path));
  if (path.starts_with(' ') || path.find("/ ") != std::string::npos) return integrity_error("пробел перед именем");
  return path;
}

Result<IntegrityReference> build_integrity_reference(const Manifest& manifest, const IntegrityRules& rules) {
  return ReferenceBuilder(manifest, rules).build();
}

Status validate_integrity_rules(const Manifest& manifest, const Integrity& integrity) {
  const IntegrityReference reference = TARNELL_TRY(build_integrity_reference(manifest, integrity.rules));
  // Text and digest are judged separately so that the message can tell which one differs; a
  // matching text with another digest still fails.
  const bool text_equal = reference.text == integrity.manifest;
  const bool digest_equal = sha256_hex(reference.text) == integrity.sha256;
  if (text_equal && digest_equal && reference.staticFiles == integrity.staticFiles &&
      reference.dynamicFiles == integrity.dynamicFiles)
    return {};
  auto flag = [](bool b) { return std::string(b ? "true" : "false"); };
  return fail("Integrity: эталон не соответствует выпуску (текст: " + flag(text_equal) +
              ", SHA-256: " + flag(digest_equal) + ", файлы: " + std::to_string(integrity.staticFiles) + "/" +
              std::to_string(reference.staticFiles) + ", динамические: " + std::to_string(integrity.dynamicFiles) +
              "/" + std::to_string(reference.dynamicFiles) + ")");
}

}  // namespace tarnell::release
