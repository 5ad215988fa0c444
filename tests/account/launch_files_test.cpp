// The launch-file check on a small client folder: a good release is held, and each kind of
// change, addition, link, second hard link, writer or misspelt program path is refused.

#include "account/launch_files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "common/temp_dir.hpp"
#include "support/hex.hpp"
#include "support/sha256.hpp"

namespace tarnell::account {
namespace {

namespace fs = std::filesystem;

// Pairs a client folder on disk with an in-memory release that describes the same bytes, then
// makes the two disagree in one way at a time and checks which error comes back. A successful
// check returns a held set of open files and folders, whose recheck() reports changes made
// afterwards. Because held files can carry leases, a test has to let go of one set before it
// writes to those files again. The last tests call the folder walk and the module name rule on
// their own.
std::string hex_digest(std::string_view bytes) {
  auto digest =
      sha256(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
  return to_hex(std::span<const std::uint8_t>(digest));
}

// A client folder with a loader, two modules, an ini file, a language file and a data file.
struct ClientFolder {
  test::TempDir dir;
  fs::path root = dir / "client";
  core::LaunchRelease release{.loader = "bin/l2.exe", .files = {}};

  ClientFolder() {
    add("bin/l2.exe", "loader bytes");
    add("bin/engine.dll", "engine module");
    add("bin/sub/core.asi", "plugin");
    add("system/l2.ini", "[ini]");
    add("system/WindowsInfo.ini", "any", false);
    // The entry stays in the release with language mask 2 while its file is deleted next, leaving
    // a listed file that is absent from disk.
    add("system/e/lang.ini", "lang", false, 2);
    fs::remove(root / "system/e/lang.ini");  // a language that is not installed
    add("data/readme.txt", "text");
  }
  // Writes the file and records the size and digest of the same bytes, so the two agree. It
  // appends without looking for duplicates, so tests change an existing file through dir.write
  // instead.
  void add(const std::string& rel, const std::string& bytes, bool preserve = false, std::uint64_t mask = 0) {
    dir.write("client/" + rel, bytes);
    release.files.push_back({rel, bytes.size(), hex_digest(bytes), preserve, mask});
  }
  // The reference points into release.files, and a later add() may reallocate that vector and
  // leave it dangling. An unknown path throws, which exposes a typo in a test.
  core::LaunchFileEntry& entry(std::string_view rel) {
    for (auto& e : release.files)
      if (e.path == rel) return e;
    throw std::logic_error("no entry");
  }
  std::string loader_digest() { return entry("bin/l2.exe").sha256; }
  // The required digest is read from the release itself, so through this helper the two cannot
  // differ.
  Result<HeldLaunchFiles> verify(const fs::path& program) {
    return verify_launch_files(root, program, loader_digest(), release);
  }
  Result<HeldLaunchFiles> verify() { return verify(root / "bin/l2.exe"); }
};

// An error without a cause gives an empty string, so a comparison with an expected cause fails
// instead of dereferencing null.
std::string cause_of(const Error& error) { return error.cause ? error.cause->message : std::string(); }

TEST(LaunchFiles, GoodReleaseIsHeldAndUnchanged) {
  ClientFolder client;
  auto held = client.verify();
  ASSERT_TRUE(held) << held.error().full_text();
  // l2.exe, engine.dll, core.asi and l2.ini; WindowsInfo.ini and the absent language file are
  // passed over, the data file is no launch file.
  EXPECT_EQ(held->files.size(), 4u);
  std::vector<std::string> entries;
  for (auto& f : held->files) entries.push_back(f.entry);
  // Held files keep the order of the release, which a later test relies on when it takes files[1]
  // as engine.dll.
  EXPECT_EQ(entries, (std::vector<std::string>{"bin/l2.exe", "bin/engine.dll", "bin/sub/core.asi", "system/l2.ini"}));
  // "/" and every folder down to bin/sub, each once.
  std::size_t depth = std::distance(client.root.begin(), client.root.end());
  // Path iteration counts "/" as a component: for /tmp/t/client the depth is 4, and 4 + 3 gives 7
  // folders. The folder system/e is not among them, as its one file is absent.
  EXPECT_EQ(held->folders.size(), depth + 3);  // + bin, bin/sub, system
  EXPECT_TRUE(held->recheck());

  // A present language file is verified.
  held = fail(std::string("released"));
  // The text equals the recorded bytes, so the entry skipped before now passes and the count goes
  // from 4 to 5.
  client.dir.write("client/system/e/lang.ini", "lang");
  auto again = client.verify();
  ASSERT_TRUE(again);
  EXPECT_EQ(again->files.size(), 5u);
}

TEST(LaunchFiles, ChangedAddedAndRedirectedFilesAreRefused) {
  // An empty cause is not compared. Contents are chosen to reach one check: "engine modulX" has
  // the same 13 bytes of length as "engine module", so the digest must catch it, while "engine"
  // already fails on size.
  struct Case {
    const char* name;
    std::function<void(ClientFolder&)> change;
    std::string message;
    std::string cause;
  };
  // clang-format off
  std::vector<Case> cases = {
      {"same size, other bytes", [](ClientFolder& c) { c.dir.write("client/bin/engine.dll", "engine modulX"); },
       "Не прошёл проверку файл запуска: bin/engine.dll", std::string(kFileDigestChanged)},
      {"other size", [](ClientFolder& c) { c.dir.write("client/bin/engine.dll", "engine"); },
       "Не прошёл проверку файл запуска: bin/engine.dll", std::string(kFileSizeChanged)},
      {"ini changed", [](ClientFolder& c) { c.dir.write("client/system/l2.ini", "[inj]"); },
       "Не прошёл проверку файл запуска: system/l2.ini", std::string(kFileDigestChanged)},
      {"missing module", [](ClientFolder& c) { fs::remove(c.root / "bin/engine.dll"); },
       "Не прошёл проверку файл запуска: bin/engine.dll", "No such file or directory"},
      {"extra module", [](ClientFolder& c) { c.dir.write("client/bin/sub/Extra.DLL", "x"); },
       "В описи выпуска отсутствует исполняемый файл: Extra.DLL", ""},
      {"extra data file is fine, extra l2.bin is not", [](ClientFolder& c) {
         // The text file is no module and must not be the one reported; the expected message names
         // L2.BIN.
         c.dir.write("client/bin/notes.txt", "x");
         c.dir.write("client/bin/L2.BIN", "x");
       }, "В описи выпуска отсутствует исполняемый файл: L2.BIN", ""},
      {"case twin of a listed module", [](ClientFolder& c) { c.dir.write("client/bin/ENGINE.dll", "other engine"); },
       "В описи выпуска отсутствует исполняемый файл: ENGINE.dll", ""},
      {"case twin of the loader", [](ClientFolder& c) { c.dir.write("client/bin/L2.exe", "other loader"); },
       "В описи выпуска отсутствует исполняемый файл: L2.exe", ""},
      {"case twin folder of a module", [](ClientFolder& c) { fs::create_directory(c.root / "bin/sub/Core.asi"); },
       "В описи выпуска отсутствует исполняемый файл: Core.asi", ""},
      {"loader redirection folder", [](ClientFolder& c) { fs::create_directory(c.root / "bin/L2.exe.local"); },
       "Внешнее перенаправление загрузки модулей: L2.exe.local", ""},
      {"module manifest", [](ClientFolder& c) { c.dir.write("client/bin/engine.dll.manifest", "<x/>"); },
       "Внешнее перенаправление загрузки модулей: engine.dll.manifest", ""},
      {"link beside the loader", [](ClientFolder& c) { fs::create_symlink("/etc/hostname", c.root / "bin/notes"); },
       "Ссылка в каталоге исполняемых файлов: notes", ""},
      {"module is a link", [](ClientFolder& c) {
         // The real module moves out of the client and a link takes its place, so the bytes still
         // match and the link alone causes the refusal.
         fs::rename(c.root / "bin/engine.dll", c.dir / "engine.dll");
         fs::create_symlink(c.dir / "engine.dll", c.root / "bin/engine.dll");
       }, "Ссылки и junction не поддерживаются", ""},
      {"module folder is a link", [](ClientFolder& c) {
         // The same with a folder: core.asi stays reachable with correct bytes, but through a
         // linked parent.
         fs::rename(c.root / "bin/sub", c.dir / "sub");
         fs::create_directory_symlink(c.dir / "sub", c.root / "bin/sub");
       }, "Ссылки и junction не поддерживаются", ""},
      {"second hard link", [](ClientFolder& c) { fs::create_hard_link(c.root / "bin/engine.dll", c.dir / "copy.dll"); },
       "Не прошёл проверку файл запуска: bin/engine.dll", std::string(kNotSingleLinkFile)},
      {"preserved module", [](ClientFolder& c) { c.entry("bin/engine.dll").preserve = true; },
       "Исполняемый файл выпуска должен быть общим и неизменяемым: bin/engine.dll", ""},
      {"language module", [](ClientFolder& c) { c.entry("bin/sub/core.asi").language_mask = 4; },
       "Исполняемый файл выпуска должен быть общим и неизменяемым: bin/sub/core.asi", ""},
      {"loader digest", [](ClientFolder& c) { c.entry("bin/l2.exe").sha256 = std::string(64, 'a'); },
       std::string(kLoaderDigestDiffers), ""},
      {"no loader entry", [](ClientFolder& c) { std::erase_if(c.release.files, [](auto& e) { return e.path == "bin/l2.exe"; }); },
       std::string(kNoLoaderInRelease), ""},
  };
  // clang-format on
  for (const auto& test : cases) {
    SCOPED_TRACE(test.name);
    ClientFolder client;
    // Taken before the change, because some cases alter or erase the loader entry. Reading it
    // afterwards would follow the altered digest, or throw when the entry is gone.
    auto digest = client.loader_digest();
    test.change(client);
    auto held = verify_launch_files(client.root, client.root / "bin/l2.exe", digest, client.release);
    ASSERT_FALSE(held);
    EXPECT_EQ(held.error().message, test.message) << held.error().full_text();
    if (!test.cause.empty()) {
      EXPECT_EQ(cause_of(held.error()), test.cause);
    }
  }
}

TEST(LaunchFiles, PreservedIniAndWindowsInfoArePassedOver) {
  ClientFolder client;
  client.add("system/user.ini", "mine", true);
  // Size and digest both differ from the release now, so the check can pass only by skipping the
  // preserved entry.
  client.dir.write("client/system/user.ini", "changed by the player");
  client.dir.write("client/system/WindowsInfo.ini", "changed too");
  EXPECT_TRUE(client.verify());
}

TEST(LaunchFiles, ProgramPathMustBeTheLoaderByteForByte) {
  ClientFolder client;
  fs::copy_file(client.root / "bin/l2.exe", client.root / "bin/L2.exe");
  // L2.exe has the loader's bytes and the path with ".." leads to the loader itself, yet both are
  // refused, since the spelling is what counts. The copy is also an unlisted module, so the
  // expected error shows that the path is compared before that is reported.
  for (const char* program : {"bin/L2.exe", "bin/l2.EXE", "bin/../bin/l2.exe"}) {
    auto held = client.verify(client.root / program);
    ASSERT_FALSE(held) << program;
    EXPECT_EQ(held.error().message, kLoaderPathDiffers);
  }
}

TEST(LaunchFiles, WriterIsRefusedAndAHeldFileShowsLaterChanges) {
  ClientFolder client;
  {
    int writer = ::open((client.root / "bin/engine.dll").c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(writer, 0);
    // Linux grants no read lease on a file that is open for writing, so the open descriptor alone
    // causes the refusal; the bytes are unchanged.
    auto held = client.verify();
    ::close(writer);
    ASSERT_FALSE(held);
    EXPECT_EQ(held.error().message, "Не прошёл проверку файл запуска: bin/engine.dll");
    EXPECT_EQ(cause_of(held.error()), kFileOpenForWriting);
  }
  {
    auto held = client.verify();
    ASSERT_TRUE(held);
    ASSERT_TRUE(held->files[1].leased);
    // A writer that will not wait for the lease is turned away, but its attempt breaks the lease.
    int writer = ::open((client.root / "bin/engine.dll").c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    // Without O_NONBLOCK this open would wait for a lease held by this same process.
    EXPECT_LT(writer, 0);
    EXPECT_EQ(errno, EWOULDBLOCK);
    // The refused open wrote nothing, so the recheck has to fail on the broken lease and not on
    // the contents.
    auto recheck = held->recheck();
    ASSERT_FALSE(recheck);
    EXPECT_EQ(recheck.error().message, "Не прошёл проверку файл запуска: bin/engine.dll");
    EXPECT_EQ(cause_of(recheck.error()), kFileChangedAfterCheck);
  }

  // Times changed without a writer (a rename, a touch) show as well.
  auto touched = client.verify();
  ASSERT_TRUE(touched);
  // A null times argument sets both timestamps to the current time and leaves the contents alone.
  ASSERT_EQ(::utimensat(AT_FDCWD, (client.root / "system/l2.ini").c_str(), nullptr, 0), 0);
  auto again = touched->recheck();
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message, "Не прошёл проверку файл запуска: system/l2.ini");
}

TEST(LaunchFiles, FolderLinkAboveTheClientIsRefused) {
  ClientFolder client;
  fs::create_directory_symlink(client.root, client.dir / "via");
  std::unordered_set<std::string> opened;
  HeldLaunchFiles held;
  auto status = hold_ancestor_folders(client.dir / "via/bin/l2.exe", opened, held);
  // The path leads to the real loader, so the link among its parents is the sole reason to refuse
  // it.
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().message, kLaunchFolderIsLink);
  ASSERT_TRUE(hold_ancestor_folders(client.root / "bin/l2.exe", opened, held));
  // Of this path's parents, bin/sub is the one that the call before has not passed; the shared
  // opened set keeps the others from being held twice.
  ASSERT_TRUE(hold_ancestor_folders(client.root / "bin/sub/core.asi", opened, held));
  EXPECT_EQ(held.folders.size() + 1, opened.size());  // each folder opened once; "via" failed
}

TEST(LaunchFiles, ModuleNames) {
  // Letter case is ignored, and l2.bin counts by its full file name, also behind a folder.
  for (const char* yes : {"a/L2.BIN", "x.exe", "x.DLL", "y.Ocx", "z.asi", "c.cpl", "l2.bin"})
    EXPECT_TRUE(is_launch_module(yes)) << yes;
  // The last extension of the file name decides: "x.exe.bak" ends in bak, "dll" has no dot, and
  // "exe" in "exe/readme" is a folder.
  for (const char* no : {"x.exe.bak", "l2.bin.old", "dll", "a.dl", "x.ini", "exe/readme"})
    EXPECT_FALSE(is_launch_module(no)) << no;
}

}  // namespace
}  // namespace tarnell::account
