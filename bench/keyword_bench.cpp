// Keyword index and hybrid ranking at scale: N chunks of Zipf-distributed
// words from a 30,000-word vocabulary (close to the term statistics of
// English prose) stored with random unit embeddings, then
//   - keyword index memory per chunk after inserts and after a rebuild,
//   - the rebuild time against the chunk store's own open of the same data,
//   - p50 of keyword search alone, of hybrid queries and of classic queries,
//   - the keyword file's save right after a load (the file alone) against
//     the save of the same index loaded and given 1,000 more chunks, as a
//     database saves after a few inserts.
//
// With --corpus=FILE the chunk texts are instead the file cut into passages
// of at most 500 bytes on white space, in file order (e.g. manual pages with
// their markup stripped), and questions are 8-word runs of the same file;
// --questions=FILE asks the file's lines instead (real one-line questions).
// --keep leaves the directory in place and --reuse opens it again instead
// of inserting, for repeated runs over the same data.
//
// --open=DIR instead opens an existing data directory with tsrk_open R times
// (--repeats, default 5) and times, after each open, a keyword rebuild from
// the opened chunk store: the open's own rebuild does the same work, so the
// open without it is the difference.
//
//   keyword_bench [--chunks=N] [--queries=Q] [--corpus=FILE] [--questions=FILE]
//                 [--inserts=I] [--repeats=R] [--keep] [--reuse]
//                                              (defaults 100000, 1000, 1000, 5)
//   keyword_bench --open=DIR [--repeats=R]
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "api/database.h"
#include "bench_util.h"
#include "index/hnsw_index.h"
#include "query/classic_ranker.h"
#include "query/keyword_index.h"
#include "query/query_engine.h"
#include "query/query_types.h"
#include "storage/chunk_store.h"
#include "storage/page_index.h"
#include "tessark.h"

using tessark::bench::argValue;

namespace {

using Clock = std::chrono::steady_clock;

double msSince(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

class Words {
 public:
  explicit Words(unsigned seed) : rng_(seed) {
    std::vector<double> weights;
    for (int i = 0; i < 30000; ++i) {
      std::string w;
      unsigned x = static_cast<unsigned>(i) * 2654435761u;
      const int len = 3 + static_cast<int>(x % 7);
      for (int j = 0; j < len; ++j, x = x * 1103515245u + 12345u) {
        w.push_back(static_cast<char>('a' + (x >> 16) % 26));
      }
      words_.push_back(w);
      weights.push_back(1.0 / (i + 1));
    }
    pick_ = std::discrete_distribution<int>(weights.begin(), weights.end());
  }
  std::string text(std::size_t max_bytes) {
    std::string t;
    while (true) {
      const std::string& w = words_[static_cast<std::size_t>(pick_(rng_))];
      if (t.size() + w.size() + 1 > max_bytes) return t;
      if (!t.empty()) t += ' ';
      t += w;
    }
  }
  std::mt19937& rng() { return rng_; }

 private:
  std::mt19937 rng_;
  std::vector<std::string> words_;
  std::discrete_distribution<int> pick_;
};

bool hasSwitch(int argc, char** argv, const char* name) {
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], name) == 0) return true;
  }
  return false;
}

const char* argText(int argc, char** argv, const char* name) {
  const std::size_t len = std::strlen(name);
  for (int i = 1; i < argc; ++i) {
    if (std::strncmp(argv[i], name, len) == 0 && argv[i][len] == '=') return argv[i] + len + 1;
  }
  return nullptr;
}

// A file cut into passages of at most `max_bytes` on white space.
std::vector<std::string> passages(const char* path, std::size_t max_bytes, std::size_t limit) {
  std::ifstream in(path, std::ios::binary);
  std::vector<std::string> out;
  std::string passage, word;
  while (out.size() < limit && in >> word) {
    if (word.size() > max_bytes) continue;
    if (passage.size() + word.size() + 1 > max_bytes) {
      out.push_back(passage);
      passage.clear();
    }
    if (!passage.empty()) passage += ' ';
    passage += word;
  }
  if (!passage.empty() && out.size() < limit) out.push_back(passage);
  return out;
}

std::vector<float> unitVector(std::mt19937& rng) {
  std::normal_distribution<float> normal;
  std::vector<float> v(tessark::kEmbeddingDim);
  double norm = 0;
  for (float& x : v) {
    x = normal(rng);
    norm += double{x} * x;
  }
  for (float& x : v) x = static_cast<float>(x / std::sqrt(norm));
  return v;
}

double p50(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0.0 : v[v.size() / 2];
}

