/*
 * Checks how ranked results are joined into one context string under a token budget. Each result
 * becomes a "[Page N] text" block followed by a blank line, and blocks are taken in order until
 * one does not fit. That block may be cut, a note is appended and nothing after it is added. The
 * table runs each case through one engine and compares both the string and the truncation flag.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "query/query_engine.h"

namespace tessark {
namespace {

QueryResult result(uint32_t page, const std::string& text) {
  QueryResult r;
  std::memset(&r, 0, sizeof r);
  r.page_number = page;
  std::memcpy(r.text, text.data(), std::min<std::size_t>(text.size(), 511));
  return r;
}

// The note comes on top of the budget: even a budget of 0 yields it whole.
const std::string kNote = "\n[Context truncated for length]";

TEST(ContextAssembly, Table) {
  // The engine's collaborators can all be null because assembleContext gets the results, budget
  // and ratio as arguments.
  const QueryEngine engine(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                           nullptr);
  // Blocks of 42 bytes (12 tokens at 3.5) and 70 bytes (20 tokens).
  const QueryResult first = result(1, std::string(31, 'a'));
  const QueryResult second = result(2, std::string(59, 'b'));
  const std::string first_block = "[Page 1] " + std::string(31, 'a') + "\n\n";
  const std::string second_block = "[Page 2] " + std::string(59, 'b') + "\n\n";
  // The budgets in the table are worked out from these sizes, so a changed block format stops the
  // test here.
  ASSERT_EQ(first_block.size(), 42u);
  ASSERT_EQ(second_block.size(), 70u);

  struct Case {
    const char* name;
    std::vector<QueryResult> results;
    int32_t budget;
    float ratio;
    std::string context;
    bool truncated;
  };
  // With budget 25 the first block takes 12 tokens; the 13 left allow 13 * 3.5 = 45.5, so 45 bytes
  // of the second. With 22, the 10 left are too few for a partial block. 32 is an exact fit.
  const std::vector<Case> cases = {
      {"one block", {result(3, "abc")}, 3200, 3.5f, "[Page 3] abc\n\n", false},
      {"nothing", {}, 3200, 3.5f, "", false},
      {"B 25 cuts the second block",
       {first, second},
       25,
       3.5f,
       first_block + second_block.substr(0, 45) + kNote,
       true},
      {"B 22 leaves only the note", {first, second}, 22, 3.5f, first_block + kNote, true},
      {"B 0", {first, second}, 0, 3.5f, kNote, true},
      {"negative budget", {first}, -5, 3.5f, kNote, true},
      {"no third block after a cut",
       {first, second, result(4, "c")},
       25,
       3.5f,
       first_block + second_block.substr(0, 45) + kNote,
       true},
      {"everything fits", {first, second}, 32, 3.5f, first_block + second_block, false},
      {"ratio zero", {first}, 3200, 0.0f, "", true},
      {"ratio negative", {first}, 3200, -3.5f, "", true},
      {"ratio NaN", {first}, 3200, NAN, "", true},
      {"tiny ratio saturates", {first}, 3200, 1e-30f, kNote, true},
      {"page number as stored",
       {result(4294967295u, "x")},
       3200,
       3.5f,
       "[Page 4294967295] x\n\n",
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Starts as the opposite of the expected value, so a call that never sets the flag fails.
    bool truncated = !c.truncated;
    EXPECT_EQ(engine.assembleContext(c.results, c.budget, c.ratio, truncated), c.context);
    EXPECT_EQ(truncated, c.truncated);
  }
}

}  // namespace
}  // namespace tessark
