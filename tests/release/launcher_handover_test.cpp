// The launcher package hand-over end to end with stand-in launcher programs: the archive's entry
// checks, a newer launcher put in place and confirmed by its start receipt, a newer launcher that
// never starts rolled back (the old one started again and the failure read once), and the states
// a kill can leave behind, each of which still starts a launcher.

#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>
#include <sys/wait.h>
#include <zlib.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <thread>

#include "common/temp_dir.hpp"
#include "platform/process.hpp"
#include "release/launcher_archive.hpp"
#include "release/launcher_channel_test_helpers.hpp"
#include "release/launcher_handover.hpp"
#include "release/launcher_start_check.hpp"
#include "release/release_server_helpers.hpp"
#include "support/sha256.hpp"

namespace tarnell::release {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;

struct TarEntry {
  std::string name;
  std::string data;
  char type = '0';
  unsigned mode = 0644;
  std::string link;
};

// A ustar number field: width - 1 octal digits with leading zeros, then a NUL.
void octal_field(char* at, std::size_t width, std::uint64_t value) {
  at[width - 1] = '\0';
  for (std::size_t i = width - 1; i > 0; --i, value >>= 3) at[i - 1] = static_cast<char>('0' + (value & 7));
}

// A gzip-compressed ustar archive of the entries.
std::string make_tar_gz(const std::vector<TarEntry>& entries, bool truncate = false) {
  std::string tar;
  for (const auto& e : entries) {
    char h[512] = {};
    std::strncpy(h, e.name.c_str(), 100);
    octal_field(h + 100, 8, e.mode);
    octal_field(h + 108, 8, 0);
    octal_field(h + 116, 8, 0);
    octal_field(h + 124, 12, e.type == '0' ? e.data.size() : 0);
    octal_field(h + 136, 12, 0);
    h[156] = e.type;
    std::strncpy(h + 157, e.link.c_str(), 100);
    std::memcpy(h + 257, "ustar", 6);
    std::memcpy(h + 263, "00", 2);
    std::memset(h + 148, ' ', 8);
    unsigned sum = 0;
    for (unsigned char c : h) sum += c;
    std::snprintf(h + 148, 8, "%06o", sum);
    tar.append(h, 512);
    if (e.type == '0') {
      tar += e.data;
      tar.append((512 - e.data.size() % 512) % 512, '\0');
    }
  }
  tar.append(1024, '\0');
  if (truncate) tar.resize(tar.size() / 2);
  uLongf bound = compressBound(tar.size()) + 64;
  std::string out(bound, '\0');
  z_stream z{};
  deflateInit2(&z, 6, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY);
  z.next_in = reinterpret_cast<Bytef*>(tar.data());
  z.avail_in = static_cast<uInt>(tar.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

std::string read_all(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

std::string message_of(const Status& s) { return s ? std::string("<ok>") : s.error().full_text(); }

Status unpack(const std::string& archive, const fs::path& target, const fs::path& scratch) {
  std::ofstream(scratch, std::ios::binary | std::ios::trunc) << archive;
  const int fd = ::open(scratch.c_str(), O_RDONLY);
  Status s = unpack_launcher_archive(fd, target);
  ::close(fd);
  return s;
}

TEST(LauncherArchive, UnpacksPlainFilesAndRefusesEveryOtherEntry) {
  test::TempDir dir;
  const fs::path good = dir.path() / "good";
  ASSERT_EQ(message_of(unpack(make_tar_gz({{"./", "", '5', 0755},
                                           {"./Tarnell.Launcher", "program", '0', 0755},
                                           {"share/", "", '5', 0755},
                                           {"share/page/index.html", std::string(70'000, 'x')}}),
                              good, dir.path() / "a.tar.gz")),
            "<ok>");
  EXPECT_EQ(read_all(good / "Tarnell.Launcher"), "program");
  EXPECT_EQ(read_all(good / "share/page/index.html").size(), 70'000u);
  EXPECT_TRUE(fs::status(good / "Tarnell.Launcher").permissions() ==
              (fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec | fs::perms::others_read |
               fs::perms::others_exec));

  // The layout of the packages: the launcher folder under one top folder named with its version.
  const fs::path topped = dir.path() / "topped";
  ASSERT_EQ(message_of(unpack(make_tar_gz({{"tarnell-launcher-2.1.22/", "", '5', 0755},
                                           {"tarnell-launcher-2.1.22/Tarnell.Launcher", "program", '0', 0755},
                                           {"tarnell-launcher-2.1.22/icons/", "", '5', 0755},
                                           {"tarnell-launcher-2.1.22/icons/a.png", "png"}}),
                              topped, dir.path() / "t.tar.gz")),
            "<ok>");
  EXPECT_EQ(read_all(topped / "Tarnell.Launcher"), "program");
  EXPECT_EQ(read_all(topped / "icons/a.png"), "png");
  EXPECT_FALSE(fs::exists(topped / "tarnell-launcher-2.1.22"));

  struct Case {
    const char* what;
    std::vector<TarEntry> entries;
    bool truncate = false;
  };
  const std::vector<Case> cases = {
      {"second root beside the top folder",
       {{"tarnell-launcher-2.1.22/Tarnell.Launcher", "x"}, {"tarnell-launcher-2.1.23/Tarnell.Launcher", "y"}}},
      {"file beside the top folder", {{"tarnell-launcher-2.1.22/", "", '5', 0755}, {"README", "x"}}},
      {"top folder as a file", {{"tarnell-launcher-2.1.22", "x"}}},
      {"symbolic link", {{"Tarnell.Launcher", "", '2', 0777, "/bin/sh"}}},
      {"hard link", {{"a", "x"}, {"b", "", '1', 0644, "a"}}},
      {"parent folder", {{"../outside", "x"}}},
      {"parent inside", {{"share/../../outside", "x"}}},
      {"absolute name", {{"/tmp/outside", "x"}}},
      {"device", {{"dev", "", '3'}}},
      {"extended header", {{"pax", "", 'x'}}},
      {"truncated", {{"Tarnell.Launcher", std::string(5000, 'p')}}, true},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path target = dir.path() / ("bad" + std::to_string(n++));
    Status s = unpack(make_tar_gz(c.entries, c.truncate), target, dir.path() / "b.tar.gz");
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().message, kBadArchiveText);
    EXPECT_FALSE(fs::exists(dir.path() / "outside"));
    EXPECT_FALSE(fs::exists("/tmp/outside"));
  }
}

// The package's installer notes how it was called in the stand-ins' log.
constexpr const char* kLoggingInstaller = "#!/bin/sh\necho \"install.sh $*\" >> \"$TARNELL_STAND_IN_LOG\"\n";

// A launcher folder running the old stand-in, and a handle whose stored channel offers the
// package of `program` (a newer stand-in) as downloaded and verified.
class Handover : public ::testing::Test {
 protected:
  void SetUp() override {
    folder_ = dir_.path() / "launcher";
    fs::create_directories(folder_);
    fs::copy_file(TARNELL_STAND_IN_OLD, folder_ / "Tarnell.Launcher");
    std::ofstream(folder_ / kInstallRecordFile) << "/home/player/.local/share/applications/tarnell-launcher.desktop\n";
    log_ = dir_.path() / "starts.log";
    ::setenv("TARNELL_STAND_IN_LOG", log_.c_str(), 1);
    handle_ = test::channel_handle(dir_.path() / "data/launcher-updates");
  }
  void TearDown() override { ::unsetenv("TARNELL_STAND_IN_LOG"); }

  Application offer(const std::string& program) {
    const std::string archive = make_tar_gz({{"Tarnell.Launcher", read_all(program), '0', 0755},
                                             {"uninstall.sh", "#!/bin/sh\n", '0', 0755},
                                             {"install.sh", kLoggingInstaller, '0', 0755}});
    json entry = test::channel_application("linux-x64", "2.1.22", archive.size(), sha256_hex(archive));
    json doc = test::channel_document(1);
    doc["applications"] = json::array({entry});
    fs::create_directories(handle_->folder);
    std::ofstream(handle_->folder / "channel.json") << test::sealed_channel(doc);
    auto offered = available_launcher_update(*handle_);
    EXPECT_TRUE(offered);
    std::ofstream(*launcher_package_path(handle_->folder, *offered), std::ios::binary) << archive;
    set_pending_launcher_update(*handle_, *offered, true);
    return *offered;
  }
  std::string version_in_folder() {
    auto v = installed_program_version(folder_ / "Tarnell.Launcher");
    return v ? *v : "<" + v.error().full_text() + ">";
  }
  int wait_exit(int pid) {
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  bool log_has(const std::string& line, std::chrono::milliseconds within = 5s) {
    const auto end = std::chrono::steady_clock::now() + within;
    for (;;) {
      std::ifstream in(log_);
      for (std::string l; std::getline(in, l);)
        if (l == line) return true;
      if (std::chrono::steady_clock::now() >= end) return false;
      std::this_thread::sleep_for(20ms);
    }
  }

  test::TempDir dir_;
  fs::path folder_, log_;
  std::shared_ptr<LauncherUpdateChannel> handle_;
};

TEST_F(Handover, NewLauncherIsPutInPlaceAndConfirmsItsStart) {
  const Application entry = offer(TARNELL_STAND_IN_NEW);
  auto started = apply_launcher_package(*handle_, entry, folder_);
  ASSERT_TRUE(started) << started.error().full_text();
  EXPECT_EQ(read_all(handle_->folder / "install-attempt"), "2.1.22");
  EXPECT_EQ(version_in_folder(), "2.1.22");
  // The start check waits for the receipt to hold for two seconds, then ends well.
  EXPECT_EQ(wait_exit(*started), 0);
  EXPECT_TRUE(log_has("2.1.22 token"));
  EXPECT_TRUE(fs::exists(folder_ / ".launcher-update-backup/startup-ready.json"));
  EXPECT_FALSE(fs::exists(folder_ / ".launcher-update-backup/startup-error.txt"));
  EXPECT_EQ(version_in_folder(), "2.1.22");
  EXPECT_FALSE(read_launcher_update_failure(folder_));
  // The installer's record came along: the new copy is installed as the old one was.
  EXPECT_EQ(read_all(folder_ / kInstallRecordFile),
            "/home/player/.local/share/applications/tarnell-launcher.desktop\n");
  EXPECT_TRUE(fs::exists(folder_ / "uninstall.sh"));
  // The new copy's installer has written its desktop entry and icons before the check ended.
  EXPECT_TRUE(log_has("install.sh --refresh", 0ms));
  // A confirmed start leaves neither the previous folder nor the downloaded package behind.
  EXPECT_FALSE(fs::exists(update_sibling_folder(folder_)));
  EXPECT_FALSE(fs::exists(*launcher_package_path(handle_->folder, entry)));
}

TEST_F(Handover, ALauncherThatDoesNotStartIsRolledBack) {
  const Application entry = offer(TARNELL_STAND_IN_BROKEN_PROGRAM);
  auto started = apply_launcher_package(*handle_, entry, folder_);
  ASSERT_TRUE(started) << started.error().full_text();
  EXPECT_EQ(wait_exit(*started), 1);
  EXPECT_EQ(version_in_folder(), "2.1.21");
  // The old launcher was started again, without a token.
  EXPECT_TRUE(log_has("2.1.21"));
  EXPECT_EQ(read_all(update_sibling_folder(folder_) / ".launcher-update-backup/startup-error.txt"),
            "Новая версия закрылась до подтверждения: exit code: 3");
  auto failure = read_launcher_update_failure(folder_);
  ASSERT_TRUE(failure);
  EXPECT_EQ(failure->version, "2.1.22");
  EXPECT_EQ(failure->text, "Обновление 2.1.22 не запустилось. Восстановлена предыдущая версия лаунчера.");
  EXPECT_FALSE(read_launcher_update_failure(folder_));  // read once
  EXPECT_FALSE(log_has("install.sh --refresh", 0ms));   // the entries stay the restored launcher's
  // The package stays for the player's "Try again".
  EXPECT_TRUE(fs::exists(*launcher_package_path(handle_->folder, entry)));
}

// The check is the previous launcher's: a new program that passes `installation-info` but fails
// in every other mode, its own start check included, or that hangs, is swapped back all the same.
TEST_F(Handover, ANewProgramThatFailsOrHangsInEveryModeIsSwappedBackByThePreviousOne) {
  struct Case {
    const char* variable;
    const char* error;
  };
  const std::vector<Case> cases = {
      {"TARNELL_STAND_IN_DEAD", "Новая версия закрылась до подтверждения: exit code: 1"},
      {"TARNELL_STAND_IN_HANG", "Новая версия не подтвердила готовность интерфейса"},
  };
  ::setenv("TARNELL_STAND_IN_DEADLINE_MS", "1500", 1);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.variable);
    ::setenv(c.variable, "2.1.22", 1);
    const Application entry = offer(TARNELL_STAND_IN_NEW);
    auto started = apply_launcher_package(*handle_, entry, folder_);
    ASSERT_TRUE(started) << started.error().full_text();
    EXPECT_EQ(wait_exit(*started), 1);
    ::unsetenv(c.variable);
    EXPECT_EQ(version_in_folder(), "2.1.21");
    EXPECT_EQ(read_all(update_sibling_folder(folder_) / ".launcher-update-backup/startup-error.txt"), c.error);
    auto failure = read_launcher_update_failure(folder_);
    ASSERT_TRUE(failure);
    EXPECT_EQ(failure->version, "2.1.22");
  }
  ::unsetenv("TARNELL_STAND_IN_DEADLINE_MS");
}

TEST_F(Handover, AChangedOrReplacedPackageIsRefusedAndNothingMoves) {
  const Application entry = offer(TARNELL_STAND_IN_NEW);
  std::ofstream(*launcher_package_path(handle_->folder, entry), std::ios::binary | std::ios::app) << "x";
  auto changed = apply_launcher_package(*handle_, entry, folder_);
  ASSERT_FALSE(changed);
  EXPECT_EQ(changed.error().message, "Пакет изменился");

  Application other = entry;
  other.version = "2.1.23";
  auto stale = apply_launcher_package(*handle_, other, folder_);
  ASSERT_FALSE(stale);
  EXPECT_EQ(version_in_folder(), "2.1.21");
  EXPECT_FALSE(fs::exists(update_sibling_folder(folder_)));
}

TEST_F(Handover, APackageReportingAnotherVersionIsNotSwappedIn) {
  const Application entry = offer(TARNELL_STAND_IN_OLD);  // says 2.1.21, offered as 2.1.22
  auto refused = apply_launcher_package(*handle_, entry, folder_);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "Неверный установщик Native-лаунчера");
  EXPECT_EQ(read_all(folder_ / "Tarnell.Launcher"), read_all(TARNELL_STAND_IN_OLD));
  EXPECT_FALSE(fs::exists(update_sibling_folder(folder_)));
}

// The state of a process `pid` that is not this test's child: 'Z' once it has ended and waits for
// its parent, 0 when it is gone.
char process_state(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), {});
  const auto close = text.rfind(')');
  return close == std::string::npos || close + 2 >= text.size() ? 0 : text[close + 2];
}

std::string recovered(const fs::path& folder, std::string_view version) {
  auto r = recover_unconfirmed_update(folder, version);
  return !r ? "<" + r.error().full_text() + ">" : *r ? "swapped back" : "left";
}

TEST_F(Handover, EveryStateAKillLeavesStillStartsALauncher) {
  const Application entry = offer(TARNELL_STAND_IN_NEW);
  // Killed while unpacking: a half folder beside the launcher, which stays as it was; the next
  // hand-over clears the half folder.
  fs::create_directories(update_sibling_folder(folder_));
  std::ofstream(update_sibling_folder(folder_) / "Tarnell.Launcher") << "half";
  EXPECT_EQ(version_in_folder(), "2.1.21");
  EXPECT_EQ(recovered(folder_, "2.1.21"), "left");

  // The start check killed while the new launcher hangs (a logout, the out-of-memory killer):
  // while the check runs, a start leaves the exchange to it; once it is gone, the next start
  // stops the new launcher, swaps the folders back and notes the failure.
  ::setenv("TARNELL_STAND_IN_HANG", "2.1.22", 1);
  auto started = apply_launcher_package(*handle_, entry, folder_);
  ::unsetenv("TARNELL_STAND_IN_HANG");
  ASSERT_TRUE(started) << started.error().full_text();
  ASSERT_TRUE(log_has("2.1.22 token"));
  EXPECT_EQ(version_in_folder(), "2.1.22");
  EXPECT_EQ(recovered(folder_, "2.1.22"), "left");
  const std::string hanging = read_all(folder_ / ".launcher-update-backup/checked-launcher.pid");
  ASSERT_FALSE(hanging.empty());
  ::kill(*started, SIGKILL);
  wait_exit(*started);
  EXPECT_EQ(version_in_folder(), "2.1.22");
  EXPECT_EQ(recovered(folder_, "2.1.22"), "swapped back");
  EXPECT_EQ(version_in_folder(), "2.1.21");
  const int pid = std::stoi(hanging);
  for (int i = 0; i < 100 && process_state(pid) != 0 && process_state(pid) != 'Z'; ++i)
    std::this_thread::sleep_for(50ms);
  EXPECT_TRUE(process_state(pid) == 0 || process_state(pid) == 'Z') << "the hanging launcher still runs";
  EXPECT_EQ(read_all(update_sibling_folder(folder_) / ".launcher-update-backup/startup-error.txt"),
            kCheckInterruptedText);
  auto failure = read_launcher_update_failure(folder_);
  ASSERT_TRUE(failure);
  EXPECT_EQ(failure->version, "2.1.22");
  // Nothing is left to undo.
  EXPECT_EQ(recovered(folder_, "2.1.21"), "left");
}

TEST(StartCheck, ArgumentsAndLeftoversAreRefusedBeforeAnythingStarts) {
  test::TempDir dir;
  StartCheckOptions options{TARNELL_STAND_IN_NEW, {}};
  const fs::path folder = dir.path() / "launcher";
  fs::create_directories(folder);
  fs::copy_file(TARNELL_STAND_IN_NEW, folder / "Tarnell.Launcher");
  auto run = [&](std::vector<std::string> args) { return message_of(run_installed_launcher_check(args, options)); };
  EXPECT_EQ(run({}), "Неверные параметры проверки запуска");
  EXPECT_EQ(run({folder.string(), "x"}), "Неверные параметры проверки запуска");
  EXPECT_NE(run({"relative/folder"}), "<ok>");
  EXPECT_EQ(run({folder.string()}), "Нет сохранённой предыдущей версии");
  fs::create_directories(folder / ".launcher-update-backup");
  fs::create_directories(update_sibling_folder(folder));
  fs::copy_file(TARNELL_STAND_IN_OLD, update_sibling_folder(folder) / "Tarnell.Launcher");
  // The check runs as the previous launcher, not as the one it checks.
  EXPECT_EQ(run({folder.string()}), "Проверяемый лаунчер не соответствует установщику");
  options.running_program = TARNELL_STAND_IN_OLD;
  {
    auto held = lock_start_check(folder / ".launcher-update-backup");
    ASSERT_TRUE(held);
    EXPECT_EQ(run({folder.string()}), "Проверка запуска уже идёт");
  }
  std::ofstream(folder / ".launcher-update-backup/startup-ready.json") << "{}";
  EXPECT_EQ(run({folder.string()}), "Повторное подтверждение запуска");
}

TEST(StartCheck, OnlyAReceiptOfTheStartedProcessCounts) {
  test::TempDir dir;
  platform::ProcessRequest request;
  request.program = "/bin/sleep";
  request.arguments = {"30"};
  auto child = platform::spawn_process(request);
  ASSERT_TRUE(child);
  const std::string token(64, 'a');
  const fs::path receipt = dir.path() / "startup-ready.json";
  ReceiptTiming quick{1500ms, 20ms, 1s};
  struct Case {
    const char* what;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"another pid", "{\"token\":\"" + token + "\",\"version\":\"2.1.22\",\"pid\":1}"},
      {"another version",
       "{\"token\":\"" + token + "\",\"version\":\"2.1.21\",\"pid\":" + std::to_string(child->pid()) + "}"},
      {"token twice", "{\"token\":\"" + token + "\",\"token\":\"" + token +
                          "\",\"version\":\"2.1.22\",\"pid\":" + std::to_string(child->pid()) + "}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::ofstream(receipt, std::ios::trunc) << c.text;
    EXPECT_EQ(message_of(wait_startup_receipt(*child, receipt, token, "2.1.22", quick)),
              "Новая версия не подтвердила готовность интерфейса");
  }
  std::ofstream(receipt, std::ios::trunc)
      << "{\"token\":\"" + token + "\",\"version\":\"2.1.22\",\"extra\":1,\"pid\":" + std::to_string(child->pid()) +
             "}";
  EXPECT_EQ(message_of(wait_startup_receipt(*child, receipt, token, "2.1.22", ReceiptTiming{3s, 20ms, 1s})), "<ok>");
  (void)child->send_signal(SIGKILL);
  (void)child->wait();
}

TEST(StartCheck, TheFailureNoteIsReadOnceAndOnlyWhenItHoldsAVersion) {
  test::TempDir dir;
  dir.write("launcher-update-failed.txt", "2.1.22\n");
  auto text = read_launcher_update_failure(dir.path());
  ASSERT_TRUE(text);
  EXPECT_EQ(text->text, "Обновление 2.1.22 не запустилось. Восстановлена предыдущая версия лаунчера.");
  EXPECT_FALSE(fs::exists(dir.path() / "launcher-update-failed.txt"));
  dir.write("launcher-update-failed.txt", "not a version");
  EXPECT_FALSE(read_launcher_update_failure(dir.path()));
  EXPECT_TRUE(fs::exists(dir.path() / "launcher-update-failed.txt"));
}

}  // namespace
}  // namespace tarnell::release
