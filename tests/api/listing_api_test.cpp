// The listings of what a database holds: object types with their counts,
// and the relation edges of one name or of all.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "api/api_fixture.h"
#include "tessark.h"

namespace tessark::testing {
namespace {

using ::testing::internal::CaptureStderr;
using ::testing::internal::GetCapturedStderr;

class ListingApiTest : public ApiTest {
 protected:
  void SetUp() override {
    ApiTest::SetUp();
    ASSERT_NE(open(), nullptr);
  }

  void put(const char* type, uint64_t id) {
    const std::string text = "{\"id\":" + std::to_string(id) + "}";
    ASSERT_EQ(tsrk_object_put(db_, type, text.c_str(), nullptr), TSRK_OK);
  }

  std::string types(tsrk_status expected = TSRK_OK, int32_t length = 4096) {
    std::string buffer(static_cast<std::size_t>(length), 'x');
    EXPECT_EQ(tsrk_object_types(db_, buffer.data(), length), expected);
    return buffer.c_str();
  }

  std::string edges(const char* name, tsrk_status expected = TSRK_OK, int32_t length = 4096) {
    std::string buffer(static_cast<std::size_t>(length), 'x');
    EXPECT_EQ(tsrk_relation_list(db_, name, buffer.data(), length), expected);
    return buffer.c_str();
  }

  // Three types, one of them removed whole, and edges under three names
  // added out of name order.
  void fill() {
    put("note", 1);
    put("note", 2);
    put("contract", 3);
    put("draft", 4);
    ASSERT_EQ(tsrk_object_remove(db_, 4), TSRK_OK);
    ASSERT_EQ(tsrk_relation_add(db_, "mentions", 2, 1), TSRK_OK);
    ASSERT_EQ(tsrk_relation_add(db_, "cites", 3, 2), TSRK_OK);
    ASSERT_EQ(tsrk_relation_add(db_, "mentions", 1, 3), TSRK_OK);
    ASSERT_EQ(tsrk_relation_add(db_, "about", 3, 3), TSRK_OK);
  }
};

TEST_F(ListingApiTest, AnEmptyStoreListsNothing) {
  EXPECT_EQ(types(), "{}");
  EXPECT_EQ(edges(nullptr), "[]");
  EXPECT_EQ(edges("cites"), "[]");
}

TEST_F(ListingApiTest, TypesAreCountedByName) {
  fill();
  // "draft" lost its one object: a type without live objects is no type.
  EXPECT_EQ(types(), R"({"contract":1,"note":2})");
}

TEST_F(ListingApiTest, EdgesComeByNameThenInTheOrderAdded) {
  fill();
  const std::string all = R"([{"from_id":3,"relation_name":"about","to_id":3},)"
                          R"({"from_id":3,"relation_name":"cites","to_id":2},)"
                          R"({"from_id":2,"relation_name":"mentions","to_id":1},)"
                          R"({"from_id":1,"relation_name":"mentions","to_id":3}])";
  EXPECT_EQ(edges(nullptr), all);
  EXPECT_EQ(edges("mentions"), R"([{"from_id":2,"relation_name":"mentions","to_id":1},)"
                               R"({"from_id":1,"relation_name":"mentions","to_id":3}])");
  EXPECT_EQ(edges("nothing"), "[]");
  // A name is cut to 63 bytes wherever it enters, the listing's filter too.
  const std::string long_name(70, 'n');
  ASSERT_EQ(tsrk_relation_add(db_, long_name.c_str(), 1, 2), TSRK_OK);
  EXPECT_EQ(edges((long_name + "tail").c_str()),
            "[{\"from_id\":1,\"relation_name\":\"" + long_name.substr(0, 63) + "\",\"to_id\":2}]");

  // The same after a reload, and without the edges of a removed object.
  CaptureStderr();
  closeDb();
  ASSERT_NE(open(), nullptr);
  GetCapturedStderr();
  EXPECT_EQ(edges("mentions"), R"([{"from_id":2,"relation_name":"mentions","to_id":1},)"
                               R"({"from_id":1,"relation_name":"mentions","to_id":3}])");
  ASSERT_EQ(tsrk_object_remove(db_, 3), TSRK_OK);
  EXPECT_EQ(edges(nullptr).find("\"from_id\":3"), std::string::npos);
  EXPECT_EQ(types(), R"({"note":2})");
}

// An answer that does not fit is not cut: "" and INVALID_ARGUMENT, as for
// the other calls that fill a caller's buffer; one byte more than the text
// is enough.
TEST_F(ListingApiTest, AnAnswerTooLargeForTheBufferLeavesItEmpty) {
  fill();
  const std::string listed_types = types();
  const std::string listed_edges = edges(nullptr);
  const auto type_bytes = static_cast<int32_t>(listed_types.size());
  const auto edge_bytes = static_cast<int32_t>(listed_edges.size());
  EXPECT_EQ(types(TSRK_ERR_INVALID_ARGUMENT, type_bytes), "");
  EXPECT_EQ(tsrk_errsize(), type_bytes + 1) << "the size that does";
  EXPECT_EQ(types(TSRK_OK, type_bytes + 1), listed_types);
  EXPECT_EQ(edges(nullptr, TSRK_ERR_INVALID_ARGUMENT, edge_bytes), "");
  EXPECT_EQ(tsrk_errsize(), edge_bytes + 1);
  EXPECT_EQ(edges(nullptr, TSRK_OK, edge_bytes + 1), listed_edges);
  EXPECT_EQ(edges("cites", TSRK_ERR_INVALID_ARGUMENT, 1), "");
}

TEST_F(ListingApiTest, HandleThenPointersAreChecked) {
  char buffer[16];
  struct Case {
    const char* name;
    tsrk_status got;
    tsrk_status expected;
  };
  const std::vector<Case> cases = {
      {"types null db", tsrk_object_types(nullptr, buffer, 16), TSRK_ERR_NULL_HANDLE},
      {"types null db and buffer", tsrk_object_types(nullptr, nullptr, 0), TSRK_ERR_NULL_HANDLE},
      {"types null buffer", tsrk_object_types(db_, nullptr, 16), TSRK_ERR_INVALID_ARGUMENT},
      {"types length 0", tsrk_object_types(db_, buffer, 0), TSRK_ERR_INVALID_ARGUMENT},
      {"edges null db", tsrk_relation_list(nullptr, "r", buffer, 16), TSRK_ERR_NULL_HANDLE},
      {"edges null buffer", tsrk_relation_list(db_, "r", nullptr, 16), TSRK_ERR_INVALID_ARGUMENT},
      {"edges length -1", tsrk_relation_list(db_, nullptr, buffer, -1), TSRK_ERR_INVALID_ARGUMENT},
  };
  for (const Case& c : cases) EXPECT_EQ(c.got, c.expected) << c.name;
  EXPECT_EQ(tsrk_relation_list(nullptr, nullptr, buffer, 16), TSRK_ERR_NULL_HANDLE);
  EXPECT_NE(std::string(tsrk_errmsg()).find("db is NULL"), std::string::npos) << tsrk_errmsg();
}

}  // namespace
}  // namespace tessark::testing
