// Interface zips: the content rules against hostile archives, and the choice between the
// confirmed package, a candidate on trial and the built-in interface.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <string>

#include "common/temp_dir.hpp"
#include "release/interface_package.hpp"
#include "release/interface_zips.hpp"
#include "release/launcher_channel_test_helpers.hpp"
#include "release/release_server_helpers.hpp"
#include "support/sha256.hpp"

namespace tarnell::release {
namespace {

using nlohmann::json;
using test::make_zip;
using test::minimal_interface;
using test::ZipEntry;

// Covers archives that cannot be opened or unpacked: text that is no zip, an encrypted entry, and
// data that fails its CRC-32.
constexpr const char* kArchiveError = "Архив интерфейса не читается";

// Success gives "<ok>", which lets one table hold accepted and refused archives.
std::string message_of(const Result<InterfaceFiles>& r) { return r ? std::string("<ok>") : r.error().message; }

// Adds entries after those of the minimal interface, so the entry points are present and a refusal
// comes from the extra ones. Cases about a missing entry point list their entries themselves.
std::vector<ZipEntry> with(std::vector<ZipEntry> extra) {
  auto entries = minimal_interface();
  for (auto& e : extra) entries.push_back(std::move(e));
  return entries;
}

TEST(InterfaceBundle, AValidPackageGivesItsFilesAsStored) {
  for (bool deflate : {true, false}) {
    // The name `js` has no full stop and still passes, while `readme` is refused in the next test,
    // so the extension rule is not simply that a full stop must be there.
    auto entries = with({{"assets/Logo.PNG", std::string(5000, 'x')}, {"js", "x"}, {"fonts/a.woff2", "w"}});
    for (auto& e : entries) e.deflate = deflate;
    auto files = validate_interface_bundle(make_zip(entries));
    ASSERT_TRUE(files) << files.error().full_text();
    // Two files of the minimal interface and the three added above.
    EXPECT_EQ(files->size(), 5u);
    EXPECT_EQ(files->at("assets/Logo.PNG"), std::string(5000, 'x'));
    EXPECT_EQ(files->at("index.html"), minimal_interface()[0].data);
  }
}

TEST(InterfaceBundle, HostileEntriesAreRefused) {
  struct Case {
    const char* what;
    std::vector<ZipEntry> entries;
    const char* message;
  };
  // The octal numbers are Unix modes, whose leading digits give the file type: 0120000 is a
  // symbolic link, with its target as the data, 0010000 a FIFO and 0100000 a regular file. A
  // regular mode passes, so it is the type that is refused and not the presence of a mode.
  // Index.html needs no partner in its case, since the minimal interface already brings
  // index.html.
  const std::vector<Case> cases = {
      {"zip slip", with({{"../launcher.js", "x"}}), "Недопустимый путь выпуска"},
      {"zip slip inside", with({{"assets/../../x.js", "x"}}), "Недопустимый путь выпуска"},
      {"absolute name", with({{"/etc/x.js", "x"}}), "Недопустимый путь выпуска"},
      {"backslash", with({{"..\\x.js", "x"}}), "Недопустимый путь выпуска"},
      {"device name", with({{"con.js", "x"}}), "Имя устройства Windows в выпуске"},
      {"link entry", with({{"logo.png", "/etc/passwd", true, 0120777}}), "Неверный файл интерфейса"},
      {"fifo entry", with({{"pipe.txt", "", true, 0010644}}), "Неверный файл интерфейса"},
      {"regular unix mode", with({{"a.txt", "a", true, 0100644}}), "<ok>"},
      {"folder entry", with({{"assets/", "", true, std::nullopt, true}}), "Недопустимый путь выпуска"},
      {"names differing in case", with({{"Index.html", "x"}}), "Неверный файл интерфейса"},
      {"names differing in non-ASCII case", with({{"Ёж.png", "x"}, {"ёж.png", "y"}}), "Неверный файл интерфейса"},
      {"missing index", {{"INDEX.HTML", "x"}, {"launcher.js", "y"}}, "Нет точки входа интерфейса"},
      {"index in a folder", {{"page/index.html", "x"}, {"launcher.js", "y"}}, "Нет точки входа интерфейса"},
      {"missing script", {{"index.html", "x"}}, "Нет точки входа интерфейса"},
      {"percent", with({{"a%2e.js", "x"}}), "Неверный файл интерфейса"},
      {"no extension", with({{"readme", "x"}}), "Неверный файл интерфейса"},
      {"module script", with({{"app.mjs", "x"}}), "Неверный файл интерфейса"},
      {"encrypted", with({{"secret.txt", "hidden", true, std::nullopt, false, "password"}}), kArchiveError},
  };
  for (const Case& c : cases)
    EXPECT_EQ(message_of(validate_interface_bundle(make_zip(c.entries))), c.message) << c.what;

  // A name whose bytes are not UTF-8 (written without the UTF-8 flag, as old tools do).
  std::string zip = make_zip(with({{"caf\x82.txt", "x"}}));
  // 0x82 is a UTF-8 continuation byte with no lead byte before it. The archive itself can be read,
  // so the path rule answers and not the archive error.
  EXPECT_EQ(message_of(validate_interface_bundle(zip)), "Недопустимый путь выпуска");
}

TEST(InterfaceBundle, DeclaredSizesAreJudgedBeforeAnythingIsDecompressed) {
  // An entry that claims more than 16 MiB is refused on its claim alone.
  std::string zip = make_zip(with({{"big.js", "small"}}));
  // Only the declared size changes; the data is still five bytes. 16'777'217 is 16 MiB plus one,
  // and the answer is the file rule's message, not the one for a size that does not match the
  // data.
  test::patch_declared_size(zip, "big.js", 16'777'217);
  EXPECT_EQ(message_of(validate_interface_bundle(zip)), "Неверный файл интерфейса");

  // Data longer or shorter than declared.
  for (std::uint32_t declared : {10u, 12u}) {
    // The data is 11 bytes long, so 10 and 12 miss it by one on either side. Both are far below
    // the limits, so only the actual data can give them away.
    std::string wrong = make_zip(with({{"eleven.txt", "01234567890"}}));
    test::patch_declared_size(wrong, "eleven.txt", declared);
    EXPECT_EQ(message_of(validate_interface_bundle(wrong)), "Неверный размер файла интерфейса") << declared;
  }

  // Exactly 16 MiB in one entry and exactly 32 MiB in all pass; one byte more in all does not.
  const std::size_t entry = 16'777'216;
  // The two entries of the minimal interface count towards the total, so their bytes have to be
  // taken off.
  const std::size_t page = minimal_interface()[0].data.size() + minimal_interface()[1].data.size();
  auto sized = [&](std::size_t second) {
    return make_zip(with({{"a.js", std::string(entry, 'a')}, {"b.js", std::string(second, 'b')}}));
  };
  // page + entry + (entry - page) is twice 16 MiB, exactly 32 MiB. With one byte more, b.js is
  // still no larger than one entry may be, so only the total is exceeded.
  EXPECT_EQ(message_of(validate_interface_bundle(sized(entry - page))), "<ok>");
  EXPECT_EQ(message_of(validate_interface_bundle(sized(entry - page + 1))), "Неверный файл интерфейса");
}

TEST(InterfaceBundle, ArchiveLimitsAndDamage) {
  // The empty archive: just the end-of-central-directory record.
  const std::string empty = std::string("PK\5\6") + std::string(18, '\0');
  // Four signature bytes and 18 zeros make a valid archive with no entries, so it is refused for
  // what it contains and not as unreadable.
  EXPECT_EQ(message_of(validate_interface_bundle(empty)), "Неверный состав интерфейса");

  auto entries = minimal_interface();
  // Starts from the number of entries already there, so the archive ends up with exactly 512; the
  // next push makes 513.
  for (int i = entries.size(); i < 512; ++i) entries.push_back({"f" + std::to_string(i) + ".txt", "x"});
  EXPECT_EQ(message_of(validate_interface_bundle(make_zip(entries))), "<ok>");
  entries.push_back({"one-more.txt", "x"});
  EXPECT_EQ(message_of(validate_interface_bundle(make_zip(entries))), "Неверный состав интерфейса");

  // 8'388'608 is 8 MiB. One byte more is refused for its size, while text of exactly that size
  // gets as far as being opened and fails as no zip, so the size is judged first.
  EXPECT_EQ(message_of(validate_interface_bundle(std::string(8'388'609, 'z'))), "Интерфейс слишком большой");
  EXPECT_EQ(message_of(validate_interface_bundle(std::string(8'388'608, 'z'))), kArchiveError);
  EXPECT_EQ(message_of(validate_interface_bundle("not a zip")), kArchiveError);

  // A stored entry whose bytes changed after its CRC-32 was written.
  auto stored = minimal_interface();
  // Without compression the script's text appears in the zip as it is, which lets the search below
  // find it.
  for (auto& e : stored) e.deflate = false;
  std::string zip = make_zip(stored);
  const auto at = zip.find("console.log");
  ASSERT_NE(at, std::string::npos);
  // Replaces one byte by another, so every offset and size in the archive stays right and only the
  // checksum disagrees.
  zip[at] = 'C';
  EXPECT_EQ(message_of(validate_interface_bundle(zip)), kArchiveError);
}

// The trial and the choice, over a launcher-updates folder.
class InterfaceChoice : public ::testing::Test {
 protected:
  void SetUp() override { handle_ = test::channel_handle(dir_ / "launcher-updates"); }

