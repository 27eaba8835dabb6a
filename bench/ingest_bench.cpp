// Ingest through the C interface from one and from several of the caller's
// threads: N chunks inserted with tsrk_insert_chunk (clustered unit vectors)
// and with tsrk_insert_text (passages embedded by the hashed embedder), the
// knowledge graph on as by default. Each run opens a fresh database, inserts
// the N chunks split among the threads (interleaved), and is timed until the
// last insert returns; one-thread and T-thread runs take turns.
//
//   ingest_bench [--chunks=100000] [--threads=2] [--rounds=3] [--text=PASSAGES]
//                [--calls=both|chunk|text]
//
// Without --text the passages are generated word salad, one distinct text per
// chunk; text_passages.sh writes a file of real ones (which then repeat when
// there are fewer lines than chunks, and real documentation repeats itself).
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "bench_util.h"
#include "tessark.h"

using tessark::bench::flag;
using tessark::bench::median;
using tessark::bench::processCpuSeconds;

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kDim = 384;

struct Options {
  std::size_t chunks = 100000;
  int threads = 2;
  int rounds = 3;
  std::string text;
  std::string calls = "both";
};

std::vector<std::string> passages(const Options& o) {
  std::vector<std::string> out;
  if (!o.text.empty()) {
    std::ifstream in(o.text);
    for (std::string line; std::getline(in, line);) {
      if (!line.empty()) out.push_back(line);
    }
  }
  if (out.empty()) {
    static const char* kWords[] = {"river",  "harbour", "survey",  "gauge",   "storm",  "ledger",
                                   "keeper", "island",  "ferry",   "tide",    "sensor", "cable",
                                   "chart",  "signal",  "tower",   "museum",  "Malden", "Varrow",
                                   "Edda",   "Tomas",   "granite", "reading", "period", "flood"};
    // One distinct text per chunk: repeated texts would be recognised as
    // copies and skip the graph search, which is not what is measured here.
    std::mt19937 rng(5);
    for (std::size_t i = 0; i < o.chunks; ++i) {
      std::string text;
      const std::size_t words = 20 + rng() % 50;
      for (std::size_t w = 0; w < words; ++w) {
        if (!text.empty()) text += ' ';
        text += kWords[rng() % (sizeof kWords / sizeof *kWords)];
      }
      out.push_back(text);
    }
  }
  return out;
}

// Unit vectors around n/1000 random centres.
std::vector<float> clusteredVectors(std::size_t n) {
  std::mt19937 rng(42);
  std::normal_distribution<float> normal;
  const std::size_t clusters = std::max<std::size_t>(10, n / 1000);
  std::vector<float> centres(clusters * kDim);
  for (float& x : centres) x = normal(rng);
  std::vector<float> out(n * kDim);
  for (std::size_t i = 0; i < n; ++i) {
    const float* c = centres.data() + (rng() % clusters) * kDim;
    float* v = out.data() + i * kDim;
    double norm = 0;
    for (int d = 0; d < kDim; ++d) {
      v[d] = c[d] / std::sqrt(float{kDim}) + 0.05f * normal(rng);
      norm += double{v[d]} * v[d];
    }
    for (int d = 0; d < kDim; ++d) v[d] = static_cast<float>(v[d] / std::sqrt(norm));
  }
  return out;
}

struct Timing {
  double wall = 0, cpu = 0;
};

