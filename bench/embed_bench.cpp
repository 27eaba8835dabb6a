// Text embedding throughput: passages of about 500 bytes of English, embedded
// with the shipped vocabulary on one thread.
//
//   Cold:  a freshly initialised embedder's first pass over the 10,000
//          passages (its per-id cache fills as it goes); vocabulary loading
//          is measured separately.
//   Warm:  the same embedder afterwards.
//   Tokenize: only the word pieces the embedder asks for, and full encode().
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "embed/hashed_embedder.h"
#include "embed/wordpiece_tokenizer.h"
#include "util/common.h"

namespace {

constexpr std::size_t kPassages = 10000;
constexpr std::size_t kPassageBytes = 500;

std::string vocabPath() { return std::string(TESSARK_SOURCE_DIR) + "/data/vocab.txt"; }

// Licence texts shipped by Debian's base-files: real English prose, present
// on every Debian system. A generated fallback keeps the set deterministic
// elsewhere too.
std::vector<std::string> corpusWords() {
  static const char* const kFiles[] = {
      "/usr/share/common-licenses/GPL-3",    "/usr/share/common-licenses/Apache-2.0",
      "/usr/share/common-licenses/LGPL-3",   "/usr/share/common-licenses/MPL-2.0",
      "/usr/share/common-licenses/GFDL-1.3", "/usr/share/common-licenses/Artistic",
      "/usr/share/common-licenses/CC0-1.0",  "/usr/share/common-licenses/GPL-2",
  };
  std::vector<std::string> words;
  for (const char* file : kFiles) {
    std::ifstream in(file);
    std::string word;
    while (in >> word) words.push_back(word);
  }
  if (words.size() < 10000) {
    static const char* const kVocabulary[] = {
        "the",        "of",      "a",         "to",        "and",           "in",
        "is",         "that",    "for",       "it",        "with",          "as",
        "on",         "device",  "retrieval", "passage",   "language",      "model",
        "index",      "graph",   "query",     "stored",    "local",         "disk",
        "memory",     "search",  "vector",    "nearest",   "neighbour",     "application",
        "returns",    "results", "ranked",    "context",   "budget",        "tokens.",
        "However,",   "each",    "chunk",     "embedding", "deterministic", "hashed",
        "unit-length"};
    std::mt19937 rng(2024);
    words.clear();
    for (int i = 0; i < 200000; ++i) {
      words.push_back(kVocabulary[rng() % (sizeof kVocabulary / sizeof kVocabulary[0])]);
    }
  }
  return words;
}

const std::vector<std::string>& passages() {
  static const std::vector<std::string> set = [] {
    const std::vector<std::string> words = corpusWords();
    std::vector<std::string> out;
    out.reserve(kPassages);
    for (std::size_t i = 0; i < kPassages; ++i) {
      // Windows starting at scattered word offsets, cut at a word boundary
      // near 500 bytes.
      std::size_t at = (i * 7919) % words.size();
      std::string passage;
      while (passage.size() + words[at].size() + 1 <= kPassageBytes) {
        if (!passage.empty()) passage += ' ';
        passage += words[at];
        at = (at + 1) % words.size();
      }
      out.push_back(std::move(passage));
    }
    return out;
  }();
  return set;
}

std::unique_ptr<tessark::HashedEmbedder> makeEmbedder() {
  auto embedder = std::make_unique<tessark::HashedEmbedder>();
  if (!embedder->initialize("none", vocabPath())) std::abort();
  return embedder;
}

void setCounters(benchmark::State& state, std::size_t texts, std::size_t bytes) {
  state.SetItemsProcessed(static_cast<int64_t>(texts));
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
}

void BM_LoadVocabulary(benchmark::State& state) {
  for (auto _ : state) {
    tessark::WordPieceTokenizer tokenizer;
    benchmark::DoNotOptimize(tokenizer.loadVocab(vocabPath()));
  }
}

// One iteration = the first pass of a fresh embedder over all passages.
void BM_EmbedCold(benchmark::State& state) {
  const auto& set = passages();
  float out[tessark::kEmbeddingDim];
  std::size_t texts = 0, bytes = 0;
  for (auto _ : state) {
    state.PauseTiming();
    auto embedder = makeEmbedder();
    state.ResumeTiming();
    for (const auto& passage : set) {
      embedder->embed(passage, out);
      benchmark::DoNotOptimize(out);
      bytes += passage.size();
    }
    texts += set.size();
    state.PauseTiming();
    embedder.reset();
    state.ResumeTiming();
  }
  setCounters(state, texts, bytes);
}

void BM_EmbedWarm(benchmark::State& state) {
  const auto& set = passages();
  auto embedder = makeEmbedder();
  float out[tessark::kEmbeddingDim];
  for (const auto& passage : set) embedder->embed(passage, out);
  std::size_t i = 0, bytes = 0;
  for (auto _ : state) {
    const std::string& passage = set[i];
    embedder->embed(passage, out);
    benchmark::DoNotOptimize(out);
    bytes += passage.size();
    if (++i == set.size()) i = 0;
  }
  setCounters(state, static_cast<std::size_t>(state.iterations()), bytes);
}

void BM_EmbedBatchWarm(benchmark::State& state) {
  const auto& set = passages();
  auto embedder = makeEmbedder();
  std::vector<std::string> batch(set.begin(), set.begin() + 100);
  std::vector<std::vector<float>> rows;
  embedder->embedBatch(batch, rows);
  for (auto _ : state) {
    embedder->embedBatch(batch, rows);
    benchmark::DoNotOptimize(rows.data());
  }
  setCounters(state, static_cast<std::size_t>(state.iterations()) * batch.size(), 0);
}

// The word pieces the embedder uses: the first 126 of each passage.
void BM_TokenizePieces(benchmark::State& state) {
  const auto& set = passages();
  tessark::WordPieceTokenizer tokenizer(vocabPath());
  std::vector<int32_t> pieces;
  std::size_t i = 0, bytes = 0;
  for (auto _ : state) {
    pieces.clear();
    tokenizer.appendPieceIds(set[i], 126, pieces);
    benchmark::DoNotOptimize(pieces.data());
    bytes += set[i].size();
    if (++i == set.size()) i = 0;
  }
  setCounters(state, static_cast<std::size_t>(state.iterations()), bytes);
}

void BM_Encode128(benchmark::State& state) {
  const auto& set = passages();
  tessark::WordPieceTokenizer tokenizer(vocabPath());
  std::size_t i = 0, bytes = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(tokenizer.encode(set[i], 128));
    bytes += set[i].size();
    if (++i == set.size()) i = 0;
  }
  setCounters(state, static_cast<std::size_t>(state.iterations()), bytes);
}

