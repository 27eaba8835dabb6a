#include "query/keyword_stemmer.h"

#include <gtest/gtest.h>

#include <string>

namespace tessark {
namespace {

// Saved keyword files hold stems, so every row here is a stored term: a
// change to any of them strands the terms of existing files.
TEST(KeywordStemmerTest, Table) {
  struct Case {
    const char* word;
    const char* stem;
  };
  const Case kCases[] = {
      {"queries", "query"},
      {"query", "query"},
      {"copied", "copy"},
      {"copies", "copy"},
      {"tries", "try"},
      {"flies", "fly"},
      {"ties", "ti"},  // -ies needs 5 letters; then -s, then -e
      {"pies", "pi"},
      {"tie", "ti"},
      {"ied", "ied"},
      {"classes", "class"},
      {"caresses", "caress"},
      {"sses", "ss"},
      {"class", "class"},
      {"boxes", "box"},
      {"axes", "ax"},  // -xes needs 5 letters; then -s, then -e
      {"fizzes", "fizz"},
      {"matches", "match"},
      {"wishes", "wish"},
      {"caches", "cach"},
      {"cache", "cach"},
      {"files", "fil"},
      {"file", "fil"},
      {"status", "status"},
      {"bus", "bus"},
      {"analysis", "analysis"},
      {"this", "this"},
      {"yes", "yes"},
      {"cars", "car"},
      {"gas", "gas"},
      {"running", "run"},
      {"hopping", "hop"},
      {"falling", "fall"},  // l, s and z stay doubled
      {"buzzing", "buzz"},
      {"ringing", "ring"},
      {"sing", "sing"},  // -ing needs 5 letters
      {"runs", "run"},
      {"stopped", "stop"},
      {"called", "call"},
      {"passed", "pass"},
      {"dyed", "dy"},
      {"eyed", "ey"},
      {"bed", "bed"},  // -ed needs 4 letters
      {"using", "us"},
      {"used", "us"},
      {"uses", "us"},
      {"use", "us"},
      {"configured", "configur"},
      {"configuring", "configur"},
      {"configure", "configur"},
      {"string", "string"},
      {"thing", "thing"},  // no vowel before -ing
      {"need", "need"},
      {"feed", "feed"},
      {"agreed", "agreed"},  // -eed is not -ed
      {"needs", "need"},
      {"goes", "go"},
      {"go", "go"},
      {"a", "a"},
      {"ab", "ab"},
      {"me", "me"},
      {"internationalization", "internationalization"},
      // Only lowercase letters are stemmed.
      {"x86", "x86"},
      {"mp3s", "mp3s"},
      {"Files", "Files"},
      {"caf\xc3\xa9s", "caf\xc3\xa9s"},
      {"", ""},
      // Known miss of undoubling: the plain verb keeps its double letter.
      {"added", "ad"},
      {"add", "add"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.word);
    EXPECT_EQ(KeywordStemmer::stem(c.word), c.stem);
  }
}

TEST(KeywordStemmerTest, InPlaceStemWritesOnlyWithinTheWord) {
  // "-ies" -> "-y" rewrites a byte inside the word; nothing after the stem's
  // end may change, as the tokeniser stems words inside the folded text.
  std::string buffer = "queries|tail";
  const std::size_t n = KeywordStemmer::stemLetters(buffer.data(), 7);
  EXPECT_EQ(buffer.substr(0, n), "query");
  EXPECT_EQ(buffer.substr(7), "|tail");
}

}  // namespace
}  // namespace tessark
