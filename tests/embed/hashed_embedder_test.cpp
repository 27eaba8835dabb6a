/*
 * Tests an embedder that turns text into a unit vector of 384 floats by hashing. With a vocabulary
 * it hashes token ids, without one it hashes raw bytes. A plain transcription of both paths serves
 * as the reference, and results are compared bit for bit, so any change in integer width,
 * operation order or rounding shows up. The fixture helpers initialise an embedder, build a
 * separate tokenizer for the reference and supply awkward sample texts. The remaining tests cover
 * the life cycle: embed works only between a successful initialize and a shutdown or failed
 * initialize, and its log lines are compared as exact text.
 */
#include "embed/hashed_embedder.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "embed/wordpiece_tokenizer.h"
#include "support/test_util.h"
#include "util/common.h"

namespace tessark {
namespace {

using testing::writeFile;

using Vector = std::vector<float>;

// --- direct transcription of the hashing, one step at a time -----------------

void referenceNormalize(Vector& e) {
  // Summed in float and in index order. A double or a reordered sum could round differently and
  // break the bit comparison.
  float s = 0.0f;
  for (int k = 0; k < 384; ++k) s = s + e[k] * e[k];
  const float r = std::sqrt(s);
  // A vector of almost no length is left as it is, which avoids dividing by zero.
  if (r > 1e-8f) {
    for (int k = 0; k < 384; ++k) e[k] = e[k] / r;
  }
}

// tokenizer: null or without vocabulary takes the byte path.
Vector referenceEmbedding(const WordPieceTokenizer* tokenizer, const std::string& text) {
  Vector e(384, 0.0f);
  // An empty text has no bytes to hash and would come out as all zeros on the byte path, so it
  // gets a fixed unit vector on both paths.
  if (text.empty()) {
    e[0] = 1.0f;
    return e;
  }
  const float two_to_minus_15 = std::ldexp(1.0f, -15);
  if (tokenizer != nullptr && tokenizer->isLoaded()) {
    // At most 128 ids are kept, so words past that cut have no influence on the vector.
    const EncodedInput encoded = tokenizer->encode(text, 128);
    const int n = encoded.length;
    for (int p = 0; p < n; ++p) {
      const int64_t t = encoded.input_ids[p];
      // Id 0 adds nothing to the sum but is still counted in n, so it makes the shares of the
      // other ids smaller before normalising.
      if (t == 0) continue;
      const uint64_t h = static_cast<uint64_t>(t) * 0x9E3779B1ull;
      for (uint64_t k = 0; k < 384; ++k) {
        // The arithmetic must stay 64 bits wide. The first shift brings bits 32 to 47 down into
        // the part that decides the result, and they are already in use for an id of 2. The
        // position p does not enter, so word order matters only through rounding.
        uint64_t x = h + k * 40503ull;
        x = x ^ (x >> 16);
        x = x * 73244475ull;
        x = x ^ (x >> 16);
        // The low 16 bits, 0 to 65535, become -32768 to 32767 and then a value from -1 up to just
        // below 1. For example 49152 gives 16384 and so 0.5.
        const int v = static_cast<int>(x & 0xFFFF) - 32768;
        const float scaled = static_cast<float>(v) * two_to_minus_15;
        // Each value is divided before it is added. Dividing the finished sum once would be
        // cheaper but would round differently.
        const float share = scaled / static_cast<float>(n);
        e[k] = e[k] + share;
      }
    }
  } else {
    const std::size_t length = text.size();
    for (std::size_t i = 0; i < length; ++i) {
      // The cast fixes the sign whatever the platform's plain char is. Byte 0xE9 enters as -23,
      // not 233, and wraps to a large unsigned number in the product below.
      const int c = static_cast<signed char>(text[i]);
      for (uint32_t k = 0; k < 384; ++k) {
        // Here 32-bit wraparound is part of the result, unlike on the token path. The byte's
        // position i is mixed in, which is why "ab" and "ba" differ.
        uint32_t x = static_cast<uint32_t>(c) * 0x9E3779B1u + static_cast<uint32_t>(i) * 1000003u +
                     k * 40503u;
        x = x ^ (x >> 16);
        x = x * 40763u;
        const int v = static_cast<int>(x & 0xFFFF) - 32768;
        const float unit = static_cast<float>(v) / 32768.0f;
        e[k] = e[k] + unit / static_cast<float>(length);
      }
    }
  }
  referenceNormalize(e);
  return e;
}

// Bit patterns, so -0 vs +0 or a last-bit difference shows.
::testing::AssertionResult sameBits(const Vector& expected, const Vector& actual) {
  // Must come first, since the loop indexes both vectors by the size of the expected one.
  if (expected.size() != actual.size()) {
    return ::testing::AssertionFailure() << "sizes " << expected.size() << " vs " << actual.size();
  }
  for (std::size_t k = 0; k < expected.size(); ++k) {
    // Copied with memcpy because reading a float through an integer pointer is undefined
    // behaviour.
    uint32_t a, b;
    std::memcpy(&a, &expected[k], 4);
    std::memcpy(&b, &actual[k], 4);
    if (a != b) {
      return ::testing::AssertionFailure()
             << "component " << k << ": expected " << expected[k] << " got " << actual[k];
    }
  }
  return ::testing::AssertionSuccess();
}

// Works in double so that its own rounding stays far below the 1e-5 tolerance of the callers.
double length(const Vector& e) {
  double s = 0;
  for (float v : e) s += static_cast<double>(v) * v;
  return std::sqrt(s);
}

// Takes the raw generator output modulo the list size. The sequence of mt19937 is fixed by the
// standard while that of the library distributions is not, so a seed gives the same words
// everywhere. The generator is passed by reference, so successive calls go on with new words.
std::string words(int count, std::mt19937& rng) {
  static const char* const kWords[] = {
      "the",        "quick",       "brown",     "fox",      "jumps",     "over",
      "lazy",       "dog",         "retrieval", "database", "Embedding", "device",
      "tokenizer,", "vocabulary.", "Zürich",    "naïve",    "x7q"};
  std::string text;
  for (int i = 0; i < count; ++i) {
    text += (i ? " " : "") + std::string(kWords[rng() % (sizeof kWords / sizeof kWords[0])]);
  }
  return text;
}

class HashedEmbedderTest : public testing::TempDirTest {
 protected:
  static std::string shippedVocab() { return testing::sourceDir() + "/data/vocab.txt"; }

