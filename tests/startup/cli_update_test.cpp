// install, check and repair from a terminal: `update` and `verify` run as the real program
// against a release server double with real blocks, a Ctrl+C in the middle of a download and the
// run after it, and `doctor` on the installed client.

#include <gtest/gtest.h>

#include <signal.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <string>

#include "client/update_test_helpers.hpp"
#include "platform/files.hpp"
#include "release/release_server_helpers.hpp"
#include "startup/cli_operation_helpers.hpp"

namespace tarnell::test {
namespace {

namespace fs = std::filesystem;

constexpr std::size_t kBlock = 64 * 1024;
const std::string kSuccess = "{\"verified\":true}\n";

std::string check_result(std::size_t write, std::size_t remove, std::uint64_t download) {
  return nlohmann::json({{"delete", remove}, {"downloadBytes", download}, {"verified", false}, {"write", write}})
             .dump() +
         "\n";
}

ReleaseBuilder first_release() {
  ReleaseBuilder release("1.0.0");
  release.add("system/L2.exe", seeded_bytes(3 * kBlock + 100, 1, false), kBlock, release::Codec::raw);
  release.add("system/Core.dll", seeded_bytes(4 * kBlock, 2), kBlock);
  release.add("system/Old.dll", seeded_bytes(kBlock / 2, 3), kBlock);
  release.add("Карты/Мир дракона.map", seeded_bytes(5 * kBlock + 7, 4, false), kBlock, release::Codec::br);
  release.add("readme.txt", "", kBlock);
  return release;
}

// The phases of the progress lines, in order of their first appearance.
std::vector<std::string> phases(const std::string& err) {
  std::vector<std::string> out;
  for (const auto& line : stderr_lines(err)) {
    EXPECT_EQ(line.size(), 4u) << line.dump();
    const std::string phase = line.value("phase", "?");
    if (std::find(out.begin(), out.end(), phase) == out.end()) out.push_back(phase);
  }
  return out;
}

std::uint64_t packed_of(const ReleaseBuilder& release, const std::vector<std::string>& hashes) {
  std::set<std::string> distinct(hashes.begin(), hashes.end());
  std::uint64_t sum = 0;
  for (const auto& hash : distinct) sum += release.blocks().at(hash).chunk.packed;
  return sum;
}

class CliUpdate : public ::testing::Test {
 protected:
  void SetUp() override { box.configure(server.source()); }

  void publish(const ReleaseBuilder& release, std::uint64_t sequence) {
    server.publish(release.publish(sequence));
    serve_blocks(server.http(), release);
  }
  // Installs `release` and damages system/Core.dll inside, its size and time left as the index
  // records them; the record that a verify then prints.
  std::string install_with_damage_the_index_cannot_see(const ReleaseBuilder& release) {
    publish(release, 1);
    EXPECT_EQ(box.run({"update"}).exit_code, 0);
    const fs::path core = box.game() / "system/Core.dll";
    const auto written = fs::last_write_time(core);
    std::string content = release.files().at("system/Core.dll");
    content[kBlock + 5] ^= 0x20;
    std::ofstream(core, std::ios::binary | std::ios::trunc) << content;
    fs::last_write_time(core, written);
    return check_result(1, 0, release.blocks().at(release.blocks_of("system/Core.dll")[1]).chunk.packed);
  }
  std::size_t block_fetches() {
    std::size_t n = 0;
    for (const auto& request : server.http().requests()) n += request.path.starts_with("/client/chunks/");
    return n;
  }

