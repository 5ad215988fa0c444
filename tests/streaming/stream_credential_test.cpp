// The credential file: its name from the coordinator address, the record's checks, protection
// against another user and changed bytes, and the size cap.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "common/env_guard.hpp"
#include "common/temp_dir.hpp"
#include "streaming/stream_coordinator.hpp"
#include "streaming/stream_credential.hpp"

namespace tarnell::streaming {
namespace {

// Builds credentials in memory, stores them protected in a temporary data folder and checks what
// loading gives back or refuses. Names, ids and JSON shapes are tested directly on strings,
// without the folder. The file tests go through CredentialFileTest, where the service address
// selects the file and XDG_DATA_HOME decides the protection key, so a test can change one while
// the other stays. Writing accepts faulty records and loading rejects them, which is why the
// refusal tests first expect a successful save.
const std::string kService = "https://stream.example/";
const std::string kId = "0123456789abcdef0123456789abcdef";

// Device ids are 31 letters and the index, so they have the required 32 characters for up to ten
// keys. With one key the id ends in 0; sample(9) ends at 8 and is faulty by its count alone.
Credential sample(std::size_t keys = 1) {
  Credential c;
  c.id = kId;
  c.token = std::string(64, 'b');
  for (std::size_t i = 0; i < keys; ++i) c.deviceKeys[std::string(31, 'f') + std::to_string(i)] = std::string(64, '2');
  return c;
}

// home_ is declared before xdg_ because the guard needs its path during construction. Credentials
// live in data_, apart from home_, so switching XDG_DATA_HOME leaves the stored file in place.
class CredentialFileTest : public ::testing::Test {
 protected:
  Status save(const Credential& c, const std::string& service = kService) {
    return write_stream_credential_file(data_.path(), stream_credential_file(service), c);
  }
  std::filesystem::path path(const std::string& service = kService) const {
    return data_.path() / stream_credential_file(service).name;
  }
  test::TempDir home_;
  test::EnvGuard xdg_{"XDG_DATA_HOME", home_.path().string()};
  test::TempDir data_;
};

TEST(StreamCredentialName, BuiltFromTheAddress) {
  const auto a = stream_credential_file("https://stream.example/");
  EXPECT_TRUE(a.name.starts_with("zep-stream-"));
  EXPECT_TRUE(a.name.ends_with(".bin"));
  // 11 characters of prefix, 16 from the address and 4 of suffix give a fixed length of 31.
  EXPECT_EQ(a.name.size(), std::string("zep-stream-").size() + 16 + std::string(".bin").size());
  EXPECT_NE(a.name, stream_credential_file("https://stream.example:8443/").name);
  // Two spellings of one address are one serialised address, and so one file.
  auto upper = check_stream_service("HTTPS://Stream.EXAMPLE");
  ASSERT_TRUE(upper);
  EXPECT_EQ(stream_credential_file(upper->href()).name, a.name);
}

TEST(StreamCredentialChecks, IdsTokensAndKeys) {
  EXPECT_TRUE(check_stream_id(kId));
  EXPECT_TRUE(check_stream_id("0123456789ABCDEF0123456789ABCDEF"));
  // The rows are 31 digits, 33 digits, 32 characters with a non-hex letter, and nothing; they
  // share one message.
  for (const std::string& bad : std::vector<std::string>{kId.substr(1), kId + "0", std::string(31, 'a') + "g", ""})
    EXPECT_EQ(check_stream_id(bad).error().message, kBadStreamId) << bad;
  EXPECT_EQ(*normalize_stream_id("0123456789ABCDEF0123456789ABCDEF"), kId);
  EXPECT_TRUE(check_device_keys({{kId, std::string(64, 'a')}}));
  // Unlike ids, keys are refused in upper case. The next two rows break the key's length and the
  // device id.
  EXPECT_FALSE(check_device_keys({{kId, std::string(64, 'A')}}));
  EXPECT_FALSE(check_device_keys({{kId, std::string(63, 'a')}}));
  EXPECT_FALSE(check_device_keys({{"x", std::string(64, 'a')}}));
}

// Reading checks shape and types, not lengths, so "i" and "t" pass here. An object may have its
// members in another order, carry unknown ones and lack deviceKeys; an array is read by position
// as id, token, keys.
TEST(StreamCredentialJson, ShapesThatAreRead) {
  auto object = read_stream_credential(R"({"token":"t","id":"i","other":[1]})");
  ASSERT_TRUE(object);
  EXPECT_TRUE(object->deviceKeys.empty());
  auto array = read_stream_credential(R"(["i","t",{"d":"k"}])");
  ASSERT_TRUE(array);
  EXPECT_EQ(array->deviceKeys.at("d"), "k");
  EXPECT_NE(read_stream_credential(R"({"id":"i"})").error().message.find("token"), std::string::npos);
  EXPECT_NE(read_stream_credential(R"({"id":"i","id":"j","token":"t"})").error().message.find("duplicate"),
            std::string::npos);
  EXPECT_FALSE(read_stream_credential(R"({"id":1,"token":"t"})"));
  // Comparing the whole text pins the member order and the absence of whitespace.
  EXPECT_EQ(write_stream_credential(sample()), R"({"id":")" + kId + R"(","token":")" + std::string(64, 'b') +
                                                   R"(","deviceKeys":{")" + std::string(31, 'f') + R"(0":")" +
                                                   std::string(64, '2') + R"("}})");
}