  // GoogleTest allows one stderr capture at a time, so this must not be called while a test is
  // capturing. The ASSERT leaves only this helper, and the calling test goes on after a failure.
  void initialize(HashedEmbedder& embedder, const std::string& vocab) {
    ::testing::internal::CaptureStderr();
    const bool ok = embedder.initialize("model.onnx", vocab);
    const std::string log = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(ok);
    EXPECT_NE(log.find("[Tessark INFO]  Embedder: Initialized with vocab from " + vocab + "\n"),
              std::string::npos)
        << log;
  }

  std::unique_ptr<WordPieceTokenizer> tokenizer(const std::string& vocab) {
    ::testing::internal::CaptureStderr();
    auto t = std::make_unique<WordPieceTokenizer>(vocab);
    // Searching backwards from position 0 can match only at the start, so a result of 0 means that
    // the log begins with this text.
    EXPECT_EQ(
        ::testing::internal::GetCapturedStderr().rfind("[Tessark INFO]  Tokenizer: Loaded ", 0),
        0u);
    return t;
  }

  // Expects success, so the embedder must be initialised. The -7 filling exposes components that
  // embed did not write.
  Vector embed(const HashedEmbedder& embedder, const std::string& text) {
    Vector out(kEmbeddingDim, -7.0f);
    EXPECT_TRUE(embedder.embed(text, out.data()));
    return out;
  }

