/*
 * Exercises the tokenizer in stages: reading a vocabulary file, folding bytes to ASCII, splitting
 * text into words, splitting words into pieces, and framing the ids as fixed-length input. Fixture
 * tests write a small vocabulary to a temporary directory and load it, and a token's id is its
 * line number counted from 0, empty lines included. Expected values come from hand-written tables
 * or from slower independent versions of the same step, such as referenceWordPieces for the greedy
 * split. Loading writes a log line to stderr, so tests capture stderr around a load and compare
 * the text exactly. The last part checks the vocabulary under data/ by its SHA-256 digest and by a
 * few known ids.
 */
#include "embed/wordpiece_tokenizer.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "support/test_util.h"

namespace tessark {
namespace {

using testing::writeFile;

using Ids = std::vector<int32_t>;
using Words = std::vector<std::string>;

// The small vocabularies below hold no entry for unknown words, yet lookups are still expected to
// give this id: it comes from the class, not from the loaded file.
constexpr int32_t kUnk = WordPieceTokenizer::kUnknownId;

// A vocabulary file with each token on the line numbered by its id and empty
// lines in between.
std::string vocabFile(const std::vector<std::pair<std::string, int32_t>>& entries) {
  // Entries may come in any order, because the vector grows to fit the largest id seen so far. A
  // first entry {"play", 10} makes eleven lines, ten of them empty. Ids must not be negative, and
  // a repeated id keeps the later token.
  std::vector<std::string> lines;
  for (const auto& [token, id] : entries) {
    if (lines.size() <= static_cast<std::size_t>(id)) lines.resize(id + 1);
    lines[id] = token;
  }
  std::string file;
  for (const auto& line : lines) file += line + "\n";
  return file;
}

// Joins with single blanks and leaves none at the end; a count of 0 gives an empty string.
std::string repeatWords(const std::string& word, int count) {
  std::string text;
  for (int i = 0; i < count; ++i) text += (i ? " " : "") + word;
  return text;
}

class WordPieceTokenizerTest : public testing::TempDirTest {
 protected:
  // Writes to the same vocab.txt on each call and hands the caller a tokenizer of its own. The
  // result of loadVocab is not checked here, so a test that cares asks isLoaded or vocabSize.
  std::unique_ptr<WordPieceTokenizer> load(const std::string& contents) {
    writeFile(path("vocab.txt"), contents);
    auto tokenizer = std::make_unique<WordPieceTokenizer>();
    ::testing::internal::CaptureStderr();
    tokenizer->loadVocab(path("vocab.txt"));
    const std::string log = ::testing::internal::GetCapturedStderr();
    // The count in the expected text is the tokenizer's own, so this pins the wording and that the
    // log agrees with vocabSize, not that the number is right.
    EXPECT_EQ(log, "[Tessark INFO]  Tokenizer: Loaded " + std::to_string(tokenizer->vocabSize()) +
                       " vocab entries\n");
    return tokenizer;
  }
};

TEST_F(WordPieceTokenizerTest, VocabularyLineRules) {
  // Tokens in "present" must give their id when looked up as a whole word, and those in "absent"
  // must not be found. The size counts distinct tokens rather than lines: "x\ny\nx\n" has three
  // lines but size 2.
  struct Case {
    const char* name;
    std::string file;
    std::vector<std::pair<std::string, int32_t>> present;
    std::vector<std::string> absent;
    std::size_t size;
  };
  const std::vector<Case> cases = {
      {"empty line keeps its number",
       "[PAD]\n\nhello\n##ing\n",
       {{"[PAD]", 0}, {"hello", 2}, {"##ing", 3}},
       {""},
       3},
      {"CRLF endings", "a\r\nb\r\n", {{"a", 0}, {"b", 1}}, {"a\r"}, 2},
      {"trailing blanks and CRs stripped", "a  \nb \r \r\n", {{"a", 0}, {"b", 1}}, {"a "}, 2},
      {"tab kept", "a\t\nb\n", {{"a\t", 0}, {"b", 1}}, {"a"}, 2},
      {"leading blank kept", " a\n", {{" a", 0}}, {"a"}, 1},
      {"last line without feed", "a\nb", {{"a", 0}, {"b", 1}}, {}, 2},
      {"last occurrence wins", "x\ny\nx\n", {{"x", 2}, {"y", 1}}, {}, 2},
      {"blank-only lines count", " \n\r\n\nz\n", {{"z", 3}}, {" "}, 1},
      {"NUL inside a token",
       std::string("a\0b\nc\n", 6),
       {{std::string("a\0b", 3), 0}, {"c", 1}},
       {"a"},
       2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto tokenizer = load(c.file);
    EXPECT_TRUE(tokenizer->isLoaded());
    EXPECT_EQ(tokenizer->vocabSize(), c.size);
    for (const auto& [token, id] : c.present)
      EXPECT_EQ(tokenizer->wordPieceTokenize(token), Ids{id});
    for (const auto& token : c.absent) {
      // An empty word yields no ids at all rather than the unknown id, so the "" entry needs its
      // own expectation.
      const Ids expected = token.empty() ? Ids{} : Ids{kUnk};
      EXPECT_EQ(tokenizer->wordPieceTokenize(token), expected) << "token '" << token << "'";
    }
  }
}

TEST_F(WordPieceTokenizerTest, LoadLogsEntryCount) {
  writeFile(path("vocab.txt"), "a\n\nb\n");
  WordPieceTokenizer tokenizer;
  ::testing::internal::CaptureStderr();
  EXPECT_TRUE(tokenizer.loadVocab(path("vocab.txt")));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "[Tessark INFO]  Tokenizer: Loaded 2 vocab entries\n");
  // Two entries, yet the highest id is 2, since the empty line between them uses up number 1.
  EXPECT_EQ(tokenizer.maxTokenId(), 2);
}

TEST_F(WordPieceTokenizerTest, UnopenableFileKeepsPreviousVocabulary) {
  auto tokenizer = load("hello\n");
  // A directory exists but is no readable vocabulary, so it must fail in the same way as a missing
  // path. Both attempts run on one tokenizer, which shows that repeated failures leave "hello" in
  // place.
  for (const std::string& bad : {path("missing.txt"), dir()}) {
    SCOPED_TRACE(bad);
    ::testing::internal::CaptureStderr();
    EXPECT_FALSE(tokenizer->loadVocab(bad));
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "[Tessark ERROR] Tokenizer: Cannot open vocab file " + bad + "\n");
    EXPECT_TRUE(tokenizer->isLoaded());
    EXPECT_EQ(tokenizer->wordPieceTokenize("hello"), Ids{0});
  }
  ::testing::internal::CaptureStderr();
  // The constructor does not throw on a bad path; a caller learns of the failure from the log and
  // from isLoaded.
  WordPieceTokenizer constructed(path("missing.txt"));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "[Tessark ERROR] Tokenizer: Cannot open vocab file " + path("missing.txt") + "\n");
  EXPECT_FALSE(constructed.isLoaded());
}

