/*
 * Checks what KGExtractor returns, from its building blocks (lowering, trimming, sentence cuts,
 * tokens) up to whole extract() calls. The expected lists show the path through it: text is cut
 * into sentences, sentences into tokens, tokens and runs of capitalised ones become candidates,
 * duplicates merge, and the rest are ranked by confidence, then by text, and capped. Complete
 * Entity lists are compared through the operator== and PrintTo defined here, so type, offsets,
 * confidence and order are checked together. Later tests put the same rules under large inputs, a
 * Latin-1 locale and concurrent calls.
 */
#include "kg/kg_extractor.h"

#include <gtest/gtest.h>

#include <clocale>
#include <cstdint>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

namespace tessark {

// Lets EXPECT_EQ print entities on failure.
bool operator==(const Entity& a, const Entity& b) {
  // Confidence is compared exactly, with no tolerance, so a score whose arithmetic rounds
  // differently from the literal in the test fails.
  return a.text == b.text && a.type == b.type && a.start == b.start && a.end == b.end &&
         a.confidence == b.confidence;
}
// GoogleTest finds this by argument-dependent lookup, so it must stay outside the unnamed
// namespace below. Confidence is printed before the offsets, unlike the order of Entity's
// initialisers.
void PrintTo(const Entity& e, std::ostream* os) {
  *os << "{" << e.text << ", " << e.type << ", " << e.confidence << ", " << e.start << ", " << e.end
      << "}";
}

namespace {

// Phrases, single words and acronyms share this type; only the confidence tells them apart: 0.9,
// 0.75 and 0.8.
constexpr const char* kNoun = "PROPER_NOUN";
constexpr const char* kTerm = "TECHNICAL_TERM";

// Confidence comes before the offsets here but last in Entity, so the arguments are reordered; end
// is exclusive.
Entity noun(const std::string& text, float confidence, int32_t start, int32_t end) {
  return Entity{text, kNoun, start, end, confidence};
}

TEST(KGExtractorTest, ExtractsTheDocumentedEntities) {
  struct Case {
    const char* name;
    std::string text;
    std::vector<std::string> domain_terms;
    std::vector<Entity> expected;  // in the guaranteed order
  };
  // Offsets count bytes from the start of the sentence piece, leading space included: the second
  // piece of "Alpha beta. Gamma Delta went." is " Gamma Delta went.", so Delta spans 7 to 12. They
  // cover the raw token even where the key is stripped: "Smith-" gives smith at 4 to 10. A run is
  // tried from each token after the first, so "John Smith" also yields "smith", while "john" is
  // absent because the run starting there became the phrase.
  const std::vector<Case> cases = {
      {"phrase then its suffix and single words",
       "Yesterday John Smith met Mary at Google headquarters.",
       {},
       {noun("john smith", 0.9f, 10, 20), noun("google", 0.75f, 33, 39),
        noun("mary", 0.75f, 25, 29), noun("smith", 0.75f, 15, 20)}},
      {"offsets count from the sentence, whose first token starts no run",
       "Alpha beta. Gamma Delta went.",
       {},
       {noun("delta", 0.75f, 7, 12)}},
      {"sentence-initial acronym", "NASA launched a rocket.", {}, {noun("nasa", 0.8f, 0, 4)}},
      {"mid-sentence acronym is taken by the run rule first",
       "We met NASA staff.",
       {},
       {noun("nasa", 0.75f, 7, 11)}},
      {"numbers are acronyms", "In 2024 the company grew.", {}, {noun("2024", 0.8f, 3, 7)}},
      {"stopwords drop single words only",
       "Then The Who played.",
       {},
       {noun("the who", 0.9f, 5, 12)}},
      {"abbreviation splits the sentence", "He met Dr. Smith.", {}, {}},
      {"punctuation between tokens does not end a run",
       "Visit Paris, London and Rome.",
       {},
       {noun("paris london", 0.9f, 6, 19), noun("london", 0.75f, 13, 19),
        noun("rome", 0.75f, 24, 28)}},
      {"runs stop at five words",
       "x Aa Bb Cc Dd Ee Ff",
       {},
       {noun("aa bb cc dd ee", 0.9f, 2, 16), noun("bb cc dd ee ff", 0.9f, 5, 19),
        noun("cc dd ee ff", 0.9f, 8, 19), noun("dd ee ff", 0.9f, 11, 19),
        noun("ee ff", 0.9f, 14, 19), noun("ff", 0.75f, 17, 19)}},
      {"capitalised domain term keeps its rule",
       "We run Kubernetes here.",
       {"Kubernetes"},
       {Entity{"kubernetes", kTerm, 7, 17, 0.85f}}},
      {"domain term beats the acronym rule",
       "NASA rocks.",
       {"nasa"},
       {Entity{"nasa", kTerm, 0, 4, 0.85f}}},
      {"a phrase still forms around a domain term",
       "We run Kubernetes Engine.",
       {"kubernetes"},
       {noun("kubernetes engine", 0.9f, 7, 24), Entity{"kubernetes", kTerm, 7, 17, 0.85f},
        noun("engine", 0.75f, 18, 24)}},
      {"a domain term with a space never matches",
       "We use machine learning daily.",
       {"machine learning"},
       {}},
      {"hyphen and apostrophe are word bytes, stripped from the key",
       "see Smith- and O'Neil's-",
       {},
       {noun("o'neil's", 0.75f, 15, 24), noun("smith", 0.75f, 4, 10)}},
      {"non-ASCII bytes split words and are no letters",
       "We met J\xC3\xBCrgen Klopp.",
       {},
       {noun("klopp", 0.75f, 15, 20)}},
      {"first occurrence keeps its offsets", "a Bob x. b Bob.", {}, {noun("bob", 0.75f, 2, 5)}},
      {"empty text", "", {}, {}},
      {"punctuation only", "!!! ,,, ;;; ... ??? --- ''", {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new extractor for each case keeps one case's domain terms from changing the next one's
    // result.
    KGExtractor extractor;
    extractor.addDomainTerms(c.domain_terms);
    EXPECT_EQ(extractor.extract(c.text), c.expected);
  }
}

TEST(KGExtractorTest, DropsExactlyTheFiftyThreeStopwords) {
  const std::vector<std::string> stopwords = {
      "she",  "he",   "the",   "a",    "an",  "is",  "in",   "of",   "and", "to",   "for",
      "with", "on",   "at",    "by",   "it",  "or",  "as",   "be",   "we",  "they", "i",
      "me",   "my",   "his",   "her",  "its", "not", "this", "that", "do",  "did",  "was",
      "are",  "were", "has",   "have", "had", "but", "if",   "so",   "no",  "yes",  "how",
      "what", "when", "where", "who",  "why", "dr",  "mr",   "mrs",  "ms"};
  // Guards the list itself, so that a word lost in editing does not quietly shrink the test.
  ASSERT_EQ(stopwords.size(), 53u);
  KGExtractor extractor;
  for (const auto& word : stopwords) {
    SCOPED_TRACE(word);
    std::string capitalised = word;
    capitalised[0] = static_cast<char>(capitalised[0] - 'a' + 'A');
    // The leading "x" takes the sentence's first position, where a capitalised word starts no run.
    // Without it the result would be empty for ordinary words too, and the check would prove
    // nothing.
    EXPECT_TRUE(extractor.extract("x " + capitalised + ".").empty());
  }
  // Near misses of stopwords must survive, which shows that whole words are compared and not
  // prefixes.
  for (const std::string word : {"Shed", "Hers", "Its2", "Whom", "Mx", "Ok"}) {
    SCOPED_TRACE(word);
    EXPECT_EQ(extractor.extract("x " + word + ".").size(), 1u);
  }
}

TEST(KGExtractorTest, CutAtTwentyKeepsHighestConfidencesThenLowestTexts) {
  // Five phrases (0.9) and their last words (0.75), then thirty numbers (0.8)
  // written in descending order so the map's insertion order differs from
  // the expected one.
  std::string text = "x Ka Kb. x La Lb. x Ma Mb. x Na Nb. x Oa Ob. n";
  // The text offers 40 candidates: 5 phrases, 30 numbers and 5 last words. The phrases fill five
  // places, leaving fifteen for the numbers 100 to 114; "kb" and the other last words at 0.75 fall
  // off.
  for (int i = 129; i >= 100; --i) text += " " + std::to_string(i);
  text += ".";
  std::vector<std::string> expected = {"ka kb", "la lb", "ma mb", "na nb", "oa ob"};
  for (int i = 100; i < 115; ++i) expected.push_back(std::to_string(i));

  KGExtractor extractor;
  const auto entities = extractor.extract(text);
  std::vector<std::string> texts;
  for (const auto& e : entities) texts.push_back(e.text);
  EXPECT_EQ(texts, expected);
  EXPECT_EQ(entities[4].confidence, 0.9f);
  EXPECT_EQ(entities[5].confidence, 0.8f);
}

TEST(KGExtractorTest, NormalizeTrimsWhitespaceThenPunctuation) {
  struct Case {
    std::string input;
    std::string expected;
  };
  // Each trim runs once, in order: "( hello )" has no outer whitespace, loses its parentheses, and
  // keeps the spaces they enclosed.
  const std::vector<Case> cases = {
      {"  (Hello), ", "hello"},
      {"( hello )", " hello "},
      {" \t\n\r \t", ""},
      {"...", ""},
      {"", ""},
      {"Mixed Case-Words!", "mixed case-words"},
      {"\v(x)\v", "\v(x)\v"},  // vertical tab is no trimmed whitespace
      {"~{[`@x@`]}~", "x"},    // the edges of every punctuation range
      {"\x7F"
       "a",
       "\x7F"
       "a"},                                       // DEL is no punctuation
      {"\xC3\x89T\xC3\x89", "\xC3\x89t\xC3\x89"},  // high bytes are neither lowered nor stripped
  };
  KGExtractor extractor;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    EXPECT_EQ(extractor.normalize(c.input), c.expected);
  }
  EXPECT_EQ(extractor.toLower("ABC xyz \xC3\x84Z"), "abc xyz \xC3\x84z");
  EXPECT_TRUE(extractor.isCapitalized("Zed"));
  EXPECT_FALSE(extractor.isCapitalized(""));
  EXPECT_FALSE(extractor.isCapitalized("zed"));
  EXPECT_FALSE(extractor.isCapitalized("1A"));
  EXPECT_FALSE(extractor.isCapitalized("\xC3\x84rger"));
}

TEST(KGExtractorTest, SplitSentencesCutsAfterEveryTerminator) {
  struct Case {
    std::string input;
    std::vector<std::string> expected;
  };
  // The pieces joined together give back the input, since terminators and leading spaces are kept.
  // A full stop cuts even inside a number or between two others.
  const std::vector<Case> cases = {
      {"", {}},
      {"Hi! How are you? Fine", {"Hi!", " How are you?", " Fine"}},
      {"Dr. Smith", {"Dr.", " Smith"}},
      {"a..b", {"a.", ".", "b"}},
      {"3.14", {"3.", "14"}},
      {"done.", {"done."}},
      {"no terminator at all", {"no terminator at all"}},
      {"?!", {"?", "!"}},
  };
  KGExtractor extractor;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    EXPECT_EQ(extractor.splitSentences(c.input), c.expected);
  }
}

TEST(KGExtractorTest, TokenizeWithPositionsKeepsWordBytes) {
  using Tokens = std::vector<KGExtractor::PositionedToken>;
  KGExtractor extractor;
  EXPECT_EQ(extractor.tokenizeWithPositions("Don't stop-me now, ok"),
            (Tokens{{"Don't", 0}, {"stop-me", 6}, {"now", 14}, {"ok", 19}}));
  EXPECT_EQ(extractor.tokenizeWithPositions(""), Tokens{});
  EXPECT_EQ(extractor.tokenizeWithPositions(" ,; "), Tokens{});
  EXPECT_EQ(extractor.tokenizeWithPositions("--"), (Tokens{{"--", 0}}));
  // The literal is split because "b" is a hex digit and would otherwise be read as part of the
  // \xA9 escape. The two high bytes and the underscore separate tokens but still count towards
  // offsets, giving 0, 3 and 5.
  EXPECT_EQ(extractor.tokenizeWithPositions("a\xC3\xA9"
                                            "b_c"),
            (Tokens{{"a", 0}, {"b", 3}, {"c", 5}}));
}

TEST(KGExtractorTest, DomainTermsAreLoweredButOtherwiseKept) {
  KGExtractor extractor;
  extractor.addDomainTerms({"GPU", " Padded ", "gpu"});
  extractor.addDomainTerms({"\xC3\x84X"});
  // Order, duplicates and padding are kept, and a second call appends to the first call's terms.
  EXPECT_EQ(extractor.domainTerms(),
            (std::vector<std::string>{"gpu", " padded ", "gpu", "\xC3\x84x"}));
}

TEST(KGExtractorTest, OneLongSentenceGivesItsEntitiesOnce) {
  std::string text;
  for (int i = 0; i < 50000; ++i) text += "lorem Ipsum dolor ";  // ~900 KB, no terminator
  KGExtractor extractor;
  // Offsets 6 to 11 belong to the first of 50000 occurrences; later ones must not replace them.
  EXPECT_EQ(extractor.extract(text), (std::vector<Entity>{noun("ipsum", 0.75f, 6, 11)}));
}

TEST(KGExtractorTest, ManySentencesGiveTheirEntitiesOnce) {
  std::string text;
  for (int i = 0; i < 200000; ++i) text += "x Ab. ";
  KGExtractor extractor;
  // Pieces after the first begin with a space, so "Ab" sits at 3 to 5 there; 2 to 4 proves the
  // first occurrence won.
  EXPECT_EQ(extractor.extract(text), (std::vector<Entity>{noun("ab", 0.75f, 2, 4)}));
}

TEST(KGExtractorTest, CapitalisedFloodKeepsTwentyBestInOrder) {
  std::string text = "x";
  for (int i = 0; i < 20000; ++i) text += " W" + std::to_string(i);
  KGExtractor extractor;
  const auto entities = extractor.extract(text);
  // Stops the test here on a wrong count, since entities[0] is read below.
  ASSERT_EQ(entities.size(), KGExtractor::kMaxEntities);
  for (std::size_t i = 0; i < entities.size(); ++i) {
    EXPECT_EQ(entities[i].confidence, 0.9f);
    if (i > 0) {
      // Strictly less, so a repeated text fails as well as a wrong order.
      EXPECT_LT(entities[i - 1].text, entities[i].text);
    }
  }
  EXPECT_EQ(entities[0].text, "w0 w1 w2 w3 w4");
}

TEST(KGExtractorTest, HighBytesStayOutsideEveryClassUnderAnyLocale) {
  // Where a Latin-1 locale exists, <cctype> would call 0xC4 a letter there.
  const char* const names[] = {"de_DE.ISO-8859-1", "de_DE.ISO8859-1", "de_DE", "en_US.ISO-8859-1",
                               "en_US"};
  const char* chosen = nullptr;
  for (const char* name : names) {
    // setlocale returns null for a locale that is not installed and leaves the current one
    // unchanged, so trying names in turn is harmless.
    if (std::setlocale(LC_ALL, name) != nullptr) {
      chosen = name;
      break;
    }
  }
  if (chosen == nullptr) GTEST_SKIP() << "no Latin-1 locale installed";
  KGExtractor extractor;
  const auto entities = extractor.extract("x \xC4rger Bx\xC4y.");
  const auto normalized = extractor.normalize("\xC4X\xC4");
  // The locale belongs to the whole process, so it is reset before the comparisons and before
  // other tests run. Both results were computed above while the Latin-1 locale was active.
  std::setlocale(LC_ALL, "C");
  EXPECT_EQ(entities, (std::vector<Entity>{noun("bx", 0.75f, 8, 10)}));
  EXPECT_EQ(normalized, "\xC4x\xC4");
}

TEST(KGExtractorTest, ConcurrentFirstCallsAgree) {
  const std::string text = "Yesterday John Smith met Mary at Google headquarters. He is Dr. Who.";
  KGExtractor extractor;
  std::vector<std::vector<Entity>> seen(4);
  std::vector<std::thread> threads;
  // The extractor is not used before the threads start, so its first calls can overlap. Each
  // thread writes only its own element of seen, which is sized beforehand and read only after the
  // joins.
  for (auto& out : seen) {
    threads.emplace_back([&] {
      for (int i = 0; i < 50; ++i) out = extractor.extract(text);
    });
  }
  for (auto& t : threads) t.join();
  for (const auto& out : seen) EXPECT_EQ(out, seen[0]);
  // The four are "john smith", "google", "mary" and "smith"; "Dr" is a stopword and "Who" opens
  // its own sentence, so neither adds one.
  EXPECT_EQ(seen[0].size(), 4u);
}

}  // namespace
}  // namespace tessark