  // A package of `revision` in the folder; returns the zip's digest.
  std::string add_package(std::uint64_t revision) {
    auto entries = minimal_interface();
    // The revision number goes into the page's text, so each revision gives a different zip and
    // with it a different digest and file name.
    entries[0].data += std::to_string(revision);
    const std::string zip = make_zip(entries);
    const std::string digest = sha256_hex(zip);
    dir_.write("launcher-updates/" + digest + ".zip", zip);
    // Kept because document_for needs the zip's size; it throws for a digest that was not added
    // here.
    zips_[digest] = zip;
    return digest;
  }
  json document_for(const std::string& digest, std::uint64_t revision = 1) {
    json doc = test::channel_document(revision);
    doc["interface"] = test::channel_interface(zips_.at(digest).size(), digest, revision);
    return doc;
  }
  void store(const std::string& file, const json& doc) {
    dir_.write("launcher-updates/" + file, test::sealed_channel(doc));
  }
  std::string read(const std::string& file) { return test::file_bytes(dir_ / ("launcher-updates/" + file)); }
  // Keeps two outcomes apart: an error from the selection fails the test at once, while an empty
  // result is a normal answer and means the built-in interface.
  std::optional<InterfacePackage> select() {
    auto chosen = select_interface_package(*handle_);
    EXPECT_TRUE(chosen) << chosen.error().full_text();
    return chosen ? std::move(*chosen) : std::nullopt;
  }

