// The client inspection on small client folders: which files it looks at, how it accepts them
// (the index fast path only on an exact match, else their digest), the blocks it finds in
// changed files and in staging files, the removals, the sizes, its refusals, what the writing
// form records and that the read-only form writes nothing.

#include "client/updater_inspection.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <optional>
#include <set>

#include "client/inspection_test_helpers.hpp"
#include "client/updater_lock.hpp"
#include "release/release_manifest_test_helpers.hpp"
#include "support/async.hpp"
#include "support/sha256.hpp"

namespace tarnell::client {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::ClientFixture;

std::vector<std::string> fetched(const UpdatePlan& plan) {
  std::vector<std::string> paths;
  for (auto index : plan.files_to_fetch) paths.push_back(plan.release.manifest.files[index].path);
  return paths;
}

// The places of a block's content, as "path@offset".
std::vector<std::string> places(const UpdatePlan& plan, std::string_view content) {
  std::vector<std::string> out;
  auto found = plan.local_blocks.find(sha256_hex(content));
  if (found == plan.local_blocks.end()) return out;
  for (const auto& place : found->second) out.push_back(place.path + "@" + std::to_string(place.offset));
  return out;
}

std::string failure(const Result<UpdatePlan>& plan) { return plan ? "success" : plan.error().message; }

// A client of common files with a localization (en bit 0, ru bit 1; ru chosen).
void localized_client(ClientFixture& c) {
  c.manifest().localization = release::Localization{"en", {{"en", 0}, {"ru", 1}}};
  c.add("system/L2.exe", "loader");
  c.add("system/Core.dll", "core");
  c.add("System2/x.dat", "first folder begins with system");
  c.add("sys/y.dat", "not a system folder");
  c.add("maps/World.map", "world");
  c.add("data/WindowsInfo.ini", "never looked at");
  c.add("text/en.dat", "english").languageMask = 0b01;
  c.add("text/ru.dat", "russian").languageMask = 0b10;
}

TEST(ClientInspection, SelectsFilesByClassLanguageAndIndex) {
  // Nothing is installed, so every selected file is to be fetched: the fetch list shows the
  // selection.
  ClientFixture c;
  localized_client(c);
  auto plan = inspect_client_folder(c.request());
  ASSERT_TRUE(plan) << plan.error().full_text();
  EXPECT_EQ(fetched(*plan), (std::vector<std::string>{"system/L2.exe", "system/Core.dll", "System2/x.dat", "sys/y.dat",
                                                      "maps/World.map", "text/ru.dat"}));
  EXPECT_EQ(plan->language, 1);

  // A current index (this version, this language, no download journal) excuses every file but
  // the game executable and files below a first folder "system...".
  ClientIndex current;
  current.version = "1.2.3";
  current.language = 1;
  c.write_index(current);
  plan = inspect_client_folder(c.request());
  ASSERT_TRUE(plan) << plan.error().full_text();
  EXPECT_EQ(fetched(*plan), (std::vector<std::string>{"system/L2.exe", "system/Core.dll", "System2/x.dat"}));
  // A full verification, or a check of every file, is not excused by the index.
  for (bool full : {true, false}) {
    auto r = c.request();
    (full ? r.full_verification : r.every_file) = true;
    plan = inspect_client_folder(r);
    ASSERT_TRUE(plan) << plan.error().full_text();
    EXPECT_EQ(plan->files_to_fetch.size(), 6u) << (full ? "full verification" : "every file");
  }

  // Not current: another language, another version, or a download journal.
  const struct {
    const char* name;
    std::optional<std::uint8_t> language;
    std::string version;
    bool journal;
  } not_current[] = {{"language", 0, "1.2.3", false},
                     {"no language", std::nullopt, "1.2.3", false},
                     {"version", 1, "1.2.2", false},
                     {"journal", 1, "1.2.3", true}};
  for (const auto& row : not_current) {
    SCOPED_TRACE(row.name);
    ClientIndex index;
    index.version = row.version;
    index.language = row.language;
    c.write_index(index);
    if (row.journal) c.write(".tarnell/update.json", R"({"version":"1.2.3","files":[],"done":[]})");
    plan = inspect_client_folder(c.request());
    ASSERT_TRUE(plan) << plan.error().full_text();
    EXPECT_EQ(plan->files_to_fetch.size(), 6u);
    fs::remove(c.path(".tarnell/update.json"));
  }

  // Another chosen language takes the other language's files; an unknown code the default's.
  for (const auto& [code, file] : {std::pair{"en", "text/en.dat"}, std::pair{"de", "text/en.dat"}}) {
    auto r = c.request();
    r.language = code;
    plan = inspect_client_folder(r);
    ASSERT_TRUE(plan) << plan.error().full_text();
    EXPECT_EQ(fetched(*plan).back(), file);
  }
}

// The quick check before a start hands media, protected packet blocks and the integrity set over
// to the game's own check.
TEST(ClientInspection, TheQuickCheckHandsFilesOverToTheGame) {
  ClientFixture c;
  c.manifest() = test::protected_manifest(5, 3);
  test::add_file(c.manifest(), "system/intro.bik", 40);
  test::attach_integrity(c.manifest(), c.manifest().integrity->rules);
  const auto& m = c.manifest();
  std::string loader_sha;
  for (const auto& f : m.files)
    if (f.path == m.gameExecutable) loader_sha = f.sha256;

  ClientIndex current;
  current.version = m.version;
  current.language = 1;  // ru
  c.write_index(current);

  LaunchCheck launch{"SYSTEM/L2.EXE", {}};
  launch.settings.enabled = true;
  launch.settings.deferProtectedPackets = true;
  launch.settings.deferredAssetRoots = {"system"};
  launch.settings.requiredPaths = {"system/msimg32.dll"};
  launch.settings.zepIntegrity.bootstraps = {loader_sha};
  launch.settings.zepIntegrity.files = {"system/dinput8.dll", "system/msimg32.dll"};

  auto expected_set = [&](bool quick) {
    std::vector<std::string> paths;
    for (const auto& f : m.files) {
      if (!f.path.starts_with("system/")) continue;  // a current index excuses the rest
      if (quick && (f.path.starts_with("system/client.assets.blocks/") || f.path == "system/intro.bik" ||
                    f.path == "system/dinput8.dll"))
        continue;
      paths.push_back(f.path);
    }
    return paths;
  };

  auto r = c.request();
  r.launch = launch;
  auto quick = inspect_client_folder(r);
  ASSERT_TRUE(quick) << quick.error().full_text();
  EXPECT_EQ(fetched(*quick), expected_set(true));
  EXPECT_EQ(quick->required_integrity_digest, m.integrity->sha256);

  // A loader that may not take the check over keeps the integrity set, but media and packet
  // blocks still go to the game; no digest is handed on.
  auto foreign = r;
  foreign.launch->settings.zepIntegrity.bootstraps = {std::string(64, 'f')};
  auto partial = inspect_client_folder(foreign);
  ASSERT_TRUE(partial) << partial.error().full_text();
  auto with_set = expected_set(true);
  with_set.insert(std::find(with_set.begin(), with_set.end(), "system/msimg32.dll"), "system/dinput8.dll");
  EXPECT_EQ(fetched(*partial), with_set);
  EXPECT_FALSE(partial->required_integrity_digest);

  // No quick form: the check disabled, an offline release, or an index that is not current.
  auto disabled = r;
  disabled.launch->settings.enabled = false;
  auto offline = r;
  offline.offline_release = true;
  for (auto* variant : {&disabled, &offline}) {
    auto plan = inspect_client_folder(*variant);
    if (variant == &offline) {
      ASSERT_FALSE(plan);
      EXPECT_EQ(plan.error().message, "Клиент требует обновления; дождитесь доступности сервиса обновлений");
      continue;
    }
    ASSERT_TRUE(plan) << plan.error().full_text();
    EXPECT_EQ(fetched(*plan), expected_set(false));
    EXPECT_FALSE(plan->required_integrity_digest);
  }
}

// The index vouches for a file only when it records this very release file and the file's
// current last-write time; anything else, or a check that must hash, reads the file.
TEST(ClientInspection, TheFastPathAcceptsOnlyAnExactMatch) {
  ClientFixture c;
  c.add("system/L2.exe", "loader");
  c.add("maps/World.map", std::string(1000, 'w'));
  c.install();
  // On the disk: same size, other content. Only the index can make it pass.
  c.write("maps/World.map", std::string(1000, 'x'));
  const IndexEntry exact = c.entry_for("maps/World.map");

  const struct {
    const char* name;
    std::function<void(IndexEntry&, InspectionRequest&)> change;
    bool accepted;
    // clang-format off
  } rows[] = {
      {"exact match", [](IndexEntry&, InspectionRequest&) {}, true},
      {"other time", [](IndexEntry& e, InspectionRequest&) { e.modified += 1; }, false},
      {"time unknown", [](IndexEntry& e, InspectionRequest&) { e.modified = kModifiedUnknown; }, false},
      {"other size", [](IndexEntry& e, InspectionRequest&) { e.size += 1; }, false},
      {"other digest", [](IndexEntry& e, InspectionRequest&) { e.sha256 = std::string(64, '0'); }, false},
      {"full verification", [](IndexEntry&, InspectionRequest& r) { r.full_verification = true; }, false},
      // A launch hashes what must always be verified; with verification enabled, a file that
      // requiredPaths names.
      {"launch, ordinary file", [](IndexEntry&, InspectionRequest& r) { r.launch = LaunchCheck{"system/L2.exe", {}}; },
       true},
      {"launch, required file",
       [](IndexEntry&, InspectionRequest& r) {
         r.launch = LaunchCheck{"system/L2.exe", {}};
         r.launch->settings.enabled = true;
         r.launch->settings.requiredPaths = {"maps"};
       },
       false},
  };
  // clang-format on
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto request = c.request();
    ClientIndex index = c.installed_index();
    index.version = "1.0";  // not current: every file is selected
    index.files["maps/World.map"] = exact;
    row.change(index.files["maps/World.map"], request);
    c.write_index(index);
    auto plan = inspect_client_folder(request);
    ASSERT_TRUE(plan) << plan.error().full_text();
    EXPECT_EQ(fetched(*plan).size(), row.accepted ? 0u : 1u);
  }
}

