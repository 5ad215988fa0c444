// The stream-token store, the host attachment file and the stream host's configuration line.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "common/env_guard.hpp"
#include "common/temp_dir.hpp"
#include "platform/protected_storage.hpp"
#include "streaming/stream_files.hpp"
#include "streaming/stream_host_config.hpp"
#include "support/sha256.hpp"

namespace tarnell::streaming {
namespace {

// Checks what the launcher keeps on disk for streaming and the JSON line it hands to the stream
// host. The token and attachment tests put raw or written files into a temporary data folder; a
// faulty file there reads as empty or absent instead of giving an error, so they compare contents.
// The configuration tests need no files: registered_context builds the registration in memory,
// write_host_config turns it into a line or an error, and the last test sends such a line through
// a real child process.
const std::string kToken(64, 'a');
const std::string kId = "0123456789abcdef0123456789abcdef";

// The protection key depends on XDG_DATA_HOME, so it points to a temporary home, declared first
// because the guard needs its path. The files under test are kept apart in data_, where they
// survive a change of home.
class StreamFiles : public ::testing::Test {
 protected:
  std::filesystem::path tokens_path() const { return data_.path() / std::string(kStreamTokensFile); }
  // Stores a plaintext token file the way the launcher protects it.
  void store_tokens_plain(const std::string& json) {
    // Must match the entropy the reader uses. With a different label every stored file would read
    // as empty, and the rows that expect empty would pass for the wrong reason; the readable files
    // in the same test guard against that.
    const auto entropy = sha256(std::string_view("tarnell-zep-stream-tokens-1"));
    auto blob = platform::protect_bytes(json, entropy);
    // ASSERT_TRUE needs a function returning void, and a failure leaves this helper, not the test
    // that called it.
    ASSERT_TRUE(blob);
    std::ofstream(tokens_path(), std::ios::binary | std::ios::trunc) << *blob;
  }
  void store_attachment(const std::string& json) {
    std::ofstream(data_.path() / std::string(kHostAttachmentFile), std::ios::binary | std::ios::trunc) << json;
  }