// Wall and process CPU seconds for inserting all chunks from `threads`
// threads. CPU / wall shows how many cores the run actually had: on a
// shared machine other work takes some.
Timing run(const Options& o, bool text, int threads, const std::vector<std::string>& texts,
           const std::vector<float>& vectors, tsrk_embedder* embedder) {
  const std::string dir = "/tmp/tessark_ingest_bench_" + std::to_string(getpid());
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  tsrk_config config;
  tsrk_default_config(&config);
  config.data_dir = dir.c_str();
  tsrk_db* db = tsrk_open(&config);
  if (db == nullptr) std::abort();
  const auto start = Clock::now();
  const double cpu_start = processCpuSeconds();
  std::vector<std::thread> pool;
  for (int t = 0; t < threads; ++t) {
    pool.emplace_back([&, t] {
      for (std::size_t i = static_cast<std::size_t>(t); i < o.chunks;
           i += static_cast<std::size_t>(threads)) {
        const std::string& passage = texts[i % texts.size()];
        const uint32_t doc = static_cast<uint32_t>(i / 50);
        const uint32_t page = static_cast<uint32_t>(i % 50);
        const tsrk_status status =
            text ? tsrk_insert_text(db, embedder, passage.c_str(), doc, page, nullptr)
                 : tsrk_insert_chunk(db, passage.c_str(), vectors.data() + i * kDim, doc, page,
                                     nullptr);
        if (status != TSRK_OK) std::abort();
      }
    });
  }
  for (auto& th : pool) th.join();
  Timing t;
  t.wall = std::chrono::duration<double>(Clock::now() - start).count();
  t.cpu = processCpuSeconds() - cpu_start;
  // Closing saves the files; not part of the ingest rate.
  tsrk_close(db);
  std::filesystem::remove_all(dir);
  return t;
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    std::string v;
    if (flag(arg, "chunks", v)) {
      o.chunks = std::stoul(v);
    } else if (flag(arg, "threads", v)) {
      o.threads = std::stoi(v);
    } else if (flag(arg, "rounds", v)) {
      o.rounds = std::stoi(v);
    } else if (flag(arg, "text", v)) {
      o.text = v;
    } else if (flag(arg, "calls", v)) {
      o.calls = v;
    } else {
      std::fprintf(stderr, "unknown flag %s\n", arg.c_str());
      return 2;
    }
  }
  const std::vector<std::string> texts = passages(o);
  const std::vector<float> vectors = clusteredVectors(o.chunks);
  const std::string vocab = std::string(TESSARK_SOURCE_DIR) + "/data/vocab.txt";
  tsrk_embedder* embedder = tsrk_embedder_create("none", vocab.c_str(), 1);
  if (embedder == nullptr) return 2;

  std::printf(
      "\n### Ingest of %zu chunks through the C interface (knowledge graph on), %d rounds, "
      "%u cores online\n\n",
      o.chunks, o.rounds, std::thread::hardware_concurrency());
  std::printf(
      "| call | round | 1 thread (s) | cores busy | %d threads (s) | cores busy | speed-up |\n"
      "|---|---:|---:|---:|---:|---:|---:|\n",
      o.threads);
  for (const bool text : {false, true}) {
    if (o.calls != "both" && o.calls != (text ? "text" : "chunk")) continue;
    const char* call = text ? "tsrk_insert_text" : "tsrk_insert_chunk";
    std::vector<double> one, many, ratios, one_busy, many_busy;
    for (int r = 0; r < o.rounds; ++r) {
      const Timing a = run(o, text, 1, texts, vectors, embedder);
      const Timing b = run(o, text, o.threads, texts, vectors, embedder);
      one.push_back(a.wall);
      many.push_back(b.wall);
      ratios.push_back(a.wall / b.wall);
      one_busy.push_back(a.cpu / a.wall);
      many_busy.push_back(b.cpu / b.wall);
      std::printf("| %s | %d | %.2f | %.2f | %.2f | %.2f | %.2f |\n", call, r + 1, a.wall,
                  one_busy.back(), b.wall, many_busy.back(), ratios.back());
      std::fflush(stdout);
    }
    const double n = static_cast<double>(o.chunks);
    std::printf("| %s | median | %.2f (%.0f/s) | %.2f | %.2f (%.0f/s) | %.2f | %.2f |\n", call,
                median(one), n / median(one), median(one_busy), median(many), n / median(many),
                median(many_busy), median(ratios));
    std::fflush(stdout);
  }
  tsrk_embedder_destroy(embedder);
  return 0;
}