TEST_F(WordPieceTokenizerTest, FileWithoutEntriesEmptiesVocabulary) {
  // Each line of the second text strips down to nothing, so it must behave like the file of zero
  // bytes.
  for (const std::string& contents : {std::string(), std::string("\n \n\r\n  \r\r\n")}) {
    // Reloaded for each round, so that the emptiness seen below is the work of the second load.
    auto tokenizer = load("hello\n");
    writeFile(path("empty.txt"), contents);
    ::testing::internal::CaptureStderr();
    // The result is false although the file opened and the Info line was logged. Unlike an
    // unopenable file, this one does replace the previous vocabulary.
    EXPECT_FALSE(tokenizer->loadVocab(path("empty.txt")));
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "[Tessark INFO]  Tokenizer: Loaded 0 vocab entries\n");
    EXPECT_FALSE(tokenizer->isLoaded());
    EXPECT_EQ(tokenizer->vocabSize(), 0u);
    EXPECT_EQ(tokenizer->maxTokenId(), -1);
    // With nothing to match, every word is unknown.
    EXPECT_EQ(tokenizer->encode("hello, world", 8).input_ids,
              (std::vector<int64_t>{101, kUnk, kUnk, kUnk, 102, 0, 0, 0}));
  }
}

// Lines of random bytes (NULs and CRs included) load as tokens like any other.
TEST_F(WordPieceTokenizerTest, BinaryVocabularyFile) {
  // The fixed seed makes the generator produce the same sequence on every run, so a failure can be
  // repeated.
  std::mt19937 rng(7);
  std::string bytes(256 * 1024, '\0');
  for (char& c : bytes) c = static_cast<char>(rng());
  auto tokenizer = load(bytes);

  // Independent count: split at line feeds, strip, keep the distinct lines.
  std::unordered_map<std::string, int32_t> expected;
  std::size_t begin = 0;
  int32_t number = 0;
  // The bound includes bytes.size() so that text after the last feed is counted; if the file ends
  // in a feed, that last piece is empty and adds nothing. The loop ends because a missing feed
  // sets end to the size and begin then moves past it.
  while (begin <= bytes.size()) {
    std::size_t end = bytes.find('\n', begin);
    if (end == std::string::npos) end = bytes.size();
    std::string line = bytes.substr(begin, end - begin);
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.pop_back();
    // Overwriting keeps the number of the last occurrence, matching the loader's rule for
    // duplicates. The number advances for empty lines too.
    if (!line.empty()) expected[line] = number;
    ++number;
    begin = end + 1;
  }
  EXPECT_EQ(tokenizer->vocabSize(), expected.size());
  int checked = 0;
  for (const auto& [token, id] : expected) {
    // The size comparison above covers the whole map; looking up 200 tokens is a sample.
    if (checked++ == 200) break;
    ASSERT_EQ(tokenizer->wordPieceTokenize(token), Ids{id});
  }
  EXPECT_GE(tokenizer->encode("some ordinary text, nothing special", 128).length, 2);
}