// A hashed file that matches is accepted and its index entry refreshed; one that differs is to
// be fetched, and its blocks are cut at the sizes the index recorded for it when they still add
// up to its size, else by content.
TEST(ClientInspection, ChangedFilesOfferTheirBlocks) {
  ClientFixture c;
  c.add("system/L2.exe", "loader");
  // Blocks of fixed sizes: only a cut at exactly these sizes finds them again.
  const std::string fixed = test::random_bytes_of(900'000, 1);
  c.add("maps/Fixed.map", fixed, {300'000, 300'000, 300'000});
  // Blocks where the content cuts them.
  const std::string cdc = test::random_bytes_of(6 << 20, 2);
  const auto cdc_sizes = test::content_block_sizes(cdc);
  ASSERT_GE(cdc_sizes.size(), 3u);
  c.add("maps/Moved.map", cdc, cdc_sizes);
  c.install();
  ClientIndex index = c.installed_index();
  index.version = "1.0";  // not current: every file is looked at

  // Same size, middle block changed. File times are as coarse as the kernel's clock tick, so
  // the index is told another time rather than trusting the rewrite to change it.
  std::string changed = fixed;
  changed[450'000] ^= 1;
  c.write("maps/Fixed.map", changed);
  index.files["maps/Fixed.map"].modified -= 1;
  // Content inserted at the front: another size, the recorded layout no longer fits.
  c.write("maps/Moved.map", "inserted" + cdc);
  // Same content, another time: hashed, accepted, entry refreshed.
  c.write("system/L2.exe", "loader");
  index.files["system/L2.exe"].modified -= 10'000'000;
  c.write_index(index);

  auto plan = inspect_client_folder(c.request());
  ASSERT_TRUE(plan) << plan.error().full_text();
  EXPECT_EQ(fetched(*plan), (std::vector<std::string>{"maps/Fixed.map", "maps/Moved.map"}));
  EXPECT_EQ(places(*plan, fixed.substr(0, 300'000)), std::vector<std::string>{"maps/Fixed.map@0"});
  EXPECT_EQ(places(*plan, fixed.substr(600'000)), std::vector<std::string>{"maps/Fixed.map@600000"});
  EXPECT_TRUE(places(*plan, fixed.substr(300'000, 300'000)).empty());
  EXPECT_EQ(places(*plan, changed.substr(300'000, 300'000)), std::vector<std::string>{"maps/Fixed.map@300000"})
      << "every block the chunker reports is recorded";
  // Content-defined: the first block took the inserted bytes; every later one is found again,
  // shifted by them.
  std::uint64_t offset = cdc_sizes[0];
  EXPECT_TRUE(places(*plan, cdc.substr(0, cdc_sizes[0])).empty());
  for (std::size_t i = 1; i < cdc_sizes.size(); ++i) {
    EXPECT_EQ(places(*plan, cdc.substr(offset, cdc_sizes[i])),
              std::vector<std::string>{"maps/Moved.map@" + std::to_string(offset + 8)});
    offset += cdc_sizes[i];
  }
  // Only the blocks without a place are downloaded (the fixture's packed size is size / 2 + 1).
  EXPECT_EQ(plan->download_bytes, (300'000 / 2 + 1) + (cdc_sizes[0] / 2 + 1));
  EXPECT_EQ(plan->write_bytes, fixed.size() + cdc.size());
  // The loader's blocks are local too, and its index entry took the new time.
  EXPECT_EQ(places(*plan, "loader"), std::vector<std::string>{"system/L2.exe@0"});
  EXPECT_EQ(c.read_index().files.at("system/L2.exe"), c.entry_for("system/L2.exe"));

  // The same changed file with a recorded layout that no longer adds up to its size: cut by
  // content, so the fixed blocks are not found.
  index.files["maps/Fixed.map"].chunkSizes = std::vector<std::uint64_t>{450'000, 450'001};
  c.write_index(index);
  plan = inspect_client_folder(c.request());
  ASSERT_TRUE(plan) << plan.error().full_text();
  EXPECT_TRUE(places(*plan, fixed.substr(0, 300'000)).empty());
  std::uint64_t at = 0;
  for (const std::uint64_t size : test::content_block_sizes(changed)) {
    EXPECT_EQ(places(*plan, changed.substr(at, size)),
              std::vector<std::string>{"maps/Fixed.map@" + std::to_string(at)});
    at += size;
  }
}

TEST(ClientInspection, PreservedFilesStayAsTheyAreUnlessMissing) {
  ClientFixture c;
  c.add("system/L2.exe", "loader");
  c.add("user.ini", "release settings").preserve = true;
  c.add("option.ini", "other settings").preserve = true;
  c.install("system/L2.exe");
  c.write("user.ini", "the player's own settings, longer");
  auto plan = inspect_client_folder(c.request());
  ASSERT_TRUE(plan) << plan.error().full_text();
  EXPECT_EQ(fetched(*plan), std::vector<std::string>{"option.ini"});
  EXPECT_TRUE(places(*plan, "the player's own settings, longer").empty());
  EXPECT_FALSE(c.read_index().files.contains("user.ini")) << "kept without an index entry";
}

// Staging files of an unfinished download: each whole block whose bytes are right is offered,
// others skipped.
TEST(ClientInspection, StagingFilesOfferTheirGoodBlocks) {
  ClientFixture c;
  c.add("system/L2.exe", "loader");
  const std::string a = test::random_bytes_of(3000, 3);
  c.add("maps/A.map", a, {1000, 1000, 1000});
  const std::string b = test::random_bytes_of(3000, 4);
  c.add("maps/B.map", b, {1000, 2000});
  c.install("system/L2.exe");
  std::string staged = a;
  staged[2500] ^= 1;
  c.write("maps/A.map.qvpart", staged + "trailing bytes");
  c.write("maps/B.map.qvpart", b.substr(0, 999));  // shorter than its first block
  auto plan = inspect_client_folder(c.request());
  ASSERT_TRUE(plan) << plan.error().full_text();
  EXPECT_EQ(places(*plan, a.substr(0, 1000)), std::vector<std::string>{"maps/A.map.qvpart@0"});
  EXPECT_EQ(places(*plan, a.substr(1000, 1000)), std::vector<std::string>{"maps/A.map.qvpart@1000"});
  EXPECT_TRUE(places(*plan, a.substr(2000)).empty());
  EXPECT_TRUE(places(*plan, b.substr(0, 1000)).empty());
  EXPECT_EQ(plan->download_bytes, (1000 / 2 + 1) + (1000 / 2 + 1) + (2000 / 2 + 1));
  EXPECT_TRUE(fs::exists(c.path("maps/A.map.qvpart"))) << "an update is under way: staging stays";
}

TEST(ClientInspection, RemovalsComeInTheIndexsByteOrder) {
  ClientFixture c;
  c.manifest().localization = release::Localization{"en", {{"en", 0}, {"ru", 1}}};
  c.add("system/L2.exe", "loader");
  c.install();
  const IndexEntry some = c.entry_for("system/L2.exe");
  auto entry = [&](std::uint64_t mask = 0, bool unknown = false) {
    IndexEntry e = some;
    e.languageMask = mask;
    e.unknownLanguage = unknown;
    return e;
  };
  ClientIndex index = c.installed_index();
  index.language = 1;
  index.version = "1.0";
  index.files["zeta.txt"] = entry();
  index.files["Old/X.dat"] = entry();
  index.files["alpha/b.txt"] = entry(0b10);
  index.files["text/en.dat"] = entry(0b01);                           // not of the chosen language
  index.files["system/client.assets.blocks/p.bin"] = entry(0, true);  // language unknown
  index.files["data/WindowsInfo.ini"] = entry();
  index.files["Launcher/old.dll"] = entry();  // overlaps the launcher folder: dropped, not refused
  c.write_index(index);
  auto r = c.request();
  r.launcher_folder = c.path("launcher");
  auto plan = inspect_client_folder(r);
  ASSERT_TRUE(plan) << plan.error().full_text();
  EXPECT_EQ(plan->removals, (std::vector<std::string>{"Old/X.dat", "alpha/b.txt", "zeta.txt"}));

  // With a current index only files that must always be verified go.
  index.version = "1.2.3";
  index.files["system/Gone.dll"] = entry();
  c.write_index(index);
  plan = inspect_client_folder(r);
  ASSERT_TRUE(plan) << plan.error().full_text();
  EXPECT_EQ(plan->removals, std::vector<std::string>{"system/Gone.dll"});

  // Unless the check looks at every file: a full verification or a check of every file.
  for (bool full : {true, false}) {
    auto every = r;
    (full ? every.full_verification : every.every_file) = true;
    plan = inspect_client_folder(every);
    ASSERT_TRUE(plan) << plan.error().full_text();
    EXPECT_EQ(plan->removals, (std::vector<std::string>{"Old/X.dat", "alpha/b.txt", "system/Gone.dll", "zeta.txt"}))
        << (full ? "full verification" : "every file");
  }
}

// An index that never recorded a language marks the packet blocks the release no longer names
// as of an unknown language, and every release path takes the release's language bits.
TEST(ClientInspection, TheIndexTakesTheReleasesLanguageBits) {
  ClientFixture c;
  c.manifest().localization = release::Localization{"en", {{"en", 0}, {"ru", 1}}};
  c.add("system/L2.exe", "loader");
  c.add("text/ru.dat", "russian").languageMask = 0b10;
  c.install();
  ClientIndex index = c.installed_index();
  index.files["text/ru.dat"].languageMask = 0;
  index.files["text/ru.dat"].unknownLanguage = true;
  index.files["system/Client.Assets.blocks/ab/x.bin"] = c.entry_for("system/L2.exe");
  c.write_index(index);
  auto plan = inspect_client_folder(c.request());
  ASSERT_TRUE(plan) << plan.error().full_text();
  EXPECT_TRUE(plan->removals.empty()) << "a block of unknown language is never removed";
  const auto stored = c.read_index();
  EXPECT_EQ(stored.files.at("text/ru.dat").languageMask, 0b10u);
  EXPECT_FALSE(stored.files.at("text/ru.dat").unknownLanguage);
  EXPECT_TRUE(stored.files.at("system/Client.Assets.blocks/ab/x.bin").unknownLanguage);
  EXPECT_EQ(stored.language, 1);
  EXPECT_EQ(stored.version, "1.2.3");
}

// A block needed by several files counts once; a block with any local place not at all.
TEST(ClientInspection, DownloadBytesCountDistinctBlocksWithoutALocalPlace) {
  ClientFixture c;
  c.add("system/L2.exe", "loader");
  c.add("a.dat", "shared" + std::string(10, 'a'), {6, 10});
  c.add("b.dat", "shared" + std::string(10, 'b'), {6, 10});
  c.add("c.dat", "sharedshared", {6, 6});
  c.install("system/L2.exe");
  auto plan = inspect_client_folder(c.request());
  ASSERT_TRUE(plan) << plan.error().full_text();
  EXPECT_EQ(plan->download_bytes, (6 / 2 + 1) + 2 * (10 / 2 + 1));
  EXPECT_EQ(plan->write_bytes, 16u + 16u + 12u);
  c.install("c.dat");  // now "shared" lies on the disk
  plan = inspect_client_folder(c.request());
  ASSERT_TRUE(plan) << plan.error().full_text();
  EXPECT_EQ(plan->download_bytes, 2 * (10 / 2 + 1));
  EXPECT_EQ(places(*plan, "shared"), (std::vector<std::string>{"c.dat@0", "c.dat@6"}));
}

TEST(ClientInspection, Refusals) {
  struct Row {
    const char* name;
    std::function<void(ClientFixture&, InspectionRequest&)> setup;
    std::string message;
  };
  auto stale_release = [](ClientFixture&, InspectionRequest& r) { r.release.stale = true; };
  // clang-format off
  const Row rows[] = {
      {"service folder first", [](ClientFixture& c, InspectionRequest& r) {
         r.release.manifest.files.push_back(r.release.manifest.files[0]);
         r.release.manifest.files.back().path = ".Tarnell/state.json";
         (void)c;
       }, "Служебный путь в обновлении"},
      {"staging file", [](ClientFixture&, InspectionRequest& r) {
         r.release.manifest.files.push_back(r.release.manifest.files[0]);
         r.release.manifest.files.back().path = "maps/a.QVPART";
       }, "Служебный путь в обновлении"},
      {"launcher folder", [](ClientFixture& c, InspectionRequest& r) { r.launcher_folder = c.path("maps"); },
       "Обновление пересекается с папкой лаунчера"},
      {"relative folder", [](ClientFixture&, InspectionRequest& r) { r.client_folder = "Client"; },
       "Нужна абсолютная папка без переходов к родителю"},
      {"stale, index of another version", stale_release,
       "Срок публикации клиента истёк; для установки или обновления нужен свежий выпуск"},
      {"stale, current index, file missing", [](ClientFixture& c, InspectionRequest& r) {
         auto index = c.installed_index();
         c.write_index(index);
         fs::remove(c.path("maps/World.map"));
         r.release.stale = true;
         r.launch = LaunchCheck{"system/L2.exe", {}};
         r.launch->settings.enabled = true;
         r.launch->settings.requiredPaths = {"maps"};
       }, "Для восстановления клиента нужен свежий указатель выпуска"},
      {"offline, file missing", [](ClientFixture& c, InspectionRequest& r) {
         fs::remove(c.path("maps/World.map"));
         r.offline_release = true;
       }, "Клиент требует обновления; дождитесь доступности сервиса обновлений"},
      {"another loader", [](ClientFixture&, InspectionRequest& r) { r.launch = LaunchCheck{"system/L2.bin", {}}; },
       "Загрузчик отличается от подписанного выпуска"},
      {"replacement journal, read-only", [](ClientFixture& c, InspectionRequest& r) {
         c.write(".tarnell/apply.json", "{}");
         r.mode = InspectionMode::read_only;
       }, "Предыдущая транзакция не восстановлена"},
      {"replacement journal unreadable", [](ClientFixture& c, InspectionRequest&) { c.write(".tarnell/apply.json", "{"); },
       "Не удалось восстановить незавершённое обновление"},
      {"cancelled", [](ClientFixture&, InspectionRequest& r) { r.cancel.cancel(); }, "Операция отменена"},
  };
  // clang-format on
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    ClientFixture c;
    c.add("system/L2.exe", "loader");
    c.add("maps/World.map", "world");
    c.add("maps/.TARNELL/inside.dat", "a second component may be called so");
    c.install();
    auto r = c.request();
    row.setup(c, r);
    const auto before = c.snapshot();
    auto plan = inspect_client_folder(r);
    EXPECT_EQ(failure(plan), row.message);
    if (!plan && plan.error().message == "Не удалось восстановить незавершённое обновление") {
      EXPECT_TRUE(plan.error().cause) << "the recovery failure is its cause";
    }
    EXPECT_EQ(c.snapshot(), before) << "a refusal writes nothing";
  }

  // An offline start with a complete client is fine.
  ClientFixture c;
  c.add("system/L2.exe", "loader");
  c.install();
  auto r = c.request();
  r.offline_release = true;
  EXPECT_EQ(failure(inspect_client_folder(r)), "success");
}

// A check that may write holds the lock alone; one before a game start makes do with the
// shared lock when another holder has it, and then writes nothing.
TEST(ClientInspection, AHeldFolderRefusesAWritingCheckAndDemotesAStartCheck) {
  ClientFixture c;
  c.add("system/L2.exe", "loader");
  c.add("DATA/Map.dat", "map");
  c.write("data/map.dat", "map");
  c.install("system/L2.exe");
  auto other = lock_client_update_shared(c.root());
  ASSERT_TRUE(other) << other.error().full_text();
  const auto before = c.snapshot();

  auto plan = inspect_client_folder(c.request());
  ASSERT_FALSE(plan);
  EXPECT_EQ(plan.error().message, "Не удалось заблокировать папку клиента для обновления");
  ASSERT_TRUE(plan.error().cause);
  EXPECT_EQ(plan.error().cause->message, "Папка клиента занята другой операцией");

  auto r = c.request();
  r.launch = LaunchCheck{"system/L2.exe", {}};
  plan = inspect_client_folder(r);
  ASSERT_TRUE(plan) << plan.error().full_text();
  EXPECT_EQ(fetched(*plan), std::vector<std::string>{"DATA/Map.dat"});
  EXPECT_EQ(c.snapshot(), before) << "no rename, no index";
}

TEST(ClientInspection, TheReadOnlyFormWritesNothing) {
  ClientFixture c;
  c.add("system/L2.exe", "loader");
  c.add("Maps/World.map", std::string(5000, 'w'), {2000, 3000});
  c.add("Maps/Other.map", "other");
  c.install("system/L2.exe");
  c.write("MAPS/World.map", std::string(4000, 'w'));  // another spelling, another size
  c.write("Maps/Other.map.qvpart", "other");
  c.write(".tarnell/update.json", R"({"version":"1.2.3","files":["Maps/Other.map"],"done":[]})");
  ClientIndex index;
  index.version = "1.2.2";
  index.files["stale.txt"] = c.entry_for("system/L2.exe");
  c.write_index(index);
  auto before = c.snapshot();

  auto r = c.request();
  r.mode = InspectionMode::read_only;
  auto plan = inspect_client_folder(r);
  ASSERT_TRUE(plan) << plan.error().full_text();
  EXPECT_EQ(fetched(*plan), (std::vector<std::string>{"Maps/World.map", "Maps/Other.map"}));
  EXPECT_EQ(plan->removals, std::vector<std::string>{"stale.txt"});
  EXPECT_EQ(places(*plan, "other"), std::vector<std::string>{"Maps/Other.map.qvpart@0"});
  EXPECT_EQ(c.snapshot(), before) << "no rename, no index, the journal and staging files kept";

  // A stale release reads only, whatever the mode: with a current index and nothing to do it is
  // usable, and the index is left as it is (a writing check would record the loader's entry).
  fs::remove(c.path(".tarnell/update.json"));
  index.version = "1.2.3";
  c.write_index(index);
  before = c.snapshot();
  r.mode = InspectionMode::writing_stale;
  r.release.stale = true;
  plan = inspect_client_folder(r);
  ASSERT_TRUE(plan) << plan.error().full_text();
  EXPECT_TRUE(plan->nothing_to_do());
  EXPECT_EQ(c.snapshot(), before);
}

// A writing check of a complete client records the release in the index and clears what an
// earlier download left.
TEST(ClientInspection, ACompleteClientIsRecordedAsOfTheRelease) {
  ClientFixture c;
  c.manifest().localization = release::Localization{"en", {{"en", 0}, {"ru", 1}}};
  c.add("system/L2.exe", "loader");
  c.add("maps/World.map", "world");
  c.install();
  c.write("maps/World.map.qvpart", "half");
  c.write(".tarnell/update.json", R"({"version":"1.2.2","files":["maps/World.map"],"done":[]})");
  auto plan = inspect_client_folder(c.request());
  ASSERT_TRUE(plan) << plan.error().full_text();
  EXPECT_TRUE(plan->nothing_to_do());
  EXPECT_FALSE(fs::exists(c.path(".tarnell/update.json")));
  EXPECT_FALSE(fs::exists(c.path("maps/World.map.qvpart")));
  const auto index = c.read_index();
  EXPECT_EQ(index.version, "1.2.3");
  EXPECT_EQ(index.language, 1);
  EXPECT_EQ(index.files.at("maps/World.map"), c.entry_for("maps/World.map"));

  // Checked again: the index is current, nothing is rewritten.
  const auto before = c.snapshot();
  plan = inspect_client_folder(c.request());
  ASSERT_TRUE(plan) << plan.error().full_text();
  EXPECT_EQ(c.snapshot(), before);
}

TEST(ClientInspection, ProgressReportsEachSelectedFileInOrder) {
  ClientFixture c;
  c.add("system/L2.exe", "loader");
  c.add("maps/A.map", std::string(300, 'a'));
  c.add("maps/B.map", std::string(700, 'b'));
  c.install();
  std::vector<TransferProgress> seen;
  auto r = c.request();
  r.progress = [&](const TransferProgress& p) { seen.push_back(p); };
  ASSERT_TRUE(inspect_client_folder(r));
  ASSERT_EQ(seen.size(), 3u);
  const std::uint64_t total = 6 + 300 + 700;
  const char* paths[] = {"system/L2.exe", "maps/A.map", "maps/B.map"};
  const std::uint64_t done[] = {6, 306, total};
  const std::uint64_t sizes[] = {6, 300, 700};
  for (std::size_t i = 0; i < 3; ++i) {
    TransferProgress expected;
    expected.phase = "check";
    expected.done = done[i];
    expected.total = total;
    expected.file = paths[i];
    expected.filesDone = static_cast<std::uint32_t>(i + 1);
    expected.filesTotal = 3;
    expected.fileDone = expected.fileTotal = sizes[i];
    EXPECT_EQ(seen[i], expected);
  }

  // Cancelled midway: the index stays unwritten.
  fs::remove(c.path(".tarnell/state.json"));
  seen.clear();
  r.progress = [&](const TransferProgress& p) {
    seen.push_back(p);
    r.cancel.cancel();
  };
  EXPECT_EQ(failure(inspect_client_folder(r)), "Операция отменена");
  EXPECT_EQ(seen.size(), 1u);
  EXPECT_FALSE(fs::exists(c.path(".tarnell/state.json")));
}

// Files checked side by side on the blocking pool give the plan, index and progress of a
// check one file after another.
TEST(ClientInspection, SpreadOverThePoolTheResultIsTheSame) {
  ClientFixture c;
  c.add("system/L2.exe", "loader");
  for (int i = 0; i < 60; ++i) {
    const std::string content = test::random_bytes_of(static_cast<std::size_t>(1000 + 997 * i), 100 + i);
    c.add("maps/f" + std::to_string(i) + ".dat", content, {500, content.size() - 500});
  }
  c.install();
  for (int i = 0; i < 60; i += 3) c.write("maps/f" + std::to_string(i) + ".dat", "changed " + std::to_string(i));
  for (int i = 1; i < 60; i += 7) fs::remove(c.path("maps/f" + std::to_string(i) + ".dat"));

  auto run = [&](bool on_pool) {
    fs::remove(c.path(".tarnell/state.json"));
    std::vector<std::string> progress;
    auto r = c.request();
    r.progress = [&](const TransferProgress& p) { progress.push_back(*p.file + " " + std::to_string(p.done)); };
    Result<UpdatePlan> plan = fail("not run");
    if (on_pool) {
      Runtime rt(2, 8);
      plan = rt.block_on(run_blocking([&] { return inspect_client_folder(r); }));
    } else {
      plan = inspect_client_folder(r);
    }
    EXPECT_TRUE(plan) << plan.error().full_text();
    std::vector<std::string> blocks;
    for (const auto& [hash, where] : plan->local_blocks)
      for (const auto& place : where) blocks.push_back(hash + " " + place.path + "@" + std::to_string(place.offset));
    std::sort(blocks.begin(), blocks.end());
    return std::tuple(fetched(*plan), blocks, plan->download_bytes, progress, c.read_index());
  };
  const auto alone = run(false);
  const auto spread = run(true);
  EXPECT_EQ(std::get<0>(alone).size(), 20u + 9u - 3u);  // changed, missing; f15, f36 and f57 both
  EXPECT_EQ(alone, spread);
}

}  // namespace
}  // namespace tarnell::client

namespace tarnell::client {
namespace {

// A file above 32 MiB is proved block by block in pieces spread over the pool: a changed byte
// in any piece, the file's first or last byte among them, makes it a file to fetch; an intact
// one is accepted; alone or on the pool alike.
TEST(ClientInspection, ALargeFileIsProvedInPiecesOfBlocks) {
  constexpr std::size_t kBlock = 1 << 20;
  const std::string content = test::random_bytes_of(40 * kBlock + 123, 7);
  std::vector<std::uint64_t> blocks(40, kBlock);
  blocks.push_back(123);
  const struct {
    const char* name;
    std::optional<std::size_t> flipped;  // the byte changed on the disk
  } cases[] = {{"intact", std::nullopt},
               {"first byte", 0},
               {"in the second piece", 33 * kBlock + 5},
               {"last byte", content.size() - 1}};
  for (const auto& the : cases) {
    for (const bool on_pool : {false, true}) {
      SCOPED_TRACE(std::string(the.name) + (on_pool ? " on the pool" : " alone"));
      ClientFixture c;
      c.add("system/L2.exe", "loader");
      c.add("maps/big.dat", content, blocks);
      c.install();
      if (the.flipped) {
        std::string changed = content;
        changed[*the.flipped] ^= 0x40;
        c.write("maps/big.dat", changed);
      }
      auto r = c.request();
      r.full_verification = true;
      Result<UpdatePlan> plan = fail("not run");
      if (on_pool) {
        Runtime rt(2, 8);
        plan = rt.block_on(run_blocking([&] { return inspect_client_folder(r); }));
      } else {
        plan = inspect_client_folder(r);
      }
      ASSERT_TRUE(plan) << plan.error().full_text();
      if (!the.flipped) {
        EXPECT_TRUE(fetched(*plan).empty());
        continue;
      }
      EXPECT_EQ(fetched(*plan), std::vector<std::string>{"maps/big.dat"});
    }
  }
}

}  // namespace
}  // namespace tarnell::client