TEST_F(CredentialFileTest, RoundTripAndAbsentFile) {
  // A missing file is a successful load with an empty credential, so callers must test both the
  // result and the optional inside it.
  auto none = load_stream_credential(data_.path(), kService);
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->credential);
  // Eight device keys still load; the ninth is what RecordsThatDoNotLoad uses to cross the limit.
  ASSERT_TRUE(save(sample(8)));
  auto loaded = load_stream_credential(data_.path(), kService);
  ASSERT_TRUE(loaded) << loaded.error().full_text();
  ASSERT_TRUE(loaded->credential);
  EXPECT_EQ(loaded->credential->id, kId);
  EXPECT_EQ(loaded->credential->token, std::string(64, 'b'));
  EXPECT_EQ(loaded->credential->deviceKeys, sample(8).deviceKeys);
  // Another port is another registration.
  auto other = load_stream_credential(data_.path(), "https://stream.example:8443/");
  ASSERT_TRUE(other);
  EXPECT_FALSE(other->credential);
}

TEST_F(CredentialFileTest, RecordsThatDoNotLoad) {
  Credential upper_id = sample();
  upper_id.id = "0123456789ABCDEF0123456789ABCDEF";
  ASSERT_TRUE(save(upper_id));
  auto lowered = load_stream_credential(data_.path(), kService);
  ASSERT_TRUE(lowered);
  // Loading repairs the case of the id, whereas an upper-case token or device key is refused
  // below.
  EXPECT_EQ(lowered->credential->id, kId) << "ids are kept in lower case";

  Credential upper_token = sample();
  upper_token.token = std::string(64, 'B');
  Credential nine = sample(9);
  Credential bad_key = sample();
  bad_key.deviceKeys.begin()->second = std::string(64, 'A');
  Credential bad_id = sample();
  bad_id.id = "xyz";
  const std::pair<const Credential*, std::string_view> rows[] = {
      {&upper_token, kBadStoredToken}, {&nine, kBadDeviceKeys}, {&bad_key, kBadDeviceKeys}, {&bad_id, kBadStreamId}};
  for (const auto& [record, error] : rows) {
    // Each save overwrites the same file, so every load sees just the one fault of its row.
    ASSERT_TRUE(save(*record));
    auto r = load_stream_credential(data_.path(), kService);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, error);
    EXPECT_EQ(r.error().file_path(), path().string()) << "the error names the file";
  }
}