TEST_F(WordPieceTokenizerTest, HugeVocabularyFile) {
  // A million short lines and one 2 MB line.
  std::string file;
  // The text comes to about 10 MB, so this reservation spares the appends from reallocating.
  file.reserve(12 << 20);
  for (int i = 0; i < 1000000; ++i) file += "t" + std::to_string(i) + "\n";
  file += std::string(2 << 20, 'q') + "\n";
  file += "##z\n";
  auto tokenizer = load(file);
  // The short lines take ids 0 to 999999, the long one 1000000 and "##z" 1000001, which makes
  // 1000002 entries.
  EXPECT_EQ(tokenizer->vocabSize(), 1000002u);
  EXPECT_EQ(tokenizer->maxTokenId(), 1000001);
  EXPECT_EQ(tokenizer->wordPieceTokenize("t999999"), Ids{999999});
  // "t12" is the longest piece that starts the word, and the rest, "z", matches "##z" on the last
  // line.
  EXPECT_EQ(tokenizer->wordPieceTokenize("t12z"), (Ids{12, 1000001}));
  EXPECT_EQ(tokenizer->wordPieceTokenize(std::string(2 << 20, 'q')), Ids{1000000});
  // The slots are 101, 5, 6, unknown for the comma, 7, then "##z" in slot 5.
  EXPECT_EQ(tokenizer->encode("T5 t6, t7z", 128).input_ids[5], 1000001);
}

TEST(WordPieceTokenizerNormalize, Bytes) {
  struct Case {
    unsigned char in;
    std::string out;  // empty: dropped
  };
  // Many rows sit on both sides of a boundary: 0xC0 and 0xC5 fold to "a", while 0xBF and 0xC6 are
  // dropped.
  const std::vector<Case> cases = {
      {'A', "a"},
      {'Z', "z"},
      {'a', "a"},
      {'@', "@"},
      {'[', "["},
      {'0', "0"},
      {0x00, std::string(1, '\0')},
      {0x7F, "\x7F"},
      {'\t', "\t"},
      {0x80, ""},
      {0xBF, ""},
      {0xC0, "a"},
      {0xC5, "a"},
      {0xC6, ""},
      {0xC7, ""},
      {0xC8, "e"},
      {0xC9, "e"},
      {0xCB, "e"},
      {0xCC, "i"},
      {0xCF, "i"},
      {0xD0, ""},
      {0xD1, ""},
      {0xD2, "o"},
      {0xD6, "o"},
      {0xD7, ""},
      {0xD8, ""},
      {0xD9, "u"},
      {0xDC, "u"},
      {0xDD, ""},
      {0xDE, ""},
      {0xDF, ""},
      {0xE0, "a"},
      {0xE5, "a"},
      {0xE6, ""},
      {0xE7, ""},
      {0xE8, "e"},
      {0xEB, "e"},
      {0xEC, "i"},
      {0xEF, "i"},
      {0xF0, ""},
      {0xF1, ""},
      {0xF2, "o"},
      {0xF6, "o"},
      {0xF7, ""},
      {0xF8, ""},
      {0xF9, "u"},
      {0xFC, "u"},
      {0xFD, ""},
      {0xFF, ""},
  };
  // Normalizing does not need a vocabulary, so a tokenizer with nothing loaded will do.
  WordPieceTokenizer tokenizer;
  for (const auto& c : cases) {
    // Cast to int so that the trace shows the byte's number instead of a raw, perhaps unprintable,
    // character.
    SCOPED_TRACE(static_cast<int>(c.in));
    EXPECT_EQ(tokenizer.normalizeText(std::string(1, static_cast<char>(c.in))), c.out);
  }
  // UTF-8 is not decoded: the lead byte folds as Latin-1, the continuation goes.
  EXPECT_EQ(tokenizer.normalizeText("Caf\xC3\xA9 \xC9T\xC9"), "cafa ete");
  // For each possible byte the output must be ASCII or nothing, which also covers the values that
  // the table leaves out.
  for (int b = 0; b < 256; ++b) {
    for (char out : tokenizer.normalizeText(std::string(1, static_cast<char>(b)))) {
      EXPECT_LT(static_cast<unsigned char>(out), 0x80) << b;
    }
  }
}