// Full opens of a data directory against the keyword rebuild inside them.
int timeOpens(const char* dir, long repeats) {
  using namespace tessark;
  tsrk_set_log_level(3);
  tsrk_config config;
  tsrk_default_config(&config);
  config.data_dir = dir;
  std::vector<double> open_ms, rebuild_ms, open_cpu_ms, rebuild_cpu_ms;
  std::size_t chunks = 0;
  for (long r = 0; r < repeats; ++r) {
    auto t = Clock::now();
    double cpu = bench::processCpuSeconds();
    tsrk_db* db = tsrk_open(&config);
    open_ms.push_back(msSince(t));
    open_cpu_ms.push_back((bench::processCpuSeconds() - cpu) * 1e3);
    if (db == nullptr) return 1;
    KeywordIndex keywords;
    t = Clock::now();
    cpu = bench::processCpuSeconds();
    keywords.rebuild(*db->chunk_store);
    rebuild_ms.push_back(msSince(t));
    rebuild_cpu_ms.push_back((bench::processCpuSeconds() - cpu) * 1e3);
    chunks = keywords.size();
    tsrk_close_unsaved(db);
  }
  const double open = p50(open_ms);
  const double rebuild = p50(rebuild_ms);
  std::printf(
      "%s: %zu chunks, medians of %ld: tsrk_open %.0f ms, keyword rebuild %.0f ms, "
      "open without it %.0f ms, with / without %.2fx\n",
      dir, chunks, repeats, open, rebuild, open - rebuild, open / (open - rebuild));
  // CPU time leaves out waiting for the other core's work on a busy machine.
  const double open_cpu = p50(open_cpu_ms);
  const double rebuild_cpu = p50(rebuild_cpu_ms);
  std::printf("  CPU time: tsrk_open %.0f ms, keyword rebuild %.0f ms, with / without %.2fx\n",
              open_cpu, rebuild_cpu, open_cpu / (open_cpu - rebuild_cpu));
  return 0;
}

// The rebuilt index saved and loaded back R times; each time the file is
// saved once as loaded, then again after `inserts` more chunks, which
// leaves them as tail postings. Medians of the two saves.
void timeSaveAfterInserts(const tessark::KeywordIndex& rebuilt, const std::string& dir,
                          const std::vector<std::string>& texts, long chunks, long inserts,
                          long repeats) {
  using namespace tessark;
  const std::string path = dir + "/keywords.bin";
  const std::string again = dir + "/keywords.again.bin";
  if (!rebuilt.save(path)) return;
  // Texts of their own, so that the questions below stay the same.
  Words words(2);
  std::vector<double> plain_ms, after_ms;
  for (long r = 0; r < repeats; ++r) {
    KeywordIndex loaded;
    if (loaded.load(path) != KeywordIndex::LoadResult::kLoaded) return;
    auto t = Clock::now();
    loaded.save(again);
    plain_ms.push_back(msSince(t));
    for (long i = 0; i < inserts; ++i) {
      const long n = chunks + i;
      const std::string text =
          texts.empty() ? words.text(500) : texts[static_cast<std::size_t>(n) % texts.size()];
      loaded.insert(static_cast<uint64_t>(n) + 1000000, text, static_cast<uint32_t>(n / 40),
                    static_cast<uint32_t>(n / 4 % 10));
    }
    t = Clock::now();
    loaded.save(again);
    after_ms.push_back(msSince(t));
  }
  std::printf(
      "keyword save, medians of %ld: as loaded %.1f ms (%.1f MB); after %ld inserts %.1f ms\n",
      repeats, p50(plain_ms), static_cast<double>(std::filesystem::file_size(path)) / 1e6, inserts,
      p50(after_ms));
}

}  // namespace