// Without a vocabulary every byte is hashed: 384 steps per byte.
void BM_EmbedBytePath(benchmark::State& state) {
  const auto& set = passages();
  tessark::HashedEmbedder embedder;
  float out[tessark::kEmbeddingDim];
  std::size_t i = 0, bytes = 0;
  for (auto _ : state) {
    embedder.generateFallbackEmbedding(set[i], out);
    benchmark::DoNotOptimize(out);
    bytes += set[i].size();
    if (++i == set.size()) i = 0;
  }
  setCounters(state, static_cast<std::size_t>(state.iterations()), bytes);
}

// Bad input: one 1 MB word (split in full, to know whether it ends in a dead
// end) and 4 MB of prose (read only up to the 126th piece).
void BM_EmbedMegabyteWord(benchmark::State& state) {
  auto embedder = makeEmbedder();
  std::string word;
  while (word.size() < (1u << 20)) word += "antidisestablishmentarianism";
  float out[tessark::kEmbeddingDim];
  for (auto _ : state) {
    embedder->embed(word, out);
    benchmark::DoNotOptimize(out);
  }
  setCounters(state, static_cast<std::size_t>(state.iterations()),
              static_cast<std::size_t>(state.iterations()) * word.size());
}

void BM_EmbedFourMegabytes(benchmark::State& state) {
  auto embedder = makeEmbedder();
  std::string text;
  for (const auto& passage : passages()) {
    if (text.size() >= (4u << 20)) break;
    text += passage + "\n";
  }
  float out[tessark::kEmbeddingDim];
  for (auto _ : state) {
    embedder->embed(text, out);
    benchmark::DoNotOptimize(out);
  }
  setCounters(state, static_cast<std::size_t>(state.iterations()), 0);
}

BENCHMARK(BM_LoadVocabulary)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_EmbedCold)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_EmbedWarm)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_EmbedBatchWarm)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TokenizePieces)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Encode128)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_EmbedBytePath)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_EmbedMegabyteWord)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_EmbedFourMegabytes)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