TEST(WordPieceTokenizerBasic, Tokens) {
  struct Case {
    const char* name;
    std::string text;
    Words words;
  };
  // Some literals are split in two because a hex escape takes in as many hex digits as follow:
  // "\x0Bb" would be read as one escape. Text with a NUL inside is built with an explicit length,
  // as the plain constructor would stop at the NUL.
  const std::vector<Case> cases = {
      {"punctuation splits", "Hello, World!", {"hello", ",", "world", "!"}},
      {"empty", "", {}},
      {"separators only", " \t\r\n ", {}},
      {"vertical tab and form feed are word bytes",
       "a\x0B"
       "b\x0C c",
       {"a\x0B"
        "b\x0C",
        "c"}},
      {"apostrophe", "don't", {"don", "'", "t"}},
      {"runs of punctuation", "a--b...", {"a", "-", "-", "b", ".", ".", "."}},
      {"numbers", "1,000.5", {"1", ",", "000", ".", "5"}},
      {"dropped byte joins",
       "stra\xDF"
       "e",
       {"strae"}},
      {"Latin-1 vowels", "\xC9l\xE8ve NA\xCFVE", {"eleve", "naive"}},
      {"UTF-8 accent", "caf\xC3\xA9!", {"cafa", "!"}},
      {"only high bytes", "\x80\xAA\xFF\xDF", {}},
      {"all punctuation",
       "!\"#$%&'()*+,-./:;<=>?@[\\]^_`{|}~",
       {"!", "\"", "#", "$", "%", "&", "'", "(",  ")", "*", "+", ",", "-", ".", "/", ":",
        ";", "<",  "=", ">", "?", "@", "[", "\\", "]", "^", "_", "`", "{", "|", "}", "~"}},
      {"control byte inside word",
       std::string("a\x01"
                   "b\0c",
                   5),
       {std::string("a\x01"
                    "b\0c",
                    5)}},
  };
  WordPieceTokenizer tokenizer;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(tokenizer.basicTokenize(c.text), c.words);
  }
}

TEST_F(WordPieceTokenizerTest, WordPieces) {
  // The pieces overlap so that a wrong search order shows up in the ids. For "abbc" the longest
  // start is "ab" (21), and the rest, "bc", matches "##bc" (23) before the shorter "##b" (22) is
  // tried.
  auto tokenizer = load(vocabFile({{"play", 10},
                                   {"##ing", 11},
                                   {"##s", 12},
                                   {"a", 20},
                                   {"ab", 21},
                                   {"##b", 22},
                                   {"##bc", 23},
                                   {"##c", 24},
                                   {"##", 25},
                                   {"x", 26}}));
  struct Case {
    const char* word;
    Ids ids;
  };
  const std::vector<Case> cases = {
      {"playing", {10, 11}}, {"plays", {10, 12}},
      {"playx", {kUnk}},  // pieces found before the dead end are dropped
      {"play", {10}},        {"", {}},
      {"ing", {kUnk}},    // continuation pieces never start a word
      {"##ing", {11}},    // the whole word is looked up as it is
      {"abc", {21, 24}},  // longest first: "ab" + "##c", not "a" + "##bc"
      {"abbc", {21, 23}},    {"playingplays", {kUnk}},  // "##plays" has no piece
      {"xx", {kUnk}},  // "##x" is not a piece; "##" alone never matches
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.word);
    EXPECT_EQ(tokenizer->wordPieceTokenize(c.word), c.ids);
  }
}

