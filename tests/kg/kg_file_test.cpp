#include "kg/kg_file.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <string>
#include <unordered_set>
#include <vector>

#include "kg/knowledge_graph.h"
#include "support/test_util.h"
#include "util/crc32.h"
#include "util/envelope_file.h"

namespace tessark {
namespace {

using ::testing::HasSubstr;
using testing::readFile;
using testing::writeFile;
using ::testing::internal::CaptureStderr;
using ::testing::internal::GetCapturedStderr;

std::vector<Entity> entities(const std::vector<std::string>& texts) {
  std::vector<Entity> out;
  for (const auto& t : texts) out.push_back(Entity{t, "PROPER_NOUN", 0, 1, 0.75f});
  return out;
}

// A graph with hubs: entity texts drawn with a skew, so that a few occur in
// most chunks (the expansion's lazy walk) and most in few (the pool), some
// chunks recording one entity twice and some removed again.
void fill(KnowledgeGraph& g, uint64_t seed, int chunks) {
  std::mt19937_64 rng(seed);
  for (int c = 1; c <= chunks; ++c) {
    std::vector<std::string> texts;
    const int n = 1 + static_cast<int>(rng() % 6);
    for (int k = 0; k < n; ++k) {
      const uint64_t r = rng() % 1000;
      texts.push_back("E" + std::to_string(r < 300 ? r % 3 : r % 40 + (r > 900 ? r : 0)));
    }
    g.addChunkEntities(static_cast<uint64_t>(c), entities(texts));
    if (rng() % 9 == 0) g.removeChunk(static_cast<uint64_t>(rng() % c + 1));
  }
}

// Everything the readers answer, over seeds, depths, budgets and exclusions.
std::vector<std::string> answers(const KnowledgeGraph& g) {
  std::vector<std::string> out;
  const auto ids = [](const std::vector<uint64_t>& v) {
    std::string s;
    for (const uint64_t id : v) s += std::to_string(id) + " ";
    return s;
  };
  std::vector<std::string> names = {"E0", "E1", "E2", "missing", ""};
  for (int i = 3; i < 40; i += 5) names.push_back("E" + std::to_string(i));
  names.push_back("E937");
  for (const std::string& name : names) {
    out.push_back(name + ": " + ids(g.getChunksForEntity(name)));
    for (int depth = 0; depth <= 2; ++depth) {
      const auto related = g.getRelatedEntities(name, depth);
      std::vector<std::string> sorted(related.begin(), related.end());
      std::sort(sorted.begin(), sorted.end());
      std::string s = name + " depth " + std::to_string(depth) + ":";
      for (const auto& r : sorted) s += " " + r;
      out.push_back(s);
    }
  }
  const std::vector<std::vector<std::string>> seed_sets = {
      {"E0"}, {"E5", "E13"}, {"E0", "E1", "E2"}, {"E8", "E8"}, {"missing"}, {"E18", "E937"}};
  const std::vector<std::unordered_set<uint64_t>> excludes = {{}, {1, 2, 3, 50, 77}};
  for (const auto& seeds : seed_sets) {
    for (const int32_t budget : {0, 1, 5, 40, 10000}) {
      for (const auto& exclude : excludes) {
        out.push_back(ids(g.expandFrom(seeds, exclude, budget)));
      }
    }
  }
  out.push_back("chunks: " + ids(g.chunkIds()));
  return out;
}

class KgFileTest : public testing::TempDirTest {};

// The graph read in place answers every reader as the graph it was saved
// from, through changes after the open (which copy it into memory) and a
// second save of the changed graph.
TEST_F(KgFileTest, TheMappedGraphAnswersAsTheGraphItWasSavedFrom) {
  for (const uint64_t seed : {1u, 2u, 3u}) {
    SCOPED_TRACE(seed);
    const std::string file = path("entities-" + std::to_string(seed) + ".bin");
    KnowledgeGraph original;
    fill(original, seed, 400);
    ASSERT_TRUE(original.saveMapped(file, 7));

    KnowledgeGraph mapped;
    ASSERT_EQ(mapped.openMapped(file, true), KnowledgeGraph::MappedOpen::kOk);
    EXPECT_EQ(answers(mapped), answers(original));
    // Nothing changed: the file is left as it is.
    const std::string bytes = readFile(file);
    ASSERT_TRUE(mapped.saveMapped(file, 8));
    EXPECT_TRUE(readFile(file) == bytes);

    for (KnowledgeGraph* g : {&original, &mapped}) {
      g->addChunkEntities(1000, entities({"E0", "new", "E5"}));
      g->removeChunk(17);
      g->removeChunk(5000);  // never recorded
    }
    EXPECT_EQ(answers(mapped), answers(original));
    const std::string again = path("again.bin");
    ASSERT_TRUE(mapped.saveMapped(again, 9));
    KnowledgeGraph reopened;
    ASSERT_EQ(reopened.openMapped(again, true), KnowledgeGraph::MappedOpen::kOk);
    EXPECT_EQ(answers(reopened), answers(original));
  }
}

TEST_F(KgFileTest, AnEmptyGraphRoundTrips) {
  KnowledgeGraph empty;
  ASSERT_TRUE(empty.saveMapped(path("e.bin"), 1));
  KnowledgeGraph mapped;
  ASSERT_EQ(mapped.openMapped(path("e.bin"), true), KnowledgeGraph::MappedOpen::kOk);
  EXPECT_EQ(answers(mapped), answers(empty));
  EXPECT_EQ(mapped.openMapped(path("none.bin"), false), KnowledgeGraph::MappedOpen::kMissing);
}

// Every byte of a small file changed, and every length it can be cut to:
// each is refused by the full open, or opens and answers (and changes, and
// saves) without reading outside the file, which the sanitizers watch.
TEST_F(KgFileTest, ForgedAndTruncatedFilesNeverReadOutsideTheFile) {
  const std::string file = path("kg.bin");
  {
    KnowledgeGraph g;
    fill(g, 5, 12);
    ASSERT_TRUE(g.saveMapped(file, 3));
  }
  const std::string good = readFile(file);
  const auto tryFile = [&](const std::string& bytes, bool full) {
    writeFile(file, bytes);
    KnowledgeGraph g;
    CaptureStderr();
    const KnowledgeGraph::MappedOpen result = g.openMapped(file, full);
    GetCapturedStderr();
    if (result != KnowledgeGraph::MappedOpen::kOk) return false;
    answers(g);
    g.addChunkEntities(99, entities({"E1", "E2"}));
    g.removeChunk(3);
    answers(g);
    return true;
  };
  int opened_in_full = 0;
  for (std::size_t at = kEnvelopeHeaderBytes; at < good.size(); ++at) {
    std::string bytes = good;
    bytes[at] = static_cast<char>(bytes[at] ^ 0x5A);
    // The payload's CRC refuses every change in full; the quick open, which
    // leaves the payload to where it is read, must still be safe.
    tryFile(bytes, false);
    opened_in_full += tryFile(bytes, true) ? 1 : 0;
  }
  EXPECT_EQ(opened_in_full, 0);
  for (std::size_t size = 0; size < good.size(); ++size) {
    EXPECT_FALSE(tryFile(good.substr(0, size), false)) << size;
  }
  EXPECT_TRUE(tryFile(good, true));
}

// Counts and starts forged inside a good frame: the sizes must add up at
// open, and what is read past that is checked where it is read.
TEST_F(KgFileTest, ForgedListsInsideAGoodFrameAreCheckedWhereRead) {
  const std::string file = path("kg.bin");
  {
    KnowledgeGraph g;
    fill(g, 6, 30);
    ASSERT_TRUE(g.saveMapped(file, 3));
  }
  const std::string good = readFile(file);
  // Rewrites a payload word and the frame's checksums around it.
  const auto forge = [&](std::size_t payload_at, uint32_t value) {
    std::string bytes = good;
    std::memcpy(&bytes[kEnvelopeHeaderBytes + payload_at], &value, sizeof value);
    const std::size_t payload = bytes.size() - kEnvelopeHeaderBytes - kEnvelopeTrailerBytes;
    const uint32_t crc = crc32(bytes.data() + kEnvelopeHeaderBytes, payload);
    std::memcpy(&bytes[bytes.size() - kEnvelopeTrailerBytes], &crc, sizeof crc);
    return bytes;
  };
  int refused_in_full = 0;
  int cases = 0;
  // Every 4-byte word past the parameters, set to values a reader must not
  // trust: past every count, just past a count, and zero.
  for (std::size_t at = 64; at + 4 <= good.size() - kEnvelopeHeaderBytes - kEnvelopeTrailerBytes;
       at += 4) {
    for (const uint32_t value : {0xFFFFFFF0u, 31u, 0u}) {
      writeFile(file, forge(at, value));
      ++cases;
      KnowledgeGraph quick;
      CaptureStderr();
      if (quick.openMapped(file, false) == KnowledgeGraph::MappedOpen::kOk) {
        answers(quick);
        quick.addChunkEntities(99, entities({"E1", "E2"}));
        answers(quick);
      }
      KnowledgeGraph checked;
      refused_in_full +=
          checked.openMapped(file, true) == KnowledgeGraph::MappedOpen::kRefused ? 1 : 0;
      GetCapturedStderr();
    }
  }
  // Most forgeries are caught in full (some rewrite a word to what it was).
  EXPECT_GT(refused_in_full, cases / 2);
}

TEST_F(KgFileTest, HeaderFaultsAreRefusedWithTheirReason) {
  const std::string file = path("kg.bin");
  KnowledgeGraph g;
  fill(g, 7, 10);
  ASSERT_TRUE(g.saveMapped(file, 3));
  const std::string good = readFile(file);
  std::string wrong_magic = good;
  wrong_magic[3] = 'X';
  std::string longer = good + "x";
  for (const auto& [bytes, reason] : std::vector<std::pair<std::string, std::string>>{
           {wrong_magic, "Invalid magic"}, {longer, "Wrong file length"}}) {
    writeFile(file, bytes);
    KnowledgeGraph reader;
    CaptureStderr();
    EXPECT_EQ(reader.openMapped(file, false), KnowledgeGraph::MappedOpen::kRefused);
    EXPECT_THAT(GetCapturedStderr(), HasSubstr(reason));
  }
}

}  // namespace
}  // namespace tessark