  test::TempDir home_;
  test::EnvGuard xdg_{"XDG_DATA_HOME", home_.path().string()};
  test::TempDir data_;
};

TEST_F(StreamFiles, TokensRoundTripProtectedAndEmptyDeletes) {
  StreamTokenStore store;
  store.put(4120, kToken);
  store.put(77, std::string(64, '9'));
  ASSERT_TRUE(write_stream_tokens(data_.path(), store));
  std::string bytes;
  {
    std::ifstream in(tokens_path(), std::ios::binary);
    bytes.assign(std::istreambuf_iterator<char>(in), {});
  }
  EXPECT_EQ(bytes.find(kToken), std::string::npos);
  auto read = read_stream_tokens(data_.path());
  EXPECT_EQ(read.entries(), store.entries());
  // Saving an empty store removes the file instead of writing an empty object.
  ASSERT_TRUE(write_stream_tokens(data_.path(), StreamTokenStore{}));
  EXPECT_FALSE(std::filesystem::exists(tokens_path()));
  EXPECT_TRUE(read_stream_tokens(data_.path()).empty());
}

TEST_F(StreamFiles, InvalidTokenEntriesAreLeftOut) {
  StreamTokenStore store;
  // Process id 0 and a 63-character token are both unusable. A store holding just such entries
  // still does not count as empty, so its file is written, not deleted.
  store.put(0, kToken);
  store.put(7, std::string(63, 'a'));
  ASSERT_TRUE(write_stream_tokens(data_.path(), store));
  EXPECT_TRUE(std::filesystem::exists(tokens_path())) << "written as an empty object";
  EXPECT_TRUE(read_stream_tokens(data_.path()).empty());
}

TEST_F(StreamFiles, TokenFilesThatReadAsEmpty) {
  // Put beside a fault in the first four rows, so an empty result there shows that the fault
  // discards the whole file and not just its own member.
  const std::string good = "\"1\":\"" + kToken + "\"";
  // The faults are a negative process id, 4294967296, which is one more than 32 bits hold, a value
  // that is no string, text after the object, an array instead of an object, and no text.
  const std::vector<std::string> files = {"{" + good + ",\"-5\":\"" + kToken + "\"}",
                                          "{" + good + ",\"4294967296\":\"" + kToken + "\"}",
                                          "{" + good + ",\"5\":5}",
                                          "{" + good + "} x",
                                          "[]",
                                          ""};
  for (const auto& json : files) {
    SCOPED_TRACE(json);
    store_tokens_plain(json);
    EXPECT_TRUE(read_stream_tokens(data_.path()).empty());
  }
  // 4294967295 is the largest 32-bit id and is kept, and blanks around the object are allowed. The
  // upper-case token costs its own entry, not the file.
  store_tokens_plain(" {\"4294967295\":\"" + kToken + "\",\"3\":\"" + std::string(64, 'A') + "\"} ");
  auto kept = read_stream_tokens(data_.path());
  EXPECT_EQ(kept.size(), 1u) << "the upper-case token is dropped";
  EXPECT_EQ(kept.get(4294967295u), kToken);
  store_tokens_plain("{\"9\":\"" + std::string(64, '1') + "\",\"9\":\"" + kToken + "\"}");
  EXPECT_EQ(read_stream_tokens(data_.path()).get(9), kToken) << "the later member wins";
  // Another user's file.
  store_tokens_plain("{" + good + "}");
  test::TempDir other_home;
  // The guard comes after the store call, so the file is protected under the first home and read
  // under the second.
  test::EnvGuard other{"XDG_DATA_HOME", other_home.path().string()};
  EXPECT_TRUE(read_stream_tokens(data_.path()).empty());
}

TEST_F(StreamFiles, HostAttachment) {
  EXPECT_FALSE(read_host_attachment(data_.path()));
  ASSERT_TRUE(write_host_attachment(data_.path(), 5124, 4120));
  EXPECT_EQ(data_.read(std::string(kHostAttachmentFile)), R"({"hostPid":5124,"gamePid":4120})");
  EXPECT_EQ(read_host_attachment(data_.path()), (HostAttachment{5124, 4120}));
  // Object members may come in another order and with extras, while the array form is host first,
  // then game. A zero, repeated, missing or 33-bit host id gives none. The last row pads a
  // well-formed array to 4102 bytes and must give none too.
  const struct {
    std::string json;
    std::optional<HostAttachment> expected;
  } rows[] = {
      {"[5124,4120]", HostAttachment{5124, 4120}},
      {R"({"gamePid":4120,"hostPid":5124,"x":1})", HostAttachment{5124, 4120}},
      {R"({"gamePid":4120,"hostPid":0})", std::nullopt},
      {R"({"gamePid":4120,"hostPid":1,"hostPid":2})", std::nullopt},
      {R"({"gamePid":4120})", std::nullopt},
      {R"({"gamePid":4120,"hostPid":4294967296})", std::nullopt},
      {std::string(4097, ' ') + "[1,2]", std::nullopt},
  };
  for (const auto& row : rows) {
    // Cut to 60 characters so that the padded row does not flood a failure message.
    SCOPED_TRACE(row.json.substr(0, 60));
    store_attachment(row.json);
    EXPECT_EQ(read_host_attachment(data_.path()), row.expected);
  }
  remove_host_attachment(data_.path());
  EXPECT_FALSE(read_host_attachment(data_.path()));
  // Removing a file that is already gone must do no harm. It also leaves the folder without an
  // attachment, which the check after the refused write relies on.
  remove_host_attachment(data_.path());
  EXPECT_EQ(write_host_attachment(data_.path(), 5124, 0).error().message, kBadHostPids);
  EXPECT_FALSE(read_host_attachment(data_.path())) << "nothing written";
}

// With 0 keys the host is registered but no phone is paired. The index ends a 32-character device
// id, so up to ten keys give well-formed ids.
StreamContext registered_context(std::size_t keys) {
  StreamContext context;
  context.service = *Url::parse("https://stream.example/");
  Credential credential;
  credential.id = kId;
  credential.token = std::string(64, 'b');
  for (std::size_t i = 0; i < keys; ++i)
    credential.deviceKeys[std::string(31, 'd') + std::to_string(i)] = std::string(64, 'e');
  context.credential = std::move(credential);
  return context;
}

TEST(HostConfigLine, MembersInOrderByteForByte) {
  const auto context = registered_context(1);
  auto line = write_host_config(context, 4120, "C:\\Games\\L2\\system\\l2.exe", kToken);
  ASSERT_TRUE(line) << line.error().full_text();
  // The raw string shows two backslashes where the path has one, since JSON escapes each.
  EXPECT_EQ(line->text(),
            R"({"service":"https://stream.example/","hostId":")" + kId + R"(","token":")" + std::string(64, 'b') +
                R"(","pid":4120,"executable":"C:\\Games\\L2\\system\\l2.exe","streamToken":")" + kToken +
                R"(","pairedDeviceKeys":{")" + std::string(31, 'd') + R"(0":")" + std::string(64, 'e') + R"("}})");
  // The line feed marks the end of the message and is added on sending, so the text itself must
  // not contain one.
  EXPECT_EQ(line->text().find('\n'), std::string::npos);
  // A game under the Windows runtime: the loader is the process image, the Windows program is
  // named after it.
  auto wine = write_host_config(context, 4120, "/opt/l/runtime/lib/wine/wine64", kToken, "/games/system/l2.exe");
  ASSERT_TRUE(wine);
  EXPECT_NE(wine->text().find(R"("executable":"/opt/l/runtime/lib/wine/wine64","wineProgram":"/games/system/l2.exe",)"
                              R"("streamToken":)"),
            std::string::npos)
      << wine->text();
  // Eight phones and a long path stay below what the host reads.
  auto eight = write_host_config(registered_context(8), 1, "/" + std::string(4000, 'p'), kToken);
  ASSERT_TRUE(eight);
  EXPECT_LT(eight->text().size(), kHostConfigLimit);
  // The path alone is one character longer than the limit, so the line cannot fit whatever else it
  // holds.
  auto huge = write_host_config(registered_context(8), 1, "/" + std::string(kHostConfigLimit, 'p'), kToken);
  ASSERT_FALSE(huge);
  EXPECT_EQ(huge.error().message, kHostConfigTooLarge);
}

TEST(HostConfigLine, RefusalsInTheirOrder) {
  StreamContext none;
  none.service = *Url::parse("https://stream.example/");
  const auto no_keys = registered_context(0);
  const auto one = registered_context(1);
  // The first two rows have more than one fault to show which is reported first: a missing
  // registration before a missing game, and a missing game before missing phones. The last three
  // have one fault each, so their order among themselves is not pinned. The byte 0xff cannot occur
  // in UTF-8.
  std::vector<std::tuple<const StreamContext*, std::uint32_t, std::string, std::string, std::string_view>> cases = {
      {&none, 0, "/g", kToken, kNotConfigured},
      {&no_keys, 0, "/g", kToken, kGameNotRunning},
      {&no_keys, 5, "/g", kToken, kPairAgain},
      {&one, 5, "/g", std::string(64, 'A'), kBadStreamToken},
      {&one, 5, "/g", std::string(63, 'a'), kBadStreamToken},
      {&one, 5, "/g\xff", kToken, kBadPathText},
  };
  for (const auto& [context, pid, executable, token, error] : cases) {
    auto r = write_host_config(*context, pid, executable, token);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, error);
  }
  // The executable is valid here, so the error can come only from the Windows program's path.
  auto bad_program = write_host_config(one, 5, "/wine64", kToken, "/g\xff.exe");
  ASSERT_FALSE(bad_program);
  EXPECT_EQ(bad_program.error().message, kBadPathText);
  // The two helpers turn an absent value into a message for the user and hand a present one
  // through unchanged.
  EXPECT_EQ(require_game_stream_token(std::nullopt).error().message, kRestartGame);
  EXPECT_EQ(*require_game_stream_token(kToken), kToken);
  EXPECT_EQ(require_config_channel<int>(std::nullopt).error().message, kNoConfigChannel);
  EXPECT_EQ(*require_config_channel<int>(3), 3);
}