// Literal transcription of the greedy split: every candidate from the longest
// down, looked up as a string.
Ids referenceWordPieces(const std::unordered_map<std::string, int32_t>& vocab,
                        const std::string& word) {
  if (word.empty()) return {};
  if (auto it = vocab.find(word); it != vocab.end()) return {it->second};
  Ids ids;
  std::size_t start = 0;
  while (start < word.size()) {
    bool found = false;
    for (std::size_t end = word.size(); end > start; --end) {
      // Builds a new string for each candidate, which is affordable for the words of up to 30
      // letters compared here but not for very long ones.
      std::string candidate = word.substr(start, end - start);
      // Past the start of the word, a piece matches just the entries marked with "##"; without the
      // prefix "ing" would be looked up as a word of its own.
      if (start > 0) candidate = "##" + candidate;
      if (auto it = vocab.find(candidate); it != vocab.end()) {
        ids.push_back(it->second);
        // The next search starts right after the match and again tries the whole remainder first.
        // There is no going back to a shorter match if that search fails.
        start = end;
        found = true;
        break;
      }
    }
    if (!found) return {kUnk};
  }
  return ids;
}

TEST_F(WordPieceTokenizerTest, GreedySplitMatchesLiteralTranscription) {
  std::mt19937 rng(42);
  const auto randomString = [&](std::size_t max_length) {
    // Lengths run from 1 to max_length, so no empty words or tokens arise. The alphabet of four
    // letters makes matches, and splits into several pieces, frequent.
    std::string s(1 + rng() % max_length, 'a');
    for (char& c : s) c = "abcd"[rng() % 4];
    return s;
  };
  for (int round = 0; round < 20; ++round) {
    std::unordered_map<std::string, int32_t> vocab;
    std::vector<std::pair<std::string, int32_t>> entries;
    for (int32_t id = 0; id < 60; ++id) {
      // Every tenth id may have up to 12 letters and the others up to 4, so the longest entry
      // often exceeds most of the pieces that match.
      std::string token = randomString(id % 10 == 0 ? 12 : 4);
      if (rng() % 2) token = "##" + token;
      // A repeated token is skipped in both the map and the list, so the two stay in step and its
      // id goes unused.
      if (vocab.count(token)) continue;
      vocab[token] = id;
      entries.emplace_back(token, id);
    }
    auto tokenizer = load(vocabFile(entries));
    for (int i = 0; i < 300; ++i) {
      const std::string word = randomString(30);
      ASSERT_EQ(tokenizer->wordPieceTokenize(word), referenceWordPieces(vocab, word))
          << "round " << round << " word " << word;
    }
  }
}

// A word far longer than any vocabulary entry costs time linear in its
// length; the quadratic search would not finish.
TEST_F(WordPieceTokenizerTest, MegabyteWord) {
  auto tokenizer = load(vocabFile({{"ab", 5}, {"##ab", 6}, {"##a", 7}}));
  std::string word;
  // 2^19 copies of two letters make a word of 2^20 bytes.
  for (int i = 0; i < (1 << 19); ++i) word += "ab";
  const Ids ids = tokenizer->wordPieceTokenize(word);
  // One piece per "ab": the first is "ab" (5) and the others "##ab" (6), which wins over the
  // shorter "##a" (7).
  ASSERT_EQ(ids.size(), std::size_t{1} << 19);
  EXPECT_EQ(ids.front(), 5);
  EXPECT_EQ(ids.back(), 6);
  EXPECT_EQ(tokenizer->wordPieceTokenize(word + "a").back(), 7);
  // A dead end at the very last byte still turns the whole word unknown, also
  // when encode already has all the pieces it can keep.
  EXPECT_EQ(tokenizer->wordPieceTokenize(word + "c"), Ids{kUnk});
  const EncodedInput encoded = tokenizer->encode(word + "c tail", 128);
  // The long word and "tail" are one unknown id each, and 101 and 102 frame them, so four slots
  // are used.
  EXPECT_EQ(encoded.length, 4);
  EXPECT_EQ(encoded.input_ids[1], kUnk);
  // Without the dead end the word has far more than 126 pieces, so the input is full.
  EXPECT_EQ(tokenizer->encode(word, 128).length, 128);
}