  // Declared before the handle, so it is destroyed after it and the folder outlasts the channel
  // that uses it.
  test::TempDir dir_;
  std::shared_ptr<LauncherUpdateChannel> handle_;
  std::map<std::string, std::string> zips_;
};

TEST_F(InterfaceChoice, ACandidateGoesOnTrialAndIsRejectedWhenNeverConfirmed) {
  EXPECT_FALSE(select());  // nothing stored: the built-in interface

  const std::string digest = add_package(1);
  store("channel.json", document_for(digest));
  // Each call to select() plays one start of the launcher, and the state between them lives in the
  // folder. This one finds an unknown candidate and records its digest in ui-trial.
  auto first = select();
  ASSERT_TRUE(first);
  EXPECT_TRUE(first->candidate);
  EXPECT_EQ(first->ui.sha256, digest);
  // The package carries the sealed document exactly as stored, not a rewritten form of it.
  EXPECT_EQ(first->document, read("channel.json"));
  EXPECT_TRUE(first->files.contains("launcher.js"));
  EXPECT_EQ(read("ui-trial"), digest);

  // The launcher started again without the page confirming it: the trial failed.
  EXPECT_FALSE(select());
  // The second start found the candidate's own digest in ui-trial with no confirmation, so the
  // digest was recorded as rejected.
  EXPECT_EQ(read("ui-rejected"), digest);
  EXPECT_TRUE(is_rejected_interface(handle_->folder, digest));
  EXPECT_FALSE(select());  // never chosen again
}

TEST_F(InterfaceChoice, TheConfirmedPackageIsKeptAndStaysUsableAfterExpiry) {
  const std::string good = add_package(1);
  json confirmed = document_for(good);
  // Made 60 days ago and expired one day ago, 86'400 being the seconds of a day. Expiry does not
  // stop a confirmed package from being used.
  confirmed["created"] = test::time_from_now(-60 * 86'400);
  confirmed["expires"] = test::time_from_now(-86'400);
  store("ui-good.json", confirmed);
  // The channel offers the digest that is already confirmed, so there is no candidate to try and
  // ui-trial is not written.
  store("channel.json", document_for(good));
  auto chosen = select();
  ASSERT_TRUE(chosen);
  EXPECT_FALSE(chosen->candidate);
  EXPECT_EQ(chosen->ui.sha256, good);
  EXPECT_EQ(read("ui-trial"), "");

  // A newer candidate whose zip is missing gives no candidate: the good package stays.
  const std::string newer = add_package(2);
  store("channel.json", document_for(newer, 2));
  // The document for the newer package stays valid; only its zip is gone.
  std::filesystem::remove(dir_ / ("launcher-updates/" + newer + ".zip"));
  chosen = select();
  ASSERT_TRUE(chosen);
  EXPECT_EQ(chosen->ui.sha256, good);

  // ui-previous.json stands in when ui-good.json is unusable.
  dir_.write("launcher-updates/ui-good.json", "damaged");
  store("ui-previous.json", confirmed);
  chosen = select();
  ASSERT_TRUE(chosen);
  EXPECT_EQ(chosen->ui.sha256, good);
}

TEST_F(InterfaceChoice, ATrialFileMatchesOnlyExactly) {
  const std::string digest = add_package(1);
  store("channel.json", document_for(digest));
  // The added line break makes both files differ from the digest, so the candidate counts neither
  // as on trial nor as rejected. It goes on trial as if new, and ui-trial is rewritten without the
  // break.
  dir_.write("launcher-updates/ui-trial", digest + "\n");
  dir_.write("launcher-updates/ui-rejected", digest + "\n");
  auto chosen = select();
  ASSERT_TRUE(chosen);
  EXPECT_TRUE(chosen->candidate);
  EXPECT_EQ(read("ui-trial"), digest);
}

TEST_F(InterfaceChoice, OnlyAPackageThatSuitsThisLauncherAndMatchesItsDescriptorLoads) {
  const std::string digest = add_package(1);
  struct Case {
    const char* what;
    std::function<void(json&)> change;
    bool loads;
  };
  // The host limits include their ends: the running version 2.1.21 passes as minimum and as
  // maximum, while 2.1.22 as minimum and 2.1.20 as maximum do not. Size and digest are changed in
  // the descriptor only, so the stored zip no longer agrees with it.
  const std::vector<Case> cases = {
      {"as made", [](json&) {}, true},
      {"bridge 2", [](json& d) { d["interface"]["bridge"] = 2; }, false},
      {"minHost is the running version", [](json& d) { d["interface"]["minHost"] = "2.1.21"; }, true},
      {"maxHost is the running version", [](json& d) { d["interface"]["maxHost"] = "2.1.21"; }, true},
      {"too new for this launcher", [](json& d) { d["interface"]["minHost"] = "2.1.22"; }, false},
      {"too old for this launcher", [](json& d) { d["interface"]["maxHost"] = "2.1.20"; }, false},
      {"other size", [](json& d) { d["interface"]["size"] = d["interface"]["size"].get<std::uint64_t>() + 1; }, false},
      {"other digest", [](json& d) { d["interface"]["sha256"] = std::string(64, 'f'); }, false},
      {"no interface", [](json& d) { d["interface"] = nullptr; }, false},
  };
  for (const Case& c : cases) {
    // Built again for each case because the change edits it in place.
    json doc = document_for(digest);
    c.change(doc);
    store("ui-good.json", doc);
    EXPECT_EQ(load_interface_package(*handle_, "ui-good.json", false).has_value(), c.loads) << c.what;
  }
  // A package file that no longer passes the content rules is not used.
  store("ui-good.json", document_for(digest));
  // Has no launcher.js, so the content rules refuse it. Its descriptor below gives the true size
  // and digest and the file is stored under that digest, which leaves the content as the only
  // reason not to load it.
  std::string bad = make_zip({{"index.html", "x"}});
  json doc = test::channel_document(1);
  doc["interface"] = test::channel_interface(bad.size(), sha256_hex(bad));
  dir_.write("launcher-updates/" + sha256_hex(bad) + ".zip", bad);
  store("ui-good.json", doc);
  EXPECT_FALSE(load_interface_package(*handle_, "ui-good.json", false));
}

}  // namespace
}  // namespace tarnell::release