  // A small vocabulary whose line 0 is a real word (so id 0 reaches the
  // hashing and must be skipped) and one id beyond the per-id cache.
  std::string smallVocab() {
    std::string file = "zero\n\nalpha\nbeta\n##s\n,\n";
    file += std::string(70000, '\n');
    file += "far\n";
    writeFile(path("small.txt"), file);
    return path("small.txt");
  }

  std::vector<std::string> sampleTexts() {
    // The fixed seed makes every call return the same texts.
    std::mt19937 rng(11);
    std::string long_word;
    // Builds a single word of 1 MiB: 131072 rounds of eight letters without a space.
    for (int i = 0; i < (1 << 20) / 8; ++i) long_word += "abcdefgh";
    std::string megabytes;
    while (megabytes.size() < (3u << 20)) megabytes += words(50, rng) + "\n";
    // The two megabyte texts must stay last, because the byte path test drops the last two
    // entries. "\xC9" is kept apart from "COLE" since the hex escape would otherwise swallow the
    // C. The text with a zero byte needs its length of 10 given, or it would end at that byte.
    return {
        "",
        "hello",
        "Hello",
        "Caf\xE9 na\xEFve r\xE9sum\xE9 \xC9"
        "COLE",
        "Caf\xC3\xA9 in UTF-8",
        "qzxv zzkq wqwq xyzzyplugh",
        "alphas, beta zero far far alpha",
        "zero",
        words(200, rng),
        words(120, rng) + " and then some more words to cross the cut",
        "!!! ,,, ... ??? ;;; ---",
        "\x80\x81\xA0\xBF\xDF\xFF\xFE",
        "   \t\n ",
        std::string("nul\0inside", 10),
        long_word,
        megabytes,
    };
  }
};

TEST_F(HashedEmbedderTest, TokenPathMatchesTranscriptionBitForBit) {
  std::mt19937 rng(3);
  std::string binary(64 * 1024, '\0');
  // Forces a line break about once in 97 bytes, so that the random bytes split into many entries
  // of differing length.
  for (char& c : binary) c = static_cast<char>(rng() % 97 == 0 ? '\n' : rng());
  writeFile(path("binary.txt"), binary);
  for (const std::string& vocab : {shippedVocab(), smallVocab(), path("binary.txt")}) {
    SCOPED_TRACE(vocab);
    HashedEmbedder embedder;
    initialize(embedder, vocab);
    // A second tokenizer of the same class reads the same file. The comparison therefore checks
    // the hashing and the cache, while a mistake in the tokenizer would appear on both sides and
    // go unnoticed.
    auto reference_tokenizer = tokenizer(vocab);
    for (const auto& text : sampleTexts()) {
      SCOPED_TRACE(text.substr(0, 60));
      const Vector expected = referenceEmbedding(reference_tokenizer.get(), text);
      EXPECT_TRUE(sameBits(expected, embed(embedder, text)));
      // Second call reads the per-id cache the first one filled.
      EXPECT_TRUE(sameBits(expected, embed(embedder, text)));
    }
  }
}

TEST_F(HashedEmbedderTest, BytePathMatchesTranscriptionBitForBit) {
  std::mt19937 rng(5);
  std::vector<std::string> texts = sampleTexts();
  texts.resize(texts.size() - 2);  // the megabyte texts cost seconds on this path
  // Random bytes cover the values from 0x80 up, where the sign of char decides the hash.
  std::string random_bytes(3000, '\0');
  for (char& c : random_bytes) c = static_cast<char>(rng());
  texts.push_back(random_bytes);
  texts.push_back("ab");
  texts.push_back("ba");

  HashedEmbedder without_tokenizer;
  // A failed initialize leaves an empty tokenizer in place: also the byte path.
  HashedEmbedder failed;
  writeFile(path("empty.txt"), "");
  ::testing::internal::CaptureStderr();
  EXPECT_FALSE(failed.initialize("m", path("empty.txt")));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "[Tessark INFO]  Tokenizer: Loaded 0 vocab entries\n"
            "[Tessark ERROR] Embedder: Failed to load vocab from " +
                path("empty.txt") + "\n");