TEST_F(WordPieceTokenizerTest, EncodeFraming) {
  auto tokenizer = load(vocabFile({{"hello", 7}, {"world", 8}, {",", 9}}));
  struct Case {
    const char* name;
    std::string text;
    int32_t length;
    std::vector<int64_t> ids;  // the rest are 0
  };
  // Two slots go to 101 and 102, whatever the length. With length 4, two remain, so "Hello, world"
  // keeps 7 and 9 and loses 8, and 102 still closes the sequence.
  const std::vector<Case> cases = {
      {"empty", "", 128, {101, 102}},
      {"two words", "Hello, world", 128, {101, 7, 9, 8, 102}},
      {"unknown word", "hello there", 128, {101, 7, kUnk, 102}},
      {"exact fit", "Hello, world", 5, {101, 7, 9, 8, 102}},
      {"cut", "Hello, world", 4, {101, 7, 9, 102}},
      {"no room for pieces", "hello", 2, {101, 102}},
      {"one piece", "hello world", 3, {101, 7, 102}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const EncodedInput encoded = tokenizer->encode(c.text, c.length);
    std::vector<int64_t> ids = c.ids;
    // The mask is 1 for the framing ids as well as the pieces, and 0 for the padding added below.
    std::vector<int64_t> mask(c.ids.size(), 1);
    ids.resize(c.length, 0);
    mask.resize(c.length, 0);
    EXPECT_EQ(encoded.input_ids, ids);
    EXPECT_EQ(encoded.attention_mask, mask);
    EXPECT_EQ(encoded.token_type_ids, std::vector<int64_t>(c.length, 0));
    EXPECT_EQ(encoded.length, static_cast<int32_t>(c.ids.size()));
  }
  // Below 2 there is no room for the frame. INT32_MIN is the value from which subtracting 2 would
  // overflow.
  for (int32_t bad : {1, 0, -1, INT32_MIN}) {
    SCOPED_TRACE(bad);
    EXPECT_THROW(tokenizer->encode("hello", bad), std::invalid_argument);
  }
}

TEST_F(WordPieceTokenizerTest, EncodeKeepsFirst126Pieces) {
  auto tokenizer = load(vocabFile({{"play", 10}, {"##ing", 11}, {"word", 12}, {"##x", 13}}));
  struct Case {
    const char* name;
    std::string text;
    int64_t piece126;
  };
  // The limit of 126 is 128 less the two framing ids. With 125 words in slots 1 to 125, "playing"
  // puts "play" (10) in slot 126 and loses "##ing". With "playingq" the pieces 10 and 11 are found
  // before "q" fails, so encode must follow a word to its end before it settles on the first
  // piece.
  const std::vector<Case> cases = {
      {"200 known words", repeatWords("word", 200), 12},
      {"a word straddles the cut", repeatWords("word", 125) + " playing word", 10},
      // The straddling word fails after the cut, so it is one unknown id.
      {"straddling word fails late", repeatWords("word", 125) + " playingq word", kUnk},
      {"cut right after a word", repeatWords("word", 126) + " playing", 12},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const EncodedInput encoded = tokenizer->encode(c.text, 128);
    ASSERT_EQ(encoded.length, 128);
    EXPECT_EQ(encoded.input_ids[0], 101);
    EXPECT_EQ(encoded.input_ids[125], 12);
    EXPECT_EQ(encoded.input_ids[126], c.piece126);
    EXPECT_EQ(encoded.input_ids[127], 102);
    EXPECT_EQ(encoded.attention_mask, std::vector<int64_t>(128, 1));
  }
  // With the straddling word failing, the next word is kept in its place.
  const EncodedInput short_cut =
      tokenizer->encode(repeatWords("word", 124) + " playingq playing", 128);
  // 124 words fill slots 1 to 124, the failed word shrinks to one id in slot 125, and "play" from
  // the next word takes the last free slot.
  EXPECT_EQ(short_cut.input_ids[125], kUnk);
  EXPECT_EQ(short_cut.input_ids[126], 10);
}

// encode is basic tokenisation, word pieces of every word, then the cut.
TEST_F(WordPieceTokenizerTest, EncodeAgreesWithItsSteps) {
  auto tokenizer = load(vocabFile({{"the", 3},
                                   {"cat", 4},
                                   {"##s", 5},
                                   {".", 6},
                                   {"sat", 7},
                                   {"on", 8},
                                   {"mat", 9},
                                   {"##t", 10},
                                   {"'", 11}}));
  // The texts mix case, tabs, dropped bytes and NULs. In the last one 0xC3 folds to "a" and 0xA1
  // disappears, which leaves "cat sat" with ids 4 and 7. The repeated sentence gives 5 pieces
  // times 40, or 200, so it is cut even at length 128.
  const std::vector<std::string> texts = {
      "The cats sat on the mat.",
      "THE\tCAT'S MATT",
      "  cat\xE0  ",
      "...",
      "\xC0t",
      "xyz cats",
      repeatWords("cats. the mat", 40),
      std::string("cat\0cat", 7),
      "c\xC3\xA1t sat",
  };
  for (const auto& text : texts) {
    SCOPED_TRACE(text);
    // Length 2 leaves no room for pieces and 3 leaves room for one.
    for (int32_t length : {2, 3, 10, 128}) {
      std::vector<int64_t> pieces;
      for (const auto& word : tokenizer->basicTokenize(text)) {
        for (int32_t id : tokenizer->wordPieceTokenize(word)) pieces.push_back(id);
      }
      if (pieces.size() > static_cast<std::size_t>(length - 2)) pieces.resize(length - 2);
      std::vector<int64_t> ids = {101};
      ids.insert(ids.end(), pieces.begin(), pieces.end());
      ids.push_back(102);
      // Must be taken before the padding is added, since encode reports the slots in use and not
      // the full length.
      const int32_t used = static_cast<int32_t>(ids.size());
      ids.resize(length, 0);
      const EncodedInput encoded = tokenizer->encode(text, length);
      EXPECT_EQ(encoded.input_ids, ids) << "L=" << length;
      EXPECT_EQ(encoded.length, used);
    }
  }
}

TEST_F(WordPieceTokenizerTest, MegabytesOfText) {
  auto tokenizer = load(vocabFile({{"lorem", 3}, {"ipsum", 4}, {",", 5}}));
  std::string text;
  while (text.size() < (4u << 20)) text += "Lorem ipsum, dolor\n";
  // One line is 19 bytes and gives four words: "lorem", "ipsum", the comma and "dolor". The text
  // is made of whole lines, so the division is exact.
  EXPECT_EQ(tokenizer->basicTokenize(text).size(), text.size() / 19 * 4);
  const EncodedInput encoded = tokenizer->encode(text, 128);
  EXPECT_EQ(encoded.length, 128);
  EXPECT_EQ(encoded.input_ids[1], 3);
  // Slot 4 holds "dolor", which the vocabulary lacks.
  EXPECT_EQ(encoded.input_ids[4], kUnk);
}

// --- the shipped vocabulary ---------------------------------------------------

// Plain SHA-256, enough to check a file against its published digest.
std::string sha256Hex(const std::string& data) {
  static const uint32_t k[64] = {
      0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4,
      0xab1c5ed5, 0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe,
      0x9bdc06a7, 0xc19bf174, 0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f,
      0x4a7484aa, 0x5cb0a9dc, 0x76f988da, 0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7,
      0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967, 0x27b70a85, 0x2e1b2138, 0x4d2c6dfc,
      0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85, 0xa2bfe8a1, 0xa81a664b,
      0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070, 0x19a4c116,
      0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
      0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7,
      0xc67178f2};
  uint32_t h[8] = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                   0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};
  std::string message = data;
  // Padding is one 0x80 byte, then zeros up to 56 modulo 64, leaving 8 bytes for the length. "abc"
  // becomes 3 + 1 + 52 + 8 = 64 bytes, a single block.
  message.push_back(static_cast<char>(0x80));
  while (message.size() % 64 != 56) message.push_back('\0');
  // Counted from the input in bits; message already contains padding at this point.
  const uint64_t bits = static_cast<uint64_t>(data.size()) * 8;
  // The length goes in with its highest byte first.
  for (int i = 7; i >= 0; --i) message.push_back(static_cast<char>(bits >> (8 * i)));
  // The shift count must lie between 1 and 31: with 0, the left shift would be by the full 32
  // bits, which is undefined.
  const auto rotr = [](uint32_t x, int n) { return (x >> n) | (x << (32 - n)); };
  for (std::size_t block = 0; block < message.size(); block += 64) {
    uint32_t w[64];
    for (int i = 0; i < 16; ++i) {
      w[i] = 0;
      for (int j = 0; j < 4; ++j) {
        // Words are read with the highest byte first on any machine. The cast to unsigned char
        // keeps bytes from 0x80 up from being sign-extended over the bits already gathered.
        w[i] = (w[i] << 8) | static_cast<unsigned char>(message[block + 4 * i + j]);
      }
    }
    // Each word depends on earlier ones, so they must be filled in ascending order. The sums wrap
    // modulo 2^32, as the algorithm requires and unsigned arithmetic provides.
    for (int i = 16; i < 64; ++i) {
      const uint32_t s0 = rotr(w[i - 15], 7) ^ rotr(w[i - 15], 18) ^ (w[i - 15] >> 3);
      const uint32_t s1 = rotr(w[i - 2], 17) ^ rotr(w[i - 2], 19) ^ (w[i - 2] >> 10);
      w[i] = w[i - 16] + s0 + w[i - 7] + s1;
    }
    uint32_t a = h[0], b = h[1], c = h[2], d = h[3], e = h[4], f = h[5], g = h[6], hh = h[7];
    for (int i = 0; i < 64; ++i) {
      const uint32_t t1 =
          hh + (rotr(e, 6) ^ rotr(e, 11) ^ rotr(e, 25)) + ((e & f) ^ (~e & g)) + k[i] + w[i];
      const uint32_t t2 = (rotr(a, 2) ^ rotr(a, 13) ^ rotr(a, 22)) + ((a & b) ^ (a & c) ^ (b & c));
      // Each variable takes its neighbour's old value, so the moves must run from hh down to a,
      // after t1 and t2 have been computed from the old values.
      hh = g;
      g = f;
      f = e;
      e = d + t1;
      d = c;
      c = b;
      b = a;
      a = t1 + t2;
    }
    // Adding to the previous state, rather than replacing it, chains the blocks together.
    h[0] += a, h[1] += b, h[2] += c, h[3] += d, h[4] += e, h[5] += f, h[6] += g, h[7] += hh;
  }
  std::string hex;
  char digits[9];
  for (uint32_t word : h) {
    // Padding to eight digits keeps leading zeros, so the digest is 64 characters long; the ninth
    // byte of the buffer is for the terminator.
    std::snprintf(digits, sizeof digits, "%08x", word);
    hex += digits;
  }
  return hex;
}

