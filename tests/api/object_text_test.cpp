/*
 * Checks that JSON escapes in object text are decoded when stored, and that get and query return
 * UTF-8 characters with only control characters escaped. Each test reads the same object twice
 * through the C API, first as stored and then after the database has been closed and opened again,
 * so both the live and the reloaded form must match.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "api/api_fixture.h"
#include "tessark.h"
#include "tessark/json.h"

namespace tessark::testing {
namespace {

using ::testing::internal::CaptureStderr;
using ::testing::internal::GetCapturedStderr;

// Object text as other JSON writers produce it: non-ASCII and control
// characters escaped.
class ObjectTextTest : public ApiTest {
 protected:
  void SetUp() override {
    ApiTest::SetUp();
    ASSERT_NE(open(), nullptr);
  }

  uint64_t put(const std::string& text) {
    uint64_t id = 0;
    EXPECT_EQ(tsrk_object_put(db_, "t", text.c_str(), &id), TSRK_OK) << text;
    return id;
  }

  std::string get(uint64_t id) {
    // Filled with 'x' rather than zeros, so the string ends where it should only if the call
    // writes the terminating NUL itself.
    std::vector<char> buffer(8192, 'x');
    EXPECT_EQ(tsrk_object_get(db_, id, buffer.data(), static_cast<int32_t>(buffer.size())),
              TSRK_OK);
    return std::string(buffer.data());
  }

  std::string query(const char* field, const std::string& value) {
    std::vector<char> buffer(8192, 'x');
    EXPECT_EQ(tsrk_object_query(db_, "t", field, value.c_str(), buffer.data(),
                                static_cast<int32_t>(buffer.size()), 10),
              TSRK_OK);
    return std::string(buffer.data());
  }

  void reopen() {
    CaptureStderr();
    closeDb();
    ASSERT_NE(open(), nullptr);
    GetCapturedStderr();
  }

  static bool hasRawControlByte(const std::string& text) {
    for (const char c : text) {
      // Where char is signed, a UTF-8 byte such as 0xC3 is negative and would count as a control
      // byte without the cast.
      if (static_cast<unsigned char>(c) < 0x20) return true;
    }
    return false;
  }
};

TEST_F(ObjectTextTest, EscapedCharactersAreStoredAsCharacters) {
  const std::string value = "caf\xC3\xA9 bell\x07";
  const uint64_t id = put(R"({"s":"caf\u00e9 bell\u0007"})");
  const std::string expected = "{\"_type\":\"t\",\"id\":1,\"s\":\"caf\xC3\xA9 bell\\u0007\"}";
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round == 0 ? "as stored" : "after reopening");
    const std::string text = get(id);
    EXPECT_EQ(text, expected);
    EXPECT_FALSE(hasRawControlByte(text));
    EXPECT_EQ(strovik::json::parse(text)["s"].asString(), value);
    // The field index holds the characters, not the escapes.
    EXPECT_EQ(query("s", value), "[{\"id\":1,\"s\":\"caf\xC3\xA9 bell\\u0007\"}]");
    // This is the value with only the backslashes dropped, which a decoder that skips them would
    // have indexed.
    EXPECT_EQ(query("s", "cafu00e9 bellu0007"), "[]");
    reopen();
  }
}

// The stored text is NUL-terminated, so a NUL character must stay escaped in
// it; every other control character comes back escaped too.
TEST_F(ObjectTextTest, ControlCharactersAndNulSurviveAReload) {
  const uint64_t id = put(R"({"n":"a\u0000b","c":"\b\f\n\r\t\u0001\u001F","after":1})");
  const std::string expected =
      R"({"_type":"t","after":1,"c":"\b\f\n\r\t\u0001\u001f","id":1,"n":"a\u0000b"})";
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round == 0 ? "as stored" : "after reopening");
    const std::string text = get(id);
    EXPECT_EQ(text, expected);
    const strovik::json value = strovik::json::parse(text);
    // The explicit length keeps the bytes after the NUL; a plain literal would compare as "a".
    EXPECT_EQ(value["n"].asString(), std::string("a\0b", 3));
    EXPECT_EQ(value["c"].asString(), "\b\f\n\r\t\x01\x1f");
    reopen();
  }
}

}  // namespace
}  // namespace tessark::testing