  for (const auto& text : texts) {
    SCOPED_TRACE(text.substr(0, 60));
    const Vector expected = referenceEmbedding(nullptr, text);
    Vector out(kEmbeddingDim), out_failed(kEmbeddingDim);
    // Called directly, because embed refuses to work on an embedder that is not initialised.
    without_tokenizer.generateFallbackEmbedding(text, out.data());
    failed.generateFallbackEmbedding(text, out_failed.data());
    EXPECT_TRUE(sameBits(expected, out));
    EXPECT_TRUE(sameBits(expected, out_failed));
  }
  Vector ab(kEmbeddingDim), ba(kEmbeddingDim);
  without_tokenizer.generateFallbackEmbedding("ab", ab.data());
  without_tokenizer.generateFallbackEmbedding("ba", ba.data());
  EXPECT_NE(ab, ba) << "byte order counts on this path";
}

TEST_F(HashedEmbedderTest, EmptyTextIsFirstUnitVector) {
  Vector first(kEmbeddingDim, 0.0f);
  first[0] = 1.0f;
  HashedEmbedder embedder;
  Vector out(kEmbeddingDim, 3.0f);
  embedder.generateFallbackEmbedding("", out.data());
  EXPECT_TRUE(sameBits(first, out));
  // The same answer is expected once a vocabulary is loaded. Empty text is caught before
  // tokenizing and does not become the bare start and end ids that blank text gives.
  initialize(embedder, shippedVocab());
  EXPECT_TRUE(sameBits(first, embed(embedder, "")));
}

TEST_F(HashedEmbedderTest, InvariantToWordOrderCaseAndAccents) {
  HashedEmbedder embedder;
  initialize(embedder, shippedVocab());
  // Same ids in the same order: bit for bit.
  EXPECT_TRUE(sameBits(embed(embedder, "alpha beta"), embed(embedder, "ALPHA Beta")));
  // The accented letter is a single Latin-1 byte here, and it is folded to the plain letter before
  // the vocabulary lookup.
  EXPECT_TRUE(sameBits(embed(embedder, "Cafe"), embed(embedder, "Caf\xE9")));
  EXPECT_TRUE(sameBits(embed(embedder, "ecole"), embed(embedder,
                                                       "\xC9"
                                                       "COLE")));
  // Whitespace and dropped bytes give the bare start and end ids.
  EXPECT_TRUE(sameBits(embed(embedder, " \t "), embed(embedder, "\x80\xDF\xFF")));
  // Same ids in another order: the sum is the same up to float rounding.
  const std::vector<std::pair<std::string, std::string>> reordered = {
      {"Alpha beta", "beta alpha"},
      {"the quick brown fox jumps", "jumps fox brown quick the"},
  };
  for (const auto& [a, b] : reordered) {
    const Vector ea = embed(embedder, a), eb = embed(embedder, b);
    // Float addition depends on its order, so the components may differ in the last bits and are
    // compared with a tolerance.
    for (int k = 0; k < kEmbeddingDim; ++k) EXPECT_NEAR(ea[k], eb[k], 1e-6f) << a << " / " << k;
  }
  // Different words do move the vector.
  EXPECT_NE(embed(embedder, "alpha beta"), embed(embedder, "alpha gamma"));
}

TEST_F(HashedEmbedderTest, UnitLength) {
  HashedEmbedder with_vocab, without_vocab;
  initialize(with_vocab, shippedVocab());
  std::vector<std::string> texts = sampleTexts();
  for (const auto& text : texts) {
    SCOPED_TRACE(text.substr(0, 60));
    EXPECT_NEAR(length(embed(with_vocab, text)), 1.0, 1e-5);
    // The byte path hashes every byte 384 times, which for the 3 MiB text would be about 1.2
    // billion rounds. The token path stops at 128 ids and can take them all.
    if (text.size() > 100000) continue;
    Vector out(kEmbeddingDim);
    without_vocab.generateFallbackEmbedding(text, out.data());
    EXPECT_NEAR(length(out), 1.0, 1e-5);
  }
}

TEST_F(HashedEmbedderTest, EmbedRequiresInitialization) {
  HashedEmbedder embedder;
  Vector out(kEmbeddingDim, 7.0f);
  // Used before the first initialize and again after shutdown. A refusal must log its line and
  // leave the caller's buffer at 7.
  auto expectRefused = [&] {
    ::testing::internal::CaptureStderr();
    EXPECT_FALSE(embedder.embed("text", out.data()));
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "[Tessark ERROR] Embedder: Not initialized\n");
    EXPECT_EQ(out, Vector(kEmbeddingDim, 7.0f));
  };
  expectRefused();