TEST(ShippedVocabulary, MatchesPublishedChecksum) {
  // The helper is tested first, so that a later mismatch points to the vocabulary file and not to
  // the hash code.
  ASSERT_EQ(sha256Hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // 1000 bytes pad to 1024, which is 16 blocks, so this also covers the chaining that "abc" does
  // not reach.
  ASSERT_EQ(sha256Hex(std::string(1000, 'a')).substr(0, 16), "41edece42d63e8d9");
  const std::string digest_file = testing::sourceDir() + "/../shared/data/vocab.sha256";
  // The digest lies outside the test sources, and the test is skipped where it is absent; the two
  // checks above have run by then.
  if (!testing::fileExists(digest_file)) GTEST_SKIP() << "no " << digest_file;
  // Takes the 64 hex digits and ignores what follows them. The comparison is by text, so the
  // digits must be lower case.
  const std::string published = testing::readFile(digest_file).substr(0, 64);
  EXPECT_EQ(sha256Hex(testing::readFile(testing::sourceDir() + "/data/vocab.txt")), published);
}

TEST(ShippedVocabulary, KnownIds) {
  ::testing::internal::CaptureStderr();
  WordPieceTokenizer tokenizer(testing::sourceDir() + "/data/vocab.txt");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "[Tessark INFO]  Tokenizer: Loaded 30522 vocab entries\n");
  ASSERT_TRUE(tokenizer.isLoaded());
  EXPECT_EQ(tokenizer.wordPieceTokenize("[PAD]"), Ids{0});
  EXPECT_EQ(tokenizer.wordPieceTokenize("[UNK]"), Ids{100});
  // 101 and 102 are the ids that encode puts around the pieces even with the tiny vocabularies
  // above, so this file must keep these two tokens on those lines.
  EXPECT_EQ(tokenizer.wordPieceTokenize("[CLS]"), Ids{101});
  EXPECT_EQ(tokenizer.wordPieceTokenize("[SEP]"), Ids{102});
  EXPECT_EQ(tokenizer.wordPieceTokenize("the"), Ids{1996});
  EXPECT_EQ(tokenizer.wordPieceTokenize("##ing"), Ids{2075});
  const EncodedInput encoded = tokenizer.encode("The tokenizer, naively!", 16);
  EXPECT_EQ(encoded.input_ids[1], 1996);
  // The exact split of the longer words is left open. Five words with at least one id each, plus
  // the frame, take seven slots or more.
  EXPECT_GT(encoded.length, 5);
}

}  // namespace
}  // namespace tessark