TEST_F(CredentialFileTest, AnotherUserAChangedByteOrAnotherAddressIsRefused) {
  ASSERT_TRUE(save(sample()));
  const auto original = path();
  std::string bytes;
  {
    std::ifstream in(original, std::ios::binary);
    bytes.assign(std::istreambuf_iterator<char>(in), {});
  }
  ASSERT_EQ(bytes.find(std::string(64, 'b')), std::string::npos) << "the token is not stored in the clear";
  // One byte at the start, one further in and the last one. XOR with 1 changes a byte whatever its
  // value, and each pass starts again from the untouched bytes, so the changes do not add up.
  for (std::size_t at : {std::size_t{0}, std::size_t{20}, bytes.size() - 1}) {
    std::string changed = bytes;
    changed[at] = static_cast<char>(changed[at] ^ 0x01);
    // The stream is a temporary, closed at the end of this statement, so the bytes are on disk
    // before the load.
    std::ofstream(original, std::ios::binary | std::ios::trunc) << changed;
    auto r = load_stream_credential(data_.path(), kService);
    ASSERT_FALSE(r) << at;
    EXPECT_EQ(r.error().message, kProtectedStorageError);
    EXPECT_EQ(r.error().file_path(), original.string());
  }
  // Loading the restored bytes shows that the flipped byte caused the refusals, and gives the two
  // cases below a good file to start from.
  std::ofstream(original, std::ios::binary | std::ios::trunc) << bytes;
  ASSERT_TRUE(load_stream_credential(data_.path(), kService));
  // The same file under the name of another address (other entropy).
  const auto moved = path("https://other.example/");
  std::filesystem::copy_file(original, moved);
  EXPECT_EQ(load_stream_credential(data_.path(), "https://other.example/").error().message, kProtectedStorageError);
  // Another user: another protection key.
  test::TempDir other_home;
  // Set after the file was saved: the bytes and the address stay the same and just the key's home
  // differs.
  test::EnvGuard other{"XDG_DATA_HOME", other_home.path().string()};
  auto r = load_stream_credential(data_.path(), kService);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, kProtectedStorageError);
}

TEST_F(CredentialFileTest, SizeCap) {
  // At the cap the file is read and fails as protected data; one byte more is refused for its
  // size. The larger file is written last and is still there for the context check after the loop.
  for (std::size_t size : {kCredentialFileCap, kCredentialFileCap + 1}) {
    std::ofstream(path(), std::ios::binary | std::ios::trunc) << std::string(size, 'x');
    auto r = load_stream_credential(data_.path(), kService);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, size == kCredentialFileCap ? kProtectedStorageError : "Файл слишком большой");
  }
  // A file that can no longer be opened blocks the context.
  EXPECT_FALSE(load_stream_context(kService, data_.path()));
}

TEST_F(CredentialFileTest, FailedSaveKeepsTheOldFileAndRecord) {
  auto context = load_stream_context(kService, data_.path());
  ASSERT_TRUE(context);
  ASSERT_TRUE(save_stream_credential(*context, sample(1)));
  // The data folder is replaced by a file: the write fails.
  const auto folder = context->dataFolder;
  // The new folder path names a regular file, so nothing can be created beneath it.
  context->dataFolder = data_.path() / "blocked";
  std::ofstream(context->dataFolder) << "x";
  EXPECT_FALSE(save_stream_credential(*context, sample(2)));
  // The context still holds one key, not the two of the failed save: the record in memory must not
  // run ahead of the file.
  EXPECT_EQ(context->credential->deviceKeys.size(), 1u);
  context->dataFolder = folder;
  auto loaded = load_stream_credential(data_.path(), kService);
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->credential->deviceKeys.size(), 1u);
}

TEST(CredentialWipe, ReleasedSecretsAreZeroed) {
  // The token's buffer is overwritten in place before release.
  std::string token(64, 'b');
  const char* data = token.data();
  // Taken before the wipe, because the string is empty afterwards and its size no longer tells how
  // far to look. The unchanged data pointer shows that the loop looks at the buffer that held the
  // token.
  const auto capacity = token.capacity();
  wipe_whole(token);
  EXPECT_TRUE(token.empty());
  EXPECT_EQ(token.data(), data);
  for (std::size_t i = 0; i < capacity; ++i) EXPECT_EQ(data[i], '\0');
}

}  // namespace
}  // namespace tarnell::streaming
