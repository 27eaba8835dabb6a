#include "query/keyword_tokenizer.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

namespace tessark {
namespace {

TEST(KeywordTokenizerTest, Table) {
  struct Case {
    const char* name;
    std::string text;
    std::vector<std::string> terms;
  };
  const std::vector<Case> kCases = {
      {"stopwords and question words drop",
       "How do I configure the Network?",
       {"configur", "network"}},
      {"only stopwords", "what is the it of", {}},
      {"question words in any case", "THERE there WHOSE whose theres", {"ther"}},
      {"empty", "", {}},
      {"one byte", "x", {"x"}},
      {"single letters stay, dropped ones go", "a1b2c3 a b c", {"a1b2c3", "b", "c"}},
      {"punctuation and digits split",
       "ip-address:8080/path_v2",
       {"ip", "address", "8080", "path", "v2"}},
      {"apostrophe splits", "The Cats' caps", {"cat", "cap"}},
      {"bytes above 127 separate", "caf\xc3\xa9 na\xefve", {"caf", "na", "ve"}},
      {"binary",
       std::string("ab\0cd\x01\xff"
                   "ef",
                   9),
       {"ab", "cd", "ef"}},
      {"repetitions kept", "Files file FILE", {"fil", "fil", "fil"}},
      {"words past 16 bytes stem whole",
       "Internationalizations internationalizing",
       {"internationalization", "internationaliz"}},
      {"a digit anywhere stops the stemmer",
       "0123456789abcdefghijklmnopq files2 2files",
       {"0123456789abcdefghijklmnopq", "files2", "2files"}},
      // 64 letters then a space: a word ending on the last bit of a block.
      {"word across a 64-byte block",
       std::string(63, 'z') + "s " + std::string(70, 'y'),
       {std::string(63, 'z'), std::string(70, 'y')}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(KeywordTokenizer::terms(c.text), c.terms);
  }
}

// Texts mixing every suffix rule, case, digits, separators and raw bytes,
// from a generator fixed by its seed (mt19937's output is the same on every
// platform; only raw draws are used, no distributions).
std::string pinText(std::mt19937& rng) {
  static const char* const kRoots[] = {
      "quer", "cop",  "class", "box", "match",    "cach",   "fil",   "run",
      "stop", "call", "pass",  "us",  "configur", "str",    "th",    "need",
      "go",   "x86",  "mp3",   "ad",  "ti",       "caress", "fizz",  "buzz",
      "hop",  "fall", "miss",  "a",   "i",        "how",    "there", "internationalization",
      "y",    "sh",   "ch"};
  static const char* const kEnds[] = {"",    "s",   "es",   "ies",  "ied",  "ed",
                                      "ing", "e",   "sses", "ches", "shes", "xes",
                                      "zes", "eed", "ss",   "us",   "is",   "ting"};
  static const char* const kGaps[] = {" ", "-",  "\xc3\xa9", "\n",   ". ",
                                      "_", "\t", "'",        "\xff", ", "};
  std::string text;
  const uint32_t words = rng() % 60;
  for (uint32_t w = 0; w < words; ++w) {
    std::string word = kRoots[rng() % (sizeof kRoots / sizeof *kRoots)];
    word += kEnds[rng() % (sizeof kEnds / sizeof *kEnds)];
    for (char& c : word) {
      if (rng() % 5 == 0 && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    if (rng() % 9 == 0) word += std::to_string(rng() % 1000);
    text += word;
    text += kGaps[rng() % (sizeof kGaps / sizeof *kGaps)];
  }
  if (rng() % 4 == 0) {
    for (uint32_t i = rng() % 40; i > 0; --i) text.push_back(static_cast<char>(rng() & 0xff));
  }
  return text;
}

// Saved keyword files hold the terms this tokeniser made when they were
// written, so the terms of these 2,000 texts are pinned by a digest (FNV-1a
// over each term and a zero byte, and a 0xff byte after each text) taken
// from the tokeniser the files were first written with. A change here means
// stored files no longer meet the queries: it needs a new file version.
TEST(KeywordTokenizerTest, TermsOfAFixedCorpusMatchTheStoredFilesDigest) {
  std::mt19937 rng(20240611);
  uint64_t h = 14695981039346656037ull;
  auto eat = [&](unsigned char b) { h = (h ^ b) * 1099511628211ull; };
  for (int t = 0; t < 2000; ++t) {
    for (const std::string& term : KeywordTokenizer::terms(pinText(rng))) {
      for (const char c : term) eat(static_cast<unsigned char>(c));
      eat(0);
    }
    eat(0xff);
  }
  EXPECT_EQ(h, 0xc20b636222bd0f3dull);
}

// One tokeniser reused over texts of every size, larger and then smaller,
// must give what a fresh one gives: its buffers keep the largest text's
// bytes and bits, which a shorter text must not see. The head it passes is
// the term's first 8 bytes, zero padded, which the index hashes.
TEST(KeywordTokenizerTest, ReusedTokenizerMatchesAFreshOneAndPassesTheHead) {
  std::mt19937 rng(7);
  std::vector<std::string> texts;
  for (int i = 0; i < 200; ++i) texts.push_back(pinText(rng));
  texts.push_back(std::string(5000, 'k') + " tail");
  texts.push_back("ab");
  texts.push_back("");
  texts.push_back("files");
  KeywordTokenizer reused;
  for (const std::string& text : texts) {
    SCOPED_TRACE(text);
    std::vector<std::string> got;
    reused.forEachTerm(text, [&](const char* term, std::size_t n, uint64_t head) {
      uint64_t want = 0;
      for (std::size_t i = 0; i < n && i < 8; ++i) {
        want |= uint64_t{static_cast<unsigned char>(term[i])} << (8 * i);
      }
      EXPECT_EQ(head, want);
      got.emplace_back(term, n);
    });
    EXPECT_EQ(got, KeywordTokenizer::terms(text));
  }
}

}  // namespace
}  // namespace tessark