int main(int argc, char** argv) {
  using namespace tessark;
  if (const char* dir = argText(argc, argv, "--open")) {
    return timeOpens(dir, argValue(argc, argv, "--repeats", 5));
  }
  const long chunks = argValue(argc, argv, "--chunks", 100000);
  const long queries = argValue(argc, argv, "--queries", 1000);
  const std::string dir = std::filesystem::temp_directory_path() / "tessark_keyword_bench";
  // --reuse keeps the directory of an earlier run with --keep, which spares
  // the minutes of inserts while tuning the open and the queries.
  const bool reuse = hasSwitch(argc, argv, "--reuse") &&
                     std::filesystem::exists(std::filesystem::path(dir) / "chunks.bin");
  if (!reuse) {
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
  }

  Words words(1);
  const char* corpus = argText(argc, argv, "--corpus");
  std::vector<std::string> texts;
  if (corpus != nullptr) {
    texts = passages(corpus, 500, static_cast<std::size_t>(chunks));
    std::printf("corpus %s: %zu passages\n", corpus, texts.size());
    if (texts.empty()) return 1;
  }
  ChunkStore store(dir + "/chunks.bin");
  HNSWIndex hnsw(dir + "/hnsw.bin", 16, 200, 64);
  PageIndex pages(dir + "/page.bin");
  KeywordIndex keywords;
  auto t = Clock::now();
  for (long i = 0; i < (reuse ? 0 : chunks); ++i) {
    ChunkNode node;
    std::memset(&node, 0, sizeof node);
    const std::string text =
        texts.empty() ? words.text(500) : texts[static_cast<std::size_t>(i) % texts.size()];
    std::memcpy(node.text, text.data(), text.size());
    const auto e = unitVector(words.rng());
    std::memcpy(node.embedding, e.data(), kEmbeddingBytes);
    node.doc_id = static_cast<uint32_t>(i / 40);
    node.page_number = static_cast<uint32_t>(i / 4 % 10);
    const uint64_t id = store.put(node);
    hnsw.insert(id, node.embedding);
    pages.insert(id, node.doc_id, node.page_number);
    keywords.insert(id, node.text, node.doc_id, node.page_number);
  }
  if (!reuse) {
    std::printf("inserted %ld chunks in %.1f s\n", chunks, msSince(t) / 1000);
    std::printf("keyword index after inserts: %.1f bytes/chunk\n",
                static_cast<double>(keywords.memoryBytes()) / static_cast<double>(chunks));
    store.save();
    hnsw.save();
    pages.save();
  }

  ChunkStore reloaded(dir + "/chunks.bin");
  HNSWIndex hnsw_reloaded(dir + "/hnsw.bin", 16, 200, 64);
  PageIndex pages_reloaded(dir + "/page.bin");
  t = Clock::now();
  reloaded.open();
  hnsw_reloaded.open();
  pages_reloaded.open();
  const double open_ms = msSince(t);
  KeywordIndex rebuilt;
  t = Clock::now();
  rebuilt.rebuild(reloaded);
  const double rebuild_ms = msSince(t);
  std::printf("open of chunks, vector index, pages: %.0f ms; keyword rebuild: %.0f ms (%.2fx)\n",
              open_ms, rebuild_ms, (open_ms + rebuild_ms) / open_ms);
  std::printf("keyword index after rebuild: %.1f bytes/chunk\n",
              static_cast<double>(rebuilt.memoryBytes()) / static_cast<double>(chunks));

  timeSaveAfterInserts(rebuilt, dir, texts, chunks, argValue(argc, argv, "--inserts", 1000),
                       argValue(argc, argv, "--repeats", 5));

  ClassicRanker ranker(0.7f, 0.2f, 0.1f);
  QueryEngine engine(&reloaded, &hnsw_reloaded, &pages_reloaded, &ranker, nullptr, nullptr, nullptr,
                     nullptr, nullptr, &rebuilt);
  // --questions: real questions, one a line, asked in turn.
  std::vector<std::string> asked;
  if (const char* file = argText(argc, argv, "--questions")) {
    std::ifstream in(file);
    for (std::string line; std::getline(in, line);) {
      if (!line.empty()) asked.push_back(line);
    }
    std::printf("questions %s: %zu\n", file, asked.size());
  }
  std::vector<double> keyword_ms, hybrid_ms, classic_ms;
  for (long i = 0; i < queries; ++i) {
    std::string question;
    if (!asked.empty()) {
      question = asked[static_cast<std::size_t>(i) % asked.size()];
    } else if (texts.empty()) {
      question = words.text(60);
    } else {
      // Eight words from a random passage.
      std::istringstream passage(texts[words.rng()() % texts.size()]);
      std::string word;
      for (int w = 0; w < 8 && passage >> word; ++w) question += word + ' ';
    }
    const auto e = unitVector(words.rng());
    t = Clock::now();
    rebuilt.search(question, 50, Bm25Params{}, nullptr, {});
    keyword_ms.push_back(msSince(t));
    CombinedQuery q;
    q.query_text = question;
    q.top_k = 10;
    q.ranking = RankingMode::kHybrid;
    t = Clock::now();
    engine.query(q, e.data());
    hybrid_ms.push_back(msSince(t));
    q.ranking = RankingMode::kClassic;
    t = Clock::now();
    engine.query(q, e.data());
    classic_ms.push_back(msSince(t));
  }
  std::printf("p50 ms: keyword search %.3f, hybrid query %.3f, classic query %.3f\n",
              p50(keyword_ms), p50(hybrid_ms), p50(classic_ms));
  if (!hasSwitch(argc, argv, "--keep")) std::filesystem::remove_all(dir);
  return 0;
}