  initialize(embedder, shippedVocab());
  EXPECT_TRUE(embedder.isInitialized());
  embedder.shutdown();
  EXPECT_FALSE(embedder.isInitialized());
  expectRefused();

  // An embedder can be initialised again after a shutdown, and its results must then match the
  // reference as before.
  initialize(embedder, shippedVocab());
  auto reference_tokenizer = tokenizer(shippedVocab());
  EXPECT_TRUE(
      sameBits(referenceEmbedding(reference_tokenizer.get(), "text"), embed(embedder, "text")));
}

TEST_F(HashedEmbedderTest, InitializeLogLines) {
  HashedEmbedder embedder;
  ::testing::internal::CaptureStderr();
  EXPECT_TRUE(embedder.initialize("/models/mini.onnx", shippedVocab(), 4));
  // The tokenizer's line comes first because the vocabulary is loaded before the embedder reports.
  // The count of 30522 belongs to the shipped file and has to change with it.
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "[Tessark INFO]  Tokenizer: Loaded 30522 vocab entries\n"
            "[Tessark INFO]  Embedder: Initialized with vocab from " +
                shippedVocab() +
                "\n"
                "[Tessark INFO]  Embedder: Model path: /models/mini.onnx (ORT linking required for "
                "real inference)\n");

  const std::string missing = path("missing.txt");
  ::testing::internal::CaptureStderr();
  EXPECT_FALSE(embedder.initialize("m", missing));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "[Tessark ERROR] Tokenizer: Cannot open vocab file " + missing + "\n" +
                "[Tessark ERROR] Embedder: Failed to load vocab from " + missing + "\n");

  // Empty lines do not count as entries, so this file opens without an error yet loads nothing.
  // Its log therefore differs from that of the missing file.
  writeFile(path("blank.txt"), "\n\n");
  ::testing::internal::CaptureStderr();
  EXPECT_FALSE(embedder.initialize("m", path("blank.txt")));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "[Tessark INFO]  Tokenizer: Loaded 0 vocab entries\n"
            "[Tessark ERROR] Embedder: Failed to load vocab from " +
                path("blank.txt") + "\n");
}

// Were the embedder to stay initialised with the empty tokenizer, embed would
// report success with byte-hashed vectors that match nothing embedded before.
TEST_F(HashedEmbedderTest, FailedReinitializeLeavesEmbedderUninitialized) {
  HashedEmbedder embedder;
  initialize(embedder, shippedVocab());
  ::testing::internal::CaptureStderr();
  EXPECT_FALSE(embedder.initialize("m", path("missing.txt")));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "[Tessark ERROR] Tokenizer: Cannot open vocab file " + path("missing.txt") +
                "\n[Tessark ERROR] Embedder: Failed to load vocab from " + path("missing.txt") +
                "\n");
  EXPECT_FALSE(embedder.isInitialized());
  Vector out(kEmbeddingDim, 7.0f);
  ::testing::internal::CaptureStderr();
  EXPECT_FALSE(embedder.embed("text", out.data()));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "[Tessark ERROR] Embedder: Not initialized\n");
  EXPECT_EQ(out, Vector(kEmbeddingDim, 7.0f));
  // The batch call must refuse as well, not just the single one.
  std::vector<std::vector<float>> rows;
  EXPECT_FALSE(embedder.embedBatch({"text"}, rows));
}