  CliSandbox box;
  ReleaseServer server;
};

TEST_F(CliUpdate, InstallVerifyDamageAndRepair) {
  const ReleaseBuilder release = first_release();
  publish(release, 1);
  ASSERT_FALSE(fs::exists(box.game())) << "update installs into a folder that does not exist yet";

  auto install = box.run({"update"});
  ASSERT_EQ(install.exit_code, 0) << install.err;
  EXPECT_EQ(install.out, kSuccess);
  EXPECT_EQ(client_files(box.game()), release.files());
  EXPECT_TRUE(staging_files(box.game()).empty());
  const auto seen = phases(install.err);
  for (const char* phase : {"check", "prepare", "download", "apply"})
    EXPECT_NE(std::find(seen.begin(), seen.end(), phase), seen.end()) << phase;
  EXPECT_EQ(block_fetches(), release.blocks().size()) << "each distinct block once";

  auto verified = box.run({"verify"});
  EXPECT_EQ(verified.exit_code, 0) << verified.err;
  EXPECT_EQ(verified.out, kSuccess);

  // The player's folder goes wrong, also where a current index would vouch for the files: a
  // changed block in one file, a file gone, and a file the index lists that no release has.
  for (const char* changed : {"system/Core.dll", "Карты/Мир дракона.map"}) {
    std::string content = release.files().at(changed);
    content[kBlock + 5] ^= 0x20;
    std::ofstream(box.game() / changed, std::ios::binary | std::ios::trunc) << content;
  }
  fs::remove(box.game() / "system/L2.exe");
  fs::remove(box.game() / "system/Old.dll");
  std::uint64_t missing =
      packed_of(release, release.blocks_of("system/L2.exe")) + packed_of(release, release.blocks_of("system/Old.dll"));
  for (const char* changed : {"system/Core.dll", "Карты/Мир дракона.map"})
    missing += release.blocks().at(release.blocks_of(changed)[1]).chunk.packed;
  auto index = nlohmann::json::parse(file_bytes(box.game() / ".tarnell/state.json"));
  index["files"]["old/extra.dat"] = index["files"]["readme.txt"];
  std::ofstream(box.game() / ".tarnell/state.json", std::ios::binary | std::ios::trunc) << index.dump();
  fs::create_directories(box.game() / "old");
  std::ofstream(box.game() / "old/extra.dat") << "";

  auto damaged = box.run({"verify"});
  EXPECT_EQ(damaged.exit_code, 2) << damaged.err;
  EXPECT_EQ(damaged.out, check_result(4, 1, missing));
  EXPECT_FALSE(fs::exists(box.game() / "system/L2.exe")) << "verify changes nothing";

  server.http().clear_requests();
  auto repaired = box.run({"update"});
  ASSERT_EQ(repaired.exit_code, 0) << repaired.err;
  EXPECT_EQ(repaired.out, kSuccess);
  EXPECT_EQ(client_files(box.game()), release.files());
  EXPECT_EQ(block_fetches(), release.blocks_of("system/L2.exe").size() + release.blocks_of("system/Old.dll").size() + 2)
      << "the intact blocks stay local";
  EXPECT_EQ(box.run({"verify"}).exit_code, 0);

  // The next release drops a file, changes one and adds one: the indexed file that the release
  // no longer has is to be removed.
  ReleaseBuilder next("1.1.0");
  for (const auto& [path, content] : release.files())
    if (path != "system/Old.dll" && path != "Карты/Мир дракона.map") next.add(path, content, kBlock);
  std::string map = release.files().at("Карты/Мир дракона.map");
  map.replace(0, 10, "NEW HEADER");
  next.add("Карты/Мир дракона.map", map, kBlock, release::Codec::br);
  next.add("system/New.dll", seeded_bytes(1000, 9), kBlock);
  publish(next, 2);
  auto behind = box.run({"verify"});
  EXPECT_EQ(behind.exit_code, 2) << behind.err;
  const std::uint64_t fresh = next.blocks().at(next.blocks_of("Карты/Мир дракона.map")[0]).chunk.packed +
                              packed_of(next, next.blocks_of("system/New.dll"));
  EXPECT_EQ(behind.out, check_result(2, 1, fresh));
  auto updated = box.run({"update"});
  ASSERT_EQ(updated.exit_code, 0) << updated.err;
  EXPECT_EQ(client_files(box.game()), next.files());
  EXPECT_EQ(box.run({"verify"}).out, kSuccess);
  // Nothing left to do: no update runs, nothing is downloaded.
  server.http().clear_requests();
  auto again = box.run({"update"});
  EXPECT_EQ(again.exit_code, 0);
  EXPECT_EQ(again.out, kSuccess);
  EXPECT_EQ(block_fetches(), 0u);
}

// A file damaged with its size and time as the index records them: verify finds it by its digest,
// and the update that the player runs next repairs it instead of taking the index's word.
TEST_F(CliUpdate, AnUpdateAfterAFailedVerifyRepairsWhatItFound) {
  const ReleaseBuilder release = first_release();
  const std::string damaged_record = install_with_damage_the_index_cannot_see(release);
  auto damaged = box.run({"verify"});
  EXPECT_EQ(damaged.exit_code, 2) << damaged.err;
  EXPECT_EQ(damaged.out, damaged_record);
  auto repaired = box.run({"update"});
  ASSERT_EQ(repaired.exit_code, 0) << repaired.err;
  EXPECT_EQ(repaired.out, kSuccess);
  EXPECT_EQ(client_files(box.game()), release.files());
  EXPECT_EQ(box.run({"verify"}).out, kSuccess);
}

// verify changes nothing under its shared lock: the mark that lets the next update repair a
// damaged file is written only when it can take the lock alone at once, and never stands in the
// way of the check's record.
TEST_F(CliUpdate, AVerifyThatCannotWriteItsMarkStillPrintsItsRecord) {
  box.run_unprivileged();
  const ReleaseBuilder release = first_release();
  const std::string damaged_record = install_with_damage_the_index_cannot_see(release);
  const fs::path index = box.game() / ".tarnell/state.json";
  const std::string recorded = file_bytes(index);

  // A folder the player may read but not write.
  std::vector<fs::path> folders = {box.game()};
  for (const auto& entry : fs::recursive_directory_iterator(box.game()))
    if (entry.is_directory()) folders.push_back(entry.path());
  for (const auto& folder : folders)
    fs::permissions(folder, fs::perms::owner_write | fs::perms::group_write | fs::perms::others_write,
                    fs::perm_options::remove);
  auto read_only = box.run({"verify"});
  for (const auto& folder : folders) fs::permissions(folder, fs::perms::owner_write, fs::perm_options::add);
  EXPECT_EQ(read_only.exit_code, 2) << read_only.err;
  EXPECT_EQ(read_only.out, damaged_record);
  EXPECT_EQ(file_bytes(index), recorded);

  // Another holder of the lock, a game starting for instance: the lock is not had alone.
  {
    auto lock_file = platform::open_path(box.game() / ".tarnell/update.lock", platform::OpenOptions::reading());
    ASSERT_TRUE(lock_file);
    ASSERT_TRUE(platform::lock_file(*lock_file, platform::LockKind::shared, false));
    auto shared = box.run({"verify"});
    EXPECT_EQ(shared.exit_code, 2) << shared.err;
    EXPECT_EQ(shared.out, damaged_record);
    EXPECT_EQ(file_bytes(index), recorded);
  }

  // Alone, verify leaves its mark, and the update after it repairs.
  auto alone = box.run({"verify"});
  EXPECT_EQ(alone.exit_code, 2) << alone.err;
  EXPECT_EQ(alone.out, damaged_record);
  EXPECT_NE(file_bytes(index), recorded);
  auto repaired = box.run({"update"});
  ASSERT_EQ(repaired.exit_code, 0) << repaired.err;
  EXPECT_EQ(client_files(box.game()), release.files());
}

TEST_F(CliUpdate, AnInterruptEndsTheUpdateWithOneAndTheNextRunReusesWhatWasStaged) {
  ReleaseBuilder release("1.0.0");
  release.add("system/L2.exe", seeded_bytes(2 * kBlock, 1, false), kBlock, release::Codec::raw);
  release.add("data/big.bin", seeded_bytes(12 * kBlock, 2, false), kBlock, release::Codec::raw);
  server.publish(release.publish(1));
  // One block of the big file never arrives: the download waits on it once the others are in.
  const std::string held = release.blocks_of("data/big.bin")[7];
  serve_blocks(server.http(), release, {held});
  Response stalled = Response::text(200, release.blocks().at(held).stored, "application/octet-stream");
  stalled.stall_head = true;
  server.http().route("GET", block_route(held), stalled);

  auto child = box.start({"update"});
  ASSERT_TRUE(server.http().wait_for_stalls(1, std::chrono::seconds(60)));
  // Every other block written: the progress has reached the total less the held block.
  const std::uint64_t total = 14 * kBlock;
  std::string err, pending;
  for (;;) {
    char buffer[4096];
    auto n = child.stderr_pipe().read(buffer);
    ASSERT_TRUE(n && *n > 0) << err;
    err.append(buffer, *n);
    pending.append(buffer, *n);
    bool reached = false;
    for (auto end = pending.find('\n'); end != std::string::npos; end = pending.find('\n')) {
      auto line = nlohmann::json::parse(pending.substr(0, end), nullptr, false);
      pending.erase(0, end + 1);
      if (line.is_object() && line.value("phase", "") == "download" && line.value("done", 0ull) == total - kBlock)
        reached = true;
    }
    if (reached) break;
  }
  ASSERT_TRUE(child.send_signal(SIGINT));
  auto rest = child.stderr_pipe().read_to_end(1 << 24);
  ASSERT_TRUE(rest);
  err += *rest;
  auto out = child.stdout_pipe().read_to_end(1 << 20);
  auto status = child.wait();
  ASSERT_TRUE(status);
  EXPECT_EQ(status->signal, 0);
  EXPECT_EQ(status->code, 1);
  EXPECT_EQ(out.value_or("?"), "");
  EXPECT_TRUE(err.ends_with("\nОперация отменена\n")) << err.substr(err.size() > 300 ? err.size() - 300 : 0);
  // Resumable: the journal and the staging files stay, holding every block but the held one.
  EXPECT_TRUE(fs::exists(box.game() / ".tarnell/update.json"));
  EXPECT_EQ(staged_blocks(box.game(), release).size(), release.blocks().size() - 1);
  EXPECT_FALSE(fs::exists(box.game() / "data/big.bin"));

  server.http().release_stalls();
  serve_blocks(server.http(), release);
  server.http().clear_requests();
  auto second = box.run({"update"});
  ASSERT_EQ(second.exit_code, 0) << second.err;
  EXPECT_EQ(second.out, kSuccess);
  EXPECT_EQ(client_files(box.game()), release.files());
  EXPECT_EQ(block_fetches(), 1u) << "only the held block is fetched";
  EXPECT_EQ(block_requests(server.http(), held), 1u);
  EXPECT_TRUE(staging_files(box.game()).empty());
}

TEST_F(CliUpdate, DoctorChecksTheInstalledClientBeforeAStart) {
  const ReleaseBuilder release = first_release();
  publish(release, 1);
  ASSERT_EQ(box.run({"update"}).exit_code, 0);
  // With a current index the launch check looks at what must always be verified: the three
  // system files.
  for (const auto& [expected, code] : {std::pair{3, 0}, std::pair{4, 2}}) {
    auto run = box.run({"doctor", "--expect-launch-files", std::to_string(expected)});
    EXPECT_EQ(run.exit_code, code) << run.err;
    auto report = nlohmann::json::parse(run.out, nullptr, false);
    ASSERT_TRUE(report.is_object()) << run.out;
    std::uint64_t bytes = 0;
    for (const char* path : {"system/L2.exe", "system/Core.dll", "system/Old.dll"})
      bytes += release.files().at(path).size();
    EXPECT_EQ(report["launchCheck"], (nlohmann::json{{"bytes", bytes}, {"expectedFiles", expected}, {"files", 3}}));
    EXPECT_LT(run.out.find("\"installedClient\""), run.out.find("\"launchCheck\""));
    EXPECT_LT(run.out.find("\"launchCheck\""), run.out.find("\"launched\""));
    EXPECT_EQ(run.err, "") << "the launch check's progress is kept, not printed";
  }
}

TEST_F(CliUpdate, TheClosedChannelSendsThePermitWithEveryBlock) {
  const ReleaseBuilder release = first_release();
  publish(release, 1);
  const std::string permit = "p_" + std::string(70, 'Z');
  box.configure(server.source(), {{"authenticatedDownloads", true}, {"accountUrl", server.http().url("/ma")}});
  server.http().route("POST", "/ma/launcher/downloadpermit",
                      Response::json(200, nlohmann::json{{"expires_in", 120}, {"permit", permit}}.dump()));
  auto run = box.run({"update", "--session-stdin", "true"}, std::string(64, '3') + "\n");
  ASSERT_EQ(run.exit_code, 0) << run.err;
  EXPECT_EQ(client_files(box.game()), release.files());
  std::size_t blocks = 0;
  for (const auto& request : server.http().requests()) {
    if (request.path.starts_with("/ma/")) continue;
    EXPECT_EQ(request.header("Authorization"), "Bearer " + permit) << request.path;
    blocks += request.path.starts_with("/client/chunks/");
  }
  EXPECT_EQ(blocks, release.blocks().size());
}

TEST_F(CliUpdate, AnInstalledBundleIsCheckedAgainstItsSignedManifestAndNeverUpdated) {
  install_client_bundle(box, {{"system/L2.exe", "loader"},
                              {"zep_integrity_host", "protection"},
                              {"tarnell-launcher-native", "native launcher"},
                              {"data/a.dat", "data a"}});
  box.configure("", {{"installedManifest", "client.manifest"}});

  auto verified = box.run({"verify"});
  EXPECT_EQ(verified.exit_code, 0) << verified.err;
  EXPECT_EQ(verified.out, kSuccess);
  auto doctor = box.run({"doctor", "--expect-launch-files", "1"});
  EXPECT_EQ(doctor.exit_code, 0) << doctor.err;
  EXPECT_NE(doctor.out.find("\"launchCheck\":{\"bytes\":6,\"expectedFiles\":1,\"files\":1}"), std::string::npos)
      << doctor.out;
  auto update = box.run({"update"});
  EXPECT_EQ(update.exit_code, 1);
  EXPECT_EQ(update.err, "Переносимый клиент обновляется новым комплектом\n");

  std::ofstream(box.game() / "data/a.dat", std::ios::binary | std::ios::trunc) << "data b";
  auto changed = box.run({"verify"});
  EXPECT_EQ(changed.exit_code, 1);
  EXPECT_EQ(changed.err, "Файл не соответствует подписанному комплекту: data/a.dat\n");
}

}  // namespace
}  // namespace tarnell::test