TEST(HostConfigLine, UpperCaseIdsFromAnOlderRecordAreWrittenInLowerCase) {
  auto context = registered_context(0);
  context.credential->id = "0123456789ABCDEF0123456789ABCDEF";
  // Starting from a context without keys makes this the first member, so the search below can
  // include the opening brace.
  context.credential->deviceKeys["ABCDEF0123456789ABCDEF0123456789"] = std::string(64, 'e');
  auto line = write_host_config(context, 9, "/g", kToken);
  ASSERT_TRUE(line);
  EXPECT_NE(line->text().find("\"hostId\":\"" + kId + "\""), std::string::npos);
  EXPECT_NE(line->text().find("{\"abcdef0123456789abcdef0123456789\":"), std::string::npos);
}

TEST(HostConfigLine, SentWithOneLineFeedAndTheInputClosed) {
  platform::ProcessRequest to_spawn;
  to_spawn.program = "/bin/cat";
  to_spawn.stdin_mode = platform::StreamMode::pipe;
  to_spawn.stdout_mode = platform::StreamMode::pipe;
  auto child = platform::spawn_process(to_spawn);
  ASSERT_TRUE(child) << child.error().full_text();
  auto line = write_host_config(registered_context(1), 4120, "/games/l2.exe", kToken);
  ASSERT_TRUE(line);
  // Sending must also close the pipe. If it stayed open, cat would wait for more input and the
  // read to the end of its output would not finish.
  ASSERT_TRUE(send_host_config(child->stdin_pipe(), *line));
  EXPECT_FALSE(child->stdin_pipe().is_open());
  // cat ends only when its input is closed.
  auto echoed = child->stdout_pipe().read_to_end(1 << 16);
  ASSERT_TRUE(echoed);
  // cat repeats its input unchanged, so this compares the exact bytes sent: the line and a single
  // line feed.
  EXPECT_EQ(*echoed, std::string(line->text()) + "\n");
  EXPECT_TRUE(child->wait()->success());

  // A default pipe end is not open; sending to it reports the missing channel.
  platform::PipeEnd none;
  EXPECT_EQ(send_host_config(none, *line).error().message, kNoConfigChannel);
}

}  // namespace
}  // namespace tarnell::streaming