TEST_F(HashedEmbedderTest, EmbedBatch) {
  HashedEmbedder embedder;
  const std::vector<std::string> texts = {"first text", "", "Third, with punctuation!"};
  // Five rows of the wrong width, one of them far too long, show that the batch call sets both the
  // number of rows and their size.
  std::vector<std::vector<float>> rows(5, Vector(3, 9.0f));
  rows[1].assign(1000, 9.0f);

  ::testing::internal::CaptureStderr();
  // Before initialisation the batch call refuses without logging, unlike embed, and leaves the
  // rows alone.
  EXPECT_FALSE(embedder.embedBatch(texts, rows));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(rows.size(), 5u);
  EXPECT_EQ(rows[1].size(), 1000u);

  initialize(embedder, shippedVocab());
  ASSERT_TRUE(embedder.embedBatch(texts, rows));
  ASSERT_EQ(rows.size(), texts.size());
  for (std::size_t i = 0; i < texts.size(); ++i) {
    SCOPED_TRACE(i);
    // Also checks the width, since sameBits compares sizes first. The empty text in the middle
    // must keep its place in the result.
    EXPECT_TRUE(sameBits(embed(embedder, texts[i]), rows[i]));
  }
  // An empty batch counts as success and clears the rows left from the call before.
  EXPECT_TRUE(embedder.embedBatch({}, rows));
  EXPECT_TRUE(rows.empty());
}

TEST_F(HashedEmbedderTest, DeterministicAcrossInstances) {
  HashedEmbedder a, b;
  initialize(a, shippedVocab());
  const std::string text = "The same text gives the same bits on every call.";
  const Vector first = embed(a, text);
  // The second embedder has embedded nothing yet, so its result cannot depend on what the first
  // one cached.
  initialize(b, shippedVocab());
  EXPECT_TRUE(sameBits(first, embed(b, text)));
  // Re-initialising keeps the results.
  initialize(a, shippedVocab());
  EXPECT_TRUE(sameBits(first, embed(a, text)));
}

// Adds nothing to the fixture, but gives the thread test a suite name of its own that a test
// filter can select.
class HashedEmbedderConcurrency : public HashedEmbedderTest {};

// Threads race to fill the same per-id cache entries on a cold embedder.
TEST_F(HashedEmbedderConcurrency, ThreadsShareOneEmbedder) {
  std::mt19937 rng(17);
  std::vector<std::string> texts;
  for (int i = 0; i < 40; ++i) texts.push_back(words(60, rng));
  // The expected vectors are finished before any thread starts, and the threads only read them.
  auto reference_tokenizer = tokenizer(shippedVocab());
  std::vector<Vector> expected;
  for (const auto& text : texts)
    expected.push_back(referenceEmbedding(reference_tokenizer.get(), text));

  // Nothing is embedded between here and the start of the threads, as that would fill cache
  // entries early and weaken the race.
  HashedEmbedder embedder;
  initialize(embedder, shippedVocab());
  constexpr int kThreads = 4;
  // One slot for each thread, so the counters need no lock. They are read only after the join.
  std::vector<int> mismatches(kThreads, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // t is captured by value because the loop changes it while the threads run. The rest is shared
    // by reference and outlives them thanks to the join.
    threads.emplace_back([&, t] {
      Vector out(kEmbeddingDim);
      for (int round = 0; round < 3; ++round) {
        for (std::size_t i = 0; i < texts.size(); ++i) {
          // Each thread starts seven texts further on, at 0, 7, 14 and 21, so that they work on
          // different texts at the same time. For thread 3 and i = 30 the index wraps from 51 to
          // 11.
          const std::size_t j = (i + static_cast<std::size_t>(t) * 7) % texts.size();
          embedder.embed(texts[j], out.data());
          if (std::memcmp(out.data(), expected[j].data(), kEmbeddingBytes) != 0) ++mismatches[t];
        }
      }
    });
  }
  for (auto& thread : threads) thread.join();
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(mismatches[t], 0) << "thread " << t;
}

}  // namespace
}  // namespace tessark
