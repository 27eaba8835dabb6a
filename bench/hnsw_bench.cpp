// Vector index against its peer (hnswlib, when installed) and an exact scan,
// on seeded clustered 384-d unit vectors with brute-force ground truth.
//
//   hnsw_bench [--sizes=20000,100000] [--queries=1000] [--m=16] [--efc=200]
//              [--removal=0.3] [--seed=42] [--no-peer] [--micro]
//              [--threads=2] [--threads-only] [--text=PASSAGES] [--builds=5]
//
// Prints markdown tables: build (wall and CPU time, inserts/s, peak and
// resident memory), per ef single-thread QPS (from CPU time), p50/p99 wall
// latency for k 10 and 15 and recall@10,
// the QPS each engine reaches at recall@10 0.95, the removal case, and
// "hnsw.bin" open speed against a plain sequential read of the same file.
// --micro also runs the Google Benchmark kernels (dot products).
// --threads=T adds, for each size, builds of our index from 1 and from T
// threads of this program taking turns (wall time, median of 3 each), with
// recall@10 at ef 64 of each build; --threads-only runs just that.
// --text=FILE (one passage per line, see text_passages.sh) runs the
// real-text evaluation instead of the synthetic sizes: hashed embeddings of
// the passages, a held-out twenty-fifth of them as queries, --builds level
// seeds, recall@30 at ef 64 (the query engine's request for top_k 10) with
// and without the duplicate passages, beside hnswlib, and an ef sweep.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <malloc.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <tuple>
#include <unordered_set>
#include <vector>

#include "bench_util.h"
#include "embed/hashed_embedder.h"
#include "index/distance.h"
#include "index/hnsw_index.h"
#include "util/common.h"

#if defined(TESSARK_HAVE_HNSWLIB)
#include <hnswlib/hnswlib.h>
#endif
#if defined(TESSARK_HAVE_HNSWLIB_NATIVE)
#include "hnswlib_native.h"
#endif

using tessark::bench::flag;
using tessark::bench::median;
using tessark::bench::processCpuSeconds;

namespace {

using tessark::kEmbeddingDim;
using Clock = std::chrono::steady_clock;

// Rows in Vectors lie end to end in steps of kDim, so everything that indexes them by hand has to
// use this same stride.
constexpr int kDim = kEmbeddingDim;
// Dense where recall@10 crosses 0.95 and 0.99, so that the QPS read off the
// curve there is interpolated over short spans.
const int kEfs[] = {16, 24, 32, 40, 48, 64, 80, 96, 128, 256};

// The clock is a steady one, so a change of the system time during a run cannot bend the result.
double secondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// CPU time of this thread: on a machine shared with other work, wall time
// mostly measures the neighbours, CPU time the engine.
double threadCpuSeconds() {
  // Only the calling thread is counted. That suits build() and timeQueries(), which drive an
  // engine from this thread; threadedBuild() uses processCpuSeconds() because its work happens in
  // pool threads.
  timespec ts;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// --- data -----------------------------------------------------------------------

struct Vectors {
  // Row-major and without gaps, so its length must stay a multiple of kDim. With 384 dimensions,
  // row 2 starts at float 768. A pointer from row() is good only until this vector grows.
  std::vector<float> data;
  std::size_t size() const { return data.size() / kDim; }
  const float* row(std::size_t i) const { return data.data() + i * kDim; }
};

void normalize(float* v) {
  // The squares are summed in double, so hundreds of small float terms lose little precision. The
  // vector must not be all zero: a norm of 0 would make inv infinite and turn the elements into
  // NaN.
  double norm = 0;
  for (int d = 0; d < kDim; ++d) norm += double{v[d]} * v[d];
  const float inv = static_cast<float>(1.0 / std::sqrt(norm));
  for (int d = 0; d < kDim; ++d) v[d] *= inv;
}

// A mixture of anisotropic Gaussian clusters on the unit sphere: random
// centres, per-cluster per-axis spreads with a heavy tail, unequal weights.
class Mixture {
 public:
  // The generator seeded here is kept and later feeds draw(), so a seed fixes both the clusters
  // and the points, provided the calls come in the same order.
  Mixture(uint32_t seed, int clusters, float spread) : rng_(seed) {
    std::normal_distribution<float> normal(0.0f, 1.0f);
    std::uniform_real_distribution<float> uniform(0.0f, 1.0f);
    for (int c = 0; c < clusters; ++c) {
      std::vector<float> center(kDim), scale(kDim);
      for (int d = 0; d < kDim; ++d) {
        center[d] = normal(rng_);
        const float u = uniform(rng_);
        // Cubing u keeps most axes narrow and leaves a few wide: u = 0.5 gives a factor of 0.1 +
        // 1.9 * 0.125 = 0.3375, while u near 1 gives nearly 2. Dividing by the root of kDim keeps
        // the length of the whole offset near the size of `spread`, whatever the dimension. The
        // braces in float{kDim} compile only because kDim is a constant that float holds exactly.
        scale[d] = spread * (0.1f + 1.9f * u * u * u) / std::sqrt(float{kDim});
      }
      // A centre of length 1 makes `spread` a size relative to the sphere's radius; a raw Gaussian
      // centre would be far longer and would drown the offsets.
      normalize(center.data());
      centers_.push_back(std::move(center));
      scales_.push_back(std::move(scale));
      // Weights lie between 0.5 and 1.5, and the distribution in draw() scales them to sum to 1,
      // so no cluster is more than about three times as likely as another.
      weights_.push_back(0.5 + uniform(rng_));
    }
  }

  // Each call continues the same random stream. Two calls therefore give different points from the
  // same clusters, which is how runSize() gets queries that resemble the base without being copies
  // of it.
  Vectors draw(std::size_t n) {
    Vectors out;
    out.data.resize(n * kDim);
    std::normal_distribution<float> normal(0.0f, 1.0f);
    std::discrete_distribution<int> pick(weights_.begin(), weights_.end());
    for (std::size_t i = 0; i < n; ++i) {
      const int c = pick(rng_);
      float* v = out.data.data() + i * kDim;
      for (int d = 0; d < kDim; ++d) v[d] = centers_[c][d] + scales_[c][d] * normal(rng_);
      normalize(v);
    }
    return out;
  }

 private:
  std::mt19937 rng_;
  std::vector<std::vector<float>> centers_, scales_;
  std::vector<double> weights_;
};

// Exact k nearest (row numbers) among rows with alive[i], queries in blocks so
// the base streams through the cache once per block.
std::vector<std::vector<uint32_t>> groundTruth(const Vectors& base, const Vectors& queries,
                                               std::size_t k, const std::vector<bool>& alive) {
  // The answer for each query is a list of row numbers, nearest first, and shorter than k when
  // fewer rows are alive. Since build() uses row numbers as labels, these lists can be compared
  // directly with what an engine returns.
  const auto dot = tessark::dotProductKernel();
  std::vector<std::vector<uint32_t>> truth(queries.size());
  constexpr std::size_t kBlock = 16;
  // One distance list per query of a block, cleared but not freed between blocks. At its fullest
  // this holds 16 pairs for every live base row, so kBlock trades memory against passes over the
  // base.
  std::vector<std::vector<std::pair<float, uint32_t>>> dists(kBlock);
  for (std::size_t q0 = 0; q0 < queries.size(); q0 += kBlock) {
    const std::size_t q1 = std::min(queries.size(), q0 + kBlock);
    for (std::size_t q = q0; q < q1; ++q) dists[q - q0].clear();
    for (std::size_t i = 0; i < base.size(); ++i) {
      // An empty `alive` means that all rows count; otherwise it needs one entry per base row.
      if (!alive.empty() && !alive[i]) continue;
      for (std::size_t q = q0; q < q1; ++q) {
        // For unit vectors 1 - dot is 0 for the same direction, 1 at a right angle and 2 for
        // opposite ones, so smaller is nearer. The exact scan uses the same formula.
        dists[q - q0].emplace_back(1.0f - dot(base.row(i), queries.row(q)),
                                   static_cast<uint32_t>(i));
      }
    }
    for (std::size_t q = q0; q < q1; ++q) {
      auto& d = dists[q - q0];
      const std::size_t kk = std::min(k, d.size());
      // Only the first kk places are put in order, which is much cheaper than sorting a distance
      // for every row. Pairs compare by distance and then by row number, so equal distances always
      // resolve the same way.
      std::partial_sort(d.begin(), d.begin() + static_cast<std::ptrdiff_t>(kk), d.end());
      for (std::size_t j = 0; j < kk; ++j) truth[q].push_back(d[j].second);
    }
  }
  return truth;
}

// --- memory ---------------------------------------------------------------------

long statusKb(const char* key) {
  std::ifstream in("/proc/self/status");
  std::string line;
  const std::size_t n = std::strlen(key);
  while (std::getline(in, line)) {
    // The key includes its colon, as in "VmRSS:", so n + 1 also steps over the character after it;
    // atol skips the remaining blanks and stops before "kB".
    if (line.compare(0, n, key) == 0) return std::atol(line.c_str() + n + 1);
  }
  // Reached only when no line starts with the key. Real values are never negative, so -1 cannot be
  // confused with one.
  return -1;
}

// Resets the kernel's peak-RSS mark so each engine's peak is its own.
void resetPeak() {
  // Trimming has to come first. The kernel restarts the peak mark at the current resident size, so
  // free heap pages still held from earlier work would otherwise raise the starting point.
  malloc_trim(0);
  std::ofstream("/proc/self/clear_refs") << "5";
}

struct Memory {
  // Both are growth over the resident size measured just before the build, not totals of the
  // process, since other engines' indexes and the data are in memory too.
  double peak_mb = 0, resident_mb = 0;
};

// --- engines --------------------------------------------------------------------

struct Engine {
  // More than a caption: runSize() compares it with "tessark", "hnswlib" and "exact scan" to
  // decide what to save, what to sweep over ef and what to remove from. Renaming an engine changes
  // what is measured.
  std::string name;
  // Creates an empty index with room for n vectors, and must run before add, search, remove or
  // save. After destroy it may be called again to start over, as removalCase() does.
  std::function<void(std::size_t n)> prepare;
  std::function<void(uint32_t label, const float* v)> add;
  // Sets the search width for the searches that follow. measurePass() calls it outside the timed
  // part.
  std::function<void(int ef)> setEf;
  // Fills `out` with up to k labels, nearest first.
  std::function<void(const float* q, int k, std::vector<uint32_t>& out)> search;
  // After this the label must no longer turn up in search results.
  std::function<void(uint32_t label)> remove;
  // Writes the built index to a file and returns its path.
  std::function<std::string()> save;
  // Frees the index but leaves the Engine usable. Copies of an Engine share one index through
  // their closures, so destroying it through one copy empties all of them.
  std::function<void()> destroy;
};

// seed < 0: the index's own clock seed.
Engine ourEngine(int m, int efc, const std::string& file, int64_t seed = -1) {
  // The closures capture by value, so each holds a copy of the outer shared pointer. The unique
  // pointer inside it is the one slot they all see: prepare can put a new index there and add,
  // search and remove pick it up.
  auto index = std::make_shared<std::unique_ptr<tessark::HNSWIndex>>();
  // knnSearch takes the width with each call, so the value from setEf is kept here, shared by the
  // closures in the same way as the index.
  auto ef = std::make_shared<int>(64);
  Engine e;
  e.name = "tessark";
  e.prepare = [=](std::size_t n) {
    *index = std::make_unique<tessark::HNSWIndex>(file, m, efc, 64);
    // The seed goes in before the first insert, so that the level of every inserted vector comes
    // from the seeded generator and a build from one thread can be repeated.
    if (seed >= 0) (*index)->seedLevelGenerator(static_cast<uint32_t>(seed));
    (*index)->reserve(n);
  };
  e.add = [=](uint32_t label, const float* v) { (*index)->insert(label, v); };
  e.setEf = [=](int value) { *ef = value; };
  e.search = [=](const float* q, int k, std::vector<uint32_t>& out) {
    // Clearing keeps the capacity, so a caller that passes the same vector again does not pay for
    // a new allocation.
    out.clear();
    for (const auto& hit : (*index)->knnSearch(q, k, *ef))
      out.push_back(static_cast<uint32_t>(hit.first));
  };
  e.remove = [=](uint32_t label) { (*index)->remove(label); };
  e.save = [=]() {
    (*index)->save();
    return file;
  };
  e.destroy = [=] { index->reset(); };
  return e;
}

#if defined(TESSARK_HAVE_HNSWLIB)
Engine peerEngine(int m, int efc, uint32_t seed, const std::string& file) {
  struct State {
    // The graph keeps a pointer to data of this space, so the space is declared first: members are
    // destroyed in reverse order, and the graph goes before what it refers to.
    std::unique_ptr<hnswlib::InnerProductSpace> space;
    std::unique_ptr<hnswlib::HierarchicalNSW<float>> alg;
  };
  auto st = std::make_shared<State>();
  Engine e;
  e.name = "hnswlib";
  e.prepare = [=](std::size_t n) {
    st->space = std::make_unique<hnswlib::InnerProductSpace>(kDim);
    // n is a fixed capacity in hnswlib: adding more than n points throws. removalCase() therefore
    // prepares with the exact number of surviving rows.
    st->alg = std::make_unique<hnswlib::HierarchicalNSW<float>>(st->space.get(), n, m, efc, seed);
  };
  e.add = [=](uint32_t label, const float* v) { st->alg->addPoint(v, label); };
  e.setEf = [=](int ef) { st->alg->setEf(static_cast<std::size_t>(ef)); };
  e.search = [=](const float* q, int k, std::vector<uint32_t>& out) {
    auto pq = st->alg->searchKnn(q, static_cast<std::size_t>(k));
    out.resize(pq.size());
    // searchKnn returns a priority queue with the farthest hit on top, so the output is filled
    // from the back. With distances 0.1, 0.2 and 0.3, the 0.3 is popped first and lands in out[2].
    // Taking the size from the queue covers the case of fewer than k hits.
    for (std::size_t j = out.size(); j-- > 0;) {
      out[j] = static_cast<uint32_t>(pq.top().second);
      pq.pop();
    }
  };
  // hnswlib only marks the element: it stays in the graph and searches still pass through it, but
  // it is left out of results.
  e.remove = [=](uint32_t label) { st->alg->markDelete(label); };
  e.save = [=]() {
    st->alg->saveIndex(file);
    return file;
  };
  e.destroy = [=] {
    // Same order as above: the graph is released before the space it points into.
    st->alg.reset();
    st->space.reset();
  };
  return e;
}
#endif

#if defined(TESSARK_HAVE_HNSWLIB_NATIVE)
Engine nativePeerEngine(int m, int efc, uint32_t seed, const std::string& file) {
  // The same kind of shared slot as in ourEngine(). Construction takes the same M, ef_construction
  // and seed as peerEngine(), so the two peer rows of the tables differ by how the library was
  // built and not by their settings.
  auto alg = std::make_shared<std::unique_ptr<tessark::bench::NativeHnswlib>>();
  Engine e;
  e.name = "hnswlib -march=native";
  e.prepare = [=](std::size_t n) {
    *alg = std::make_unique<tessark::bench::NativeHnswlib>(kDim, n, m, efc, seed);
  };
  e.add = [=](uint32_t label, const float* v) { (*alg)->add(label, v); };
  e.setEf = [=](int ef) { (*alg)->setEf(ef); };
  e.search = [=](const float* q, int k, std::vector<uint32_t>& out) { (*alg)->search(q, k, out); };
  e.remove = [=](uint32_t label) { (*alg)->remove(label); };
  e.save = [=]() {
    (*alg)->save(file);
    return file;
  };
  e.destroy = [=] { alg->reset(); };
  return e;
}
#endif

Engine bruteEngine() {
  struct State {
    // Three parallel arrays: vector i starts at data[i * kDim], its label is labels[i] and its
    // removal mark is deleted[i]. add appends to all three, which keeps them in step.
    std::vector<float> data;
    std::vector<uint32_t> labels;
    std::vector<bool> deleted;
  };
  auto st = std::make_shared<State>();
  Engine e;
  e.name = "exact scan";
  e.prepare = [=](std::size_t n) {
    st->data.reserve(n * kDim);
    st->labels.reserve(n);
  };
  e.add = [=](uint32_t label, const float* v) {
    st->data.insert(st->data.end(), v, v + kDim);
    st->labels.push_back(label);
    st->deleted.push_back(false);
  };
  e.setEf = [](int) {};
  e.search = [=](const float* q, int k, std::vector<uint32_t>& out) {
    const auto dot = tessark::dotProductKernel();
    // Bounded max-heap of the k best seen so far.
    std::vector<std::pair<float, uint32_t>> heap;
    heap.reserve(static_cast<std::size_t>(k) + 1);
    for (std::size_t i = 0; i < st->labels.size(); ++i) {
      if (st->deleted[i]) continue;
      const std::pair<float, uint32_t> p{1.0f - dot(q, st->data.data() + i * kDim),
                                         static_cast<uint32_t>(i)};
      // Until k candidates are held, every one is taken. After that the front, the worst kept so
      // far, is the bar to beat. With k = 2 and distances 0.5, 0.3, 0.4, the 0.4 displaces the
      // 0.5. k must be at least 1, since front() needs a non-empty heap.
      if (heap.size() < static_cast<std::size_t>(k)) {
        heap.push_back(p);
        std::push_heap(heap.begin(), heap.end());
      } else if (p < heap.front()) {
        // pop_heap moves the worst pair to the back, where the new one overwrites it; push_heap
        // then restores the heap. The size stays at k, so the reserved space is never exceeded.
        std::pop_heap(heap.begin(), heap.end());
        heap.back() = p;
        std::push_heap(heap.begin(), heap.end());
      }
    }
    // Turns the max-heap into ascending order, which gives the nearest-first result that
    // Engine::search promises.
    std::sort_heap(heap.begin(), heap.end());
    out.clear();
    // The heap holds positions, not labels, so each is translated here.
    for (const auto& p : heap) out.push_back(st->labels[p.second]);
  };
  // Indexing by label relies on labels having been added as 0, 1, 2 and so on, as build() does;
  // only then is a label also a position.
  e.remove = [=](uint32_t label) { st->deleted[label] = true; };
  e.save = [] { return std::string(); };
  e.destroy = [=] {
    // Swapping with an empty temporary really releases the storage. clear() would keep the
    // capacity, and with it the memory of the whole base.
    std::vector<float>().swap(st->data);
    std::vector<uint32_t>().swap(st->labels);
    std::vector<bool>().swap(st->deleted);
  };
  return e;
}

// --- measurements ---------------------------------------------------------------

struct SearchPoint {
  // 0 stands for an engine without a search width and is printed as "-".
  int ef = 0;
  // Rates are queries per second of CPU time, latencies are microseconds of wall time. Each rate
  // belongs to the same pass as the two latencies beside it.
  double recall = 0, qps10 = 0, p50_10 = 0, p99_10 = 0, qps15 = 0, p50_15 = 0, p99_15 = 0;
};

double recallAt10(const std::vector<std::vector<uint32_t>>& found,
                  const std::vector<std::vector<uint32_t>>& truth) {
  // Order within the ten does not matter, only membership: 9 of 10 true neighbours found gives
  // 0.9. The divisor shrinks when fewer than ten exist, so a small base can still reach 1. Every
  // query needs at least one true neighbour, and `found` should come from a search with k 10,
  // because extra answers would count as well.
  double sum = 0;
  for (std::size_t q = 0; q < truth.size(); ++q) {
    std::unordered_set<uint32_t> ids(found[q].begin(), found[q].end());
    std::size_t hits = 0;
    for (std::size_t j = 0; j < truth[q].size() && j < 10; ++j) hits += ids.count(truth[q][j]);
    sum +=
        static_cast<double>(hits) / static_cast<double>(std::min<std::size_t>(10, truth[q].size()));
  }
  return sum / static_cast<double>(truth.size());
}

// One pass over the queries: QPS, p50, p99 (microseconds); results kept.
// One pass over the queries: QPS (from thread CPU time), p50 and p99 wall
// latency in microseconds; results kept.
void timeQueries(Engine& e, const Vectors& queries, int k,
                 std::vector<std::vector<uint32_t>>& found, double& qps, double& p50, double& p99) {
  std::vector<double> lat(queries.size());
  // Throws away the previous pass's answers and gives each query its own empty list, so `found`
  // can be passed in again without cleaning. At least one query is required.
  found.assign(queries.size(), {});
  const double cpu_start = threadCpuSeconds();
  for (std::size_t q = 0; q < queries.size(); ++q) {
    const auto t0 = Clock::now();
    e.search(queries.row(q), k, found[q]);
    lat[q] = std::chrono::duration<double, std::micro>(Clock::now() - t0).count();
  }
  // The divisor is the CPU time of the whole loop, which includes the two clock readings per query
  // as a small constant cost on every engine.
  qps = static_cast<double>(queries.size()) / (threadCpuSeconds() - cpu_start);
  std::sort(lat.begin(), lat.end());
  p50 = lat[lat.size() / 2];
  // With 1000 queries this is sorted position 990, so ten samples lie at or above it.
  p99 = lat[std::min(lat.size() - 1, lat.size() * 99 / 100)];
}

// One timed pass at one ef for k 10 and 15; keeps the fastest pass seen in
// `p` (the least disturbed by other work) and the recall of the k 10 answers.
void measurePass(Engine& e, int ef, const Vectors& queries,
                 const std::vector<std::vector<uint32_t>>& truth, SearchPoint& p) {
  p.ef = ef;
  e.setEf(ef);
  std::vector<std::vector<uint32_t>> found;
  double qps, p50, p99;
  timeQueries(e, queries, 10, found, qps, p50, p99);
  // The three numbers are replaced together, so p50 and p99 describe the pass whose QPS is shown.
  // qps10 starts at 0, which makes the first pass always count.
  if (qps > p.qps10) std::tie(p.qps10, p.p50_10, p.p99_10) = std::tie(qps, p50, p99);
  // This has to happen before the next call, which overwrites `found` with the answers for k 15.
  p.recall = recallAt10(found, truth);
  timeQueries(e, queries, 15, found, qps, p50, p99);
  if (qps > p.qps15) std::tie(p.qps15, p.p50_15, p.p99_15) = std::tie(qps, p50, p99);
}

// QPS where the recall curve crosses `target`, interpolated between the two
// ef points around it; the first point's QPS if even ef 16 is above it, 0 if
// the curve never reaches it.
double qpsAtRecall(const std::vector<SearchPoint>& curve, double target, std::string& note) {
  if (curve.empty()) return 0;
  if (curve.front().recall >= target) {
    note = ">= at ef " + std::to_string(curve.front().ef);
    return curve.front().qps10;
  }
  // Looks for the first point at or above the target. The point before it must lie below, or the
  // search would have ended earlier, so the divisor in t is positive.
  for (std::size_t j = 1; j < curve.size(); ++j) {
    if (curve[j].recall >= target) {
      const SearchPoint& a = curve[j - 1];
      const SearchPoint& b = curve[j];
      // Straight-line interpolation: from recall 0.94 at 5000 QPS to 0.96 at 4000 QPS, a target of
      // 0.95 gives t = 0.5 and 4500 QPS.
      const double t = (target - a.recall) / (b.recall - a.recall);
      note = "ef " + std::to_string(a.ef) + "-" + std::to_string(b.ef);
      return a.qps10 + t * (b.qps10 - a.qps10);
    }
  }
  note = "not reached";
  return 0;
}

struct EngineReport {
  std::string name;
  double build_s = 0, build_cpu_s = 0;
  Memory mem;
  std::vector<SearchPoint> curve;
  // -1 means the removal case was not run for this engine, and runSize() leaves such rows out of
  // that table.
  double removal_recall = -1, removal_fresh_recall = -1;
};

struct Options {
  // Run in this order; the open-speed comparison is made only for a size equal to the last one.
  std::vector<std::size_t> sizes = {20000, 100000};
  std::size_t queries = 1000;
  int m = 16;
  int efc = 200;
  // Share of the base to remove; 0 switches the removal case and its table off.
  double removal = 0.3;
  uint32_t seed = 42;
  bool peer = true;
  bool micro = false;
  // Has effect only above 1, where the builds from several threads are added to each size.
  int threads = 0;
  bool threads_only = false;
  // A non-empty path makes main() run the text evaluation in place of all the sizes.
  std::string text;
  int builds = 5;
};

std::vector<Engine> engines(const Options& o, const std::string& dir) {
  std::vector<Engine> list;
  // Our engine must stay first in the list: the QPS table in runSize() reads its result before it
  // computes the ratio for each later engine.
  list.push_back(ourEngine(o.m, o.efc, dir + "/hnsw.bin"));
#if defined(TESSARK_HAVE_HNSWLIB)
  if (o.peer) list.push_back(peerEngine(o.m, o.efc, o.seed, dir + "/hnswlib.bin"));
#endif
#if defined(TESSARK_HAVE_HNSWLIB_NATIVE)
  if (o.peer) list.push_back(nativePeerEngine(o.m, o.efc, o.seed, dir + "/hnswlib-native.bin"));
#endif
  list.push_back(bruteEngine());
  return list;
}

EngineReport build(Engine& e, const Vectors& base) {
  EngineReport r;
  r.name = e.name;
  resetPeak();
  // Taken before prepare, so memory that an engine reserves up front counts towards its own
  // figures.
  const long before_kb = statusKb("VmRSS:");
  const auto start = Clock::now();
  const double cpu_start = threadCpuSeconds();
  e.prepare(base.size());
  // The row number is the label. Ground truth, recall and removal all depend on this.
  for (std::size_t i = 0; i < base.size(); ++i) e.add(static_cast<uint32_t>(i), base.row(i));
  r.build_cpu_s = threadCpuSeconds() - cpu_start;
  r.build_s = secondsSince(start);
  r.mem.peak_mb = static_cast<double>(statusKb("VmHWM:") - before_kb) / 1024.0;
  r.mem.resident_mb = static_cast<double>(statusKb("VmRSS:") - before_kb) / 1024.0;
  std::fprintf(stderr, "  %s built in %.1f s (%.1f s CPU)\n", e.name.c_str(), r.build_s,
               r.build_cpu_s);
  return r;
}

// Removes a seeded random share of the built base and measures recall@10 at
// ef 64 over the rest, beside an index of the same engine built from the rest
// only. Destroys the engine's index.
void removalCase(Engine& e, const Vectors& base, const Vectors& queries, double share,
                 uint32_t seed, EngineReport& r) {
  std::vector<uint32_t> order(base.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = static_cast<uint32_t>(i);
  // The seed is fixed, so every engine loses the same rows and the results can be compared; the +
  // 1 keeps the shuffle from replaying the stream that produced the data.
  std::mt19937 rng(seed + 1);
  std::shuffle(order.begin(), order.end(), rng);
  std::vector<bool> alive(base.size(), true);
  // The fraction is cut off: a share of 0.3 of 20,000 rows removes 6,000, the first 6,000 of the
  // shuffled order.
  const std::size_t removed = static_cast<std::size_t>(share * static_cast<double>(base.size()));
  for (std::size_t j = 0; j < removed; ++j) {
    alive[order[j]] = false;
    e.remove(order[j]);
  }
  // Neighbours are recomputed over the survivors only, since the earlier truth may name rows that
  // are now gone.
  const auto truth = groundTruth(base, queries, 10, alive);
  std::vector<std::vector<uint32_t>> found;
  double unused;
  e.setEf(64);
  timeQueries(e, queries, 10, found, unused, unused, unused);
  r.removal_recall = recallAt10(found, truth);
  // The old index is freed before the new one is built, so the two never occupy memory together.
  e.destroy();

  e.prepare(base.size() - removed);
  for (std::size_t i = 0; i < base.size(); ++i) {
    // Survivors keep their original row numbers as labels, which lets the same truth judge both
    // the thinned index and the fresh one.
    if (alive[i]) e.add(static_cast<uint32_t>(i), base.row(i));
  }
  e.setEf(64);
  timeQueries(e, queries, 10, found, unused, unused, unused);
  r.removal_fresh_recall = recallAt10(found, truth);
  e.destroy();
}

// Saves an index of the base, then times HNSWIndex::open of the file against
// two plain sequential reads of it (1 MiB read() calls, warm page cache): into
// one reused 1 MiB buffer, and into a new buffer of the file's size. Any loader
// must land the bytes in fresh memory, so the second is the one that compares
// like with like; the first shows the page-cache copy speed alone. hnswlib's
// own save/load of the same base is timed for reference.
void openSpeed(std::size_t n, const Options& o, const std::string& file,
               const std::string& peer_file) {
  const auto bytes = std::filesystem::file_size(file);
  auto rawRead = [&](bool fresh) {
    std::vector<char> small(fresh ? 0 : 1 << 20);
    // Straight from the kernel, so every page is new, as for a loader's blocks.
    char* big = nullptr;
    if (fresh) {
      big = static_cast<char*>(
          mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    }
    const int fd = ::open(file.c_str(), O_RDONLY);
    std::size_t total = 0;
    // Each call asks for 1 MiB, but read writes no more than the file has left, so the last block
    // stays inside `big` although the request reaches past its end. The loop stops at 0 for end of
    // file or -1 for an error.
    for (ssize_t n; (n = ::read(fd, fresh ? big + total : small.data(), 1 << 20)) > 0;) {
      total += static_cast<std::size_t>(n);
    }
    ::close(fd);
    // Unmapping happens inside the timed call, so the fresh-buffer figure covers mapping, page
    // faults, copying and release.
    if (big != nullptr) munmap(big, bytes);
    benchmark::DoNotOptimize(total);
  };
  // The large starting values lose to any real time. peer_best starts at 0 instead, which means
  // "not measured" and keeps its row out of the table.
  double reused_best = 1e9, fresh_best = 1e9, open_best = 1e9, peer_best = 0;
  for (int round = 0; round < 3; ++round) {
    auto t0 = Clock::now();
    rawRead(false);
    reused_best = std::min(reused_best, secondsSince(t0));
    t0 = Clock::now();
    rawRead(true);
    fresh_best = std::min(fresh_best, secondsSince(t0));
    // A new index each round, constructed before the clock is restarted, so open() starts from an
    // empty object and only open() is timed.
    tessark::HNSWIndex index(file, o.m, o.efc, 64);
    t0 = Clock::now();
    if (!index.open()) std::fprintf(stderr, "open failed\n");
    open_best = std::min(open_best, secondsSince(t0));
  }
  std::uintmax_t peer_bytes = 0;
#if defined(TESSARK_HAVE_HNSWLIB)
  if (!peer_file.empty()) {
    hnswlib::InnerProductSpace space(kDim);
    peer_bytes = std::filesystem::file_size(peer_file);
    peer_best = 1e9;
    for (int round = 0; round < 3; ++round) {
      const auto t0 = Clock::now();
      // This constructor loads the file, so the timing has to surround the declaration itself.
      hnswlib::HierarchicalNSW<float> alg(&space, peer_file);
      peer_best = std::min(peer_best, secondsSince(t0));
    }
  }
#else
  (void)peer_file;
#endif
  auto row = [](const char* what, double seconds, std::uintmax_t size) {
    std::printf("| %s | %.1f | %.0f |\n", what, seconds * 1e3,
                static_cast<double>(size) / 1e6 / seconds);
  };
  std::printf("\n#### Open of \"hnsw.bin\" (%zu vectors, %.1f MB, warm page cache, best of 3)\n\n",
              n, static_cast<double>(bytes) / 1e6);
  std::printf("| read | time (ms) | MB/s |\n|---|---:|---:|\n");
  row("plain read into a reused 1 MiB buffer", reused_best, bytes);
  row("plain read into a new buffer of the file's size", fresh_best, bytes);
  row("HNSWIndex::open", open_best, bytes);
  if (peer_best > 0) row("hnswlib load of its own file", peer_best, peer_bytes);
  // Both sides handle the same number of bytes, so the ratio of speeds is the inverse ratio of
  // times: a 40 ms read against an 80 ms open prints 0.50.
  std::printf(
      "\nopen speed / read speed: %.2f against the new buffer, %.2f against the reused "
      "one (target >= 0.5)\n",
      fresh_best / open_best, reused_best / open_best);
}

void threadScaling(const Vectors& base, const Vectors& queries,
                   const std::vector<std::vector<uint32_t>>& truth, const Options& o);

void runSize(std::size_t n, const Options& o) {
  std::fprintf(stderr, "== %zu base vectors\n", n);
  // One cluster per thousand vectors but at least ten: 20,000 vectors give 20 clusters, 100,000
  // give 100. Cluster population therefore stays about the same as the base grows.
  Mixture mix(o.seed, static_cast<int>(std::max<std::size_t>(10, n / 1000)), 0.7f);
  // Base first, then queries: both draw from one random stream, so swapping these lines would
  // change every vector.
  const Vectors base = mix.draw(n);
  const Vectors queries = mix.draw(o.queries);
  auto t0 = Clock::now();
  const auto truth = groundTruth(base, queries, 10, {});
  std::fprintf(stderr, "  ground truth in %.1f s\n", secondsSince(t0));
  if (o.threads_only) {
    std::printf("\n### %zu base vectors, %zu queries (M %d, ef_construction %d)\n", n, o.queries,
                o.m, o.efc);
    threadScaling(base, queries, truth, o);
    return;
  }

  const std::string dir = "/tmp/tessark_hnsw_bench_" + std::to_string(getpid());
  std::filesystem::create_directories(dir);
  std::string our_file, peer_file;
  std::vector<Engine> list = engines(o, dir);
  std::vector<EngineReport> reports;
  // All engines are built before any is searched, because the passes below alternate between them.
  // Every index is therefore in memory at once.
  for (Engine& e : list) reports.push_back(build(e, base));
  // Engines take turns pass by pass, so that load from other work on the
  // machine falls on all of them alike.
  for (std::size_t j = 0; j < list.size(); ++j) {
    const bool exact = list[j].name == "exact scan";
    reports[j].curve.resize(exact ? 1 : std::size(kEfs));
  }
  for (std::size_t point = 0; point < std::size(kEfs); ++point) {
    for (int pass = 0; pass < 3; ++pass) {
      for (std::size_t j = 0; j < list.size(); ++j) {
        // The exact scan has a single curve point, so it takes part in the first round of passes
        // and is skipped from then on.
        if (point >= reports[j].curve.size()) continue;
        const int ef = reports[j].curve.size() == 1 ? 0 : kEfs[point];
        measurePass(list[j], ef, queries, truth, reports[j].curve[point]);
      }
    }
  }
  for (std::size_t j = 0; j < list.size(); ++j) {
    Engine& e = list[j];
    // Saving comes before removalCase(), which removes rows and destroys the index; openSpeed()
    // needs a file of the whole base.
    if (e.name == "tessark") our_file = e.save();
    if (e.name == "hnswlib") peer_file = e.save();
    if (e.name != "exact scan" && o.removal > 0) {
      removalCase(e, base, queries, o.removal, o.seed, reports[j]);
    } else {
      e.destroy();
    }
  }

  std::printf(
      "\n### %zu base vectors, %zu queries (M %d, ef_construction %d, distance kernel %s)\n", n,
      o.queries, o.m, o.efc, tessark::dotProductKernelName());
  std::printf(
      "\n| engine | build wall (s) | build CPU (s) | inserts/s (CPU) | peak memory (MB) | "
      "resident (MB) |\n");
  std::printf("|---|---:|---:|---:|---:|---:|\n");
  for (const auto& r : reports) {
    std::printf("| %s | %.2f | %.2f | %.0f | %.1f | %.1f |\n", r.name.c_str(), r.build_s,
                r.build_cpu_s, static_cast<double>(n) / r.build_cpu_s, r.mem.peak_mb,
                r.mem.resident_mb);
  }
  std::printf(
      "\n| engine | ef | recall@10 | QPS k10 (CPU) | p50 k10 (us) | p99 k10 (us) | QPS k15 (CPU) | "
      "p50 k15 (us) | p99 k15 (us) |\n");
  std::printf("|---|---:|---:|---:|---:|---:|---:|---:|---:|\n");
  for (const auto& r : reports) {
    for (const auto& p : r.curve) {
      std::printf("| %s | %s | %.4f | %.0f | %.1f | %.1f | %.0f | %.1f | %.1f |\n", r.name.c_str(),
                  p.ef == 0 ? "-" : std::to_string(p.ef).c_str(), p.recall, p.qps10, p.p50_10,
                  p.p99_10, p.qps15, p.p50_15, p.p99_15);
    }
  }
  // QPS read off each engine's recall curve, and ours over each peer's.
  std::printf(
      "\n| engine | QPS at recall@10 0.95 | where | tessark / engine | QPS at recall@10 0.99 "
      "| where | tessark / engine |\n|---|---:|---|---:|---:|---|---:|\n");
  // Our QPS at the two recall targets, filled when the tessark row is handled. That row's own
  // ratio then reads 1.00x, and the later rows divide by their own QPS.
  double ours[2] = {0, 0};
  for (const auto& r : reports) {
    if (r.curve.size() < 2) continue;
    std::printf("| %s", r.name.c_str());
    const double targets[2] = {0.95, 0.99};
    for (int t = 0; t < 2; ++t) {
      std::string note;
      const double qps = qpsAtRecall(r.curve, targets[t], note);
      if (r.name == "tessark") ours[t] = qps;
      char ratio[32] = "-";
      // The dash stays when either engine never reached the target, which also avoids a division
      // by zero.
      if (qps > 0 && ours[t] > 0) std::snprintf(ratio, sizeof ratio, "%.2fx", ours[t] / qps);
      std::printf(" | %.0f | %s | %s", qps, note.c_str(), ratio);
    }
    std::printf(" |\n");
  }
  if (o.removal > 0) {
    std::printf(
        "\n| engine | recall@10 at ef 64 after removing %.0f%% | built fresh from the rest | "
        "difference |\n|---|---:|---:|---:|\n",
        o.removal * 100);
    for (const auto& r : reports) {
      if (r.removal_recall < 0) continue;
      std::printf("| %s | %.4f | %.4f | %+.4f |\n", r.name.c_str(), r.removal_recall,
                  r.removal_fresh_recall, r.removal_recall - r.removal_fresh_recall);
    }
  }
  if (o.threads > 1) threadScaling(base, queries, truth, o);
  // Must run before the directory is deleted, as it reads the files saved above. An empty
  // peer_file makes it skip the hnswlib load.
  if (n == o.sizes.back()) openSpeed(n, o, our_file, peer_file);
  std::filesystem::remove_all(dir);
  std::fflush(stdout);
}

// --- builds from several threads ------------------------------------------------

struct ThreadedBuild {
  double wall = 0, busy = 0, recall = 0;
};

// Our index built from `threads` threads, each inserting every threads-th
// row: wall seconds, cores busy on average (process CPU / wall: other work on
// a shared machine takes some), and recall@10 at ef 64 of the result.
ThreadedBuild threadedBuild(const Vectors& base, const Vectors& queries,
                            const std::vector<std::vector<uint32_t>>& truth, const Options& o,
                            int threads) {
  tessark::HNSWIndex index(o.m, o.efc, 64);
  // Done before the clock starts, so these times cover thread start, inserts and joins, but not
  // the reservation that build() includes.
  index.reserve(base.size());
  const auto start = Clock::now();
  // The inserting is done by other threads, so CPU time has to be taken for the whole process.
  const double cpu_start = processCpuSeconds();
  std::vector<std::thread> pool;
  for (int t = 0; t < threads; ++t) {
    // t is captured by value because the loop changes it while threads may still be starting. The
    // rest is captured by reference, which holds because the threads are joined before this
    // function returns.
    pool.emplace_back([&, t] {
      // Strides share the rows without a common counter: with 3 threads, thread 1 inserts rows 1,
      // 4, 7 and so on, and each row is inserted exactly once.
      for (std::size_t i = static_cast<std::size_t>(t); i < base.size();
           i += static_cast<std::size_t>(threads)) {
        index.insert(i, base.row(i));
      }
    });
  }
  // The join has to come before both the clock reading and the searches: only then is every row in
  // the index.
  for (auto& th : pool) th.join();
  ThreadedBuild r;
  r.wall = secondsSince(start);
  // 19 CPU seconds in 10 seconds of wall time means 1.9 cores busy. A value well below the thread
  // count shows that threads were waiting or that other work took the cores.
  r.busy = (processCpuSeconds() - cpu_start) / r.wall;
  std::vector<std::vector<uint32_t>> found(queries.size());
  for (std::size_t q = 0; q < queries.size(); ++q) {
    for (const auto& hit : index.knnSearch(queries.row(q), 10, 64)) {
      found[q].push_back(static_cast<uint32_t>(hit.first));
    }
  }
  r.recall = recallAt10(found, truth);
  return r;
}

void threadScaling(const Vectors& base, const Vectors& queries,
                   const std::vector<std::vector<uint32_t>>& truth, const Options& o) {
  // Entry r of each vector comes from round r, with one_ for the single thread and many_ for
  // o.threads. o.threads must be above 1, since the thread count alone decides which group a
  // result joins.
  std::vector<double> one_s, many_s, one_r, many_r, one_b, many_b;
  for (int round = 0; round < 3; ++round) {
    for (int threads : {1, o.threads}) {
      const ThreadedBuild b = threadedBuild(base, queries, truth, o, threads);
      std::fprintf(stderr, "  %d thread(s): %.1f s, %.2f cores busy, recall@10 %.4f\n", threads,
                   b.wall, b.busy, b.recall);
      (threads == 1 ? one_s : many_s).push_back(b.wall);
      (threads == 1 ? one_r : many_r).push_back(b.recall);
      (threads == 1 ? one_b : many_b).push_back(b.busy);
    }
  }
  const double n = static_cast<double>(base.size());
  std::printf(
      "\n#### Build from %d threads (wall time, 1 and %d threads taking turns; %u cores "
      "online)\n\n",
      o.threads, o.threads, std::thread::hardware_concurrency());
  std::printf(
      "| round | 1 thread (s) | cores busy | %d threads (s) | cores busy | speed-up | recall@10 "
      "ef 64, 1 / %d threads |\n|---:|---:|---:|---:|---:|---:|---|\n",
      o.threads, o.threads);
  std::vector<double> ratios;
  for (std::size_t r = 0; r < one_s.size(); ++r) {
    // Each ratio pairs two builds of the same round, so slow drift in the machine's load largely
    // cancels. The summary shows the median of these ratios, which can differ from the ratio of
    // the two medians.
    ratios.push_back(one_s[r] / many_s[r]);
    std::printf("| %zu | %.2f | %.2f | %.2f | %.2f | %.2f | %.4f / %.4f |\n", r + 1, one_s[r],
                one_b[r], many_s[r], many_b[r], ratios.back(), one_r[r], many_r[r]);
  }
  std::printf("| median | %.2f (%.0f/s) | %.2f | %.2f (%.0f/s) | %.2f | %.2f | %.4f / %.4f |\n",
              median(one_s), n / median(one_s), median(one_b), median(many_s), n / median(many_s),
              median(many_b), median(ratios), median(one_r), median(many_r));
}

// --- real text ------------------------------------------------------------------

struct TextSet {
  Vectors base, queries;
  // Number of different texts among the base passages, counted whether or not copies were kept.
  std::size_t distinct = 0;
};

// Every 25th passage is a query, the rest the base; `dedupe` keeps only the
// first of passages with equal text in the base.
TextSet loadText(const std::vector<std::string>& lines, const tessark::HashedEmbedder& embedder,
                 bool dedupe) {
  TextSet set;
  std::unordered_set<std::string> seen;
  std::vector<float> v(kDim);
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const bool query = i % 25 == 12;
    // The order of the tests matters. Queries never enter `seen`, so a base passage equal to a
    // query is kept; and the insert comes before `dedupe`, so distinct texts are counted even when
    // copies stay in.
    if (!query && !seen.insert(lines[i]).second && dedupe) continue;
    if (!embedder.embed(lines[i], v.data())) std::abort();
    Vectors& to = query ? set.queries : set.base;
    to.data.insert(to.data.end(), v.begin(), v.end());
  }
  set.distinct = seen.size();
  return set;
}

// Share of the k answers at or within the exact k-th distance: copies tie, so
// which of several equal vectors an engine returns does not matter.
double recallByDistance(const Vectors& base, const Vectors& queries,
                        const std::vector<std::vector<uint32_t>>& found,
                        const std::vector<float>& kth, std::size_t k) {
  const auto dot = tessark::dotProductKernel();
  double sum = 0;
  for (std::size_t q = 0; q < queries.size(); ++q) {
    std::size_t hits = 0;
    for (uint32_t label : found[q]) {
      // The comparison adds 0 or 1. The small margin accepts a tie whose distance differs only by
      // float rounding. If 27 of 30 answers lie within the exact 30th distance, the query scores
      // 0.9.
      hits += 1.0f - dot(base.row(label), queries.row(q)) <= kth[q] + 1e-6f;
    }
    sum += static_cast<double>(std::min(hits, k)) / static_cast<double>(k);
  }
  return sum / static_cast<double>(queries.size());
}

struct TextRun {
  double build_s = 0;
  // Position 0 is ef 64, and runText() prints recall[0] under that heading.
  std::vector<double> recall;  // per ef of kTextEfs
  double qps64 = 0;
};

// 64 must stay in the list and stay first: qps64 is set only for that value, and the tables by
// seed read the first entry.
const int kTextEfs[] = {64, 128, 256};

TextRun textRun(Engine e, const TextSet& set, const std::vector<float>& kth) {
  TextRun r;
  // CPU time of the build, not wall time, is what ends up in build_s. `kth` must have been
  // computed from this same set, or the recall below means nothing.
  r.build_s = build(e, set.base).build_cpu_s;
  for (int ef : kTextEfs) {
    e.setEf(ef);
    std::vector<std::vector<uint32_t>> found;
    double qps, p50, p99;
    timeQueries(e, set.queries, 30, found, qps, p50, p99);
    if (ef == 64) r.qps64 = qps;
    r.recall.push_back(recallByDistance(set.base, set.queries, found, kth, 30));
  }
  e.destroy();
  return r;
}

std::vector<float> kthDistances(const TextSet& set, std::size_t k) {
  const auto truth = groundTruth(set.base, set.queries, k, {});
  const auto dot = tessark::dotProductKernel();
  std::vector<float> kth(truth.size());
  for (std::size_t q = 0; q < truth.size(); ++q) {
    // The last entry of each list is the k-th neighbour, or the farthest one if the base has fewer
    // than k rows. The base must not be empty.
    kth[q] = 1.0f - dot(set.base.row(truth[q].back()), set.queries.row(q));
  }
  return kth;
}

void runText(const Options& o) {
  std::ifstream in(o.text);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) {
    if (!line.empty()) lines.push_back(line);
  }
  // 100 lines give 4 queries and 96 base passages, so before copies are dropped there are more
  // than the 30 neighbours asked for.
  if (lines.size() < 100) {
    std::fprintf(stderr, "too few passages in %s\n", o.text.c_str());
    std::exit(2);
  }
  tessark::HashedEmbedder embedder;
  if (!embedder.initialize("none", std::string(TESSARK_SOURCE_DIR) + "/data/vocab.txt")) {
    std::exit(2);
  }
  // The two sets need separate exact distances: copies fill up places among the nearest 30, so the
  // 30th distance is usually smaller when they are kept.
  const TextSet with = loadText(lines, embedder, false);
  const TextSet without = loadText(lines, embedder, true);
  const auto kth_with = kthDistances(with, 30);
  const auto kth_without = kthDistances(without, 30);
  std::fprintf(stderr, "== text: %zu base passages (%zu distinct), %zu queries\n", with.base.size(),
               without.base.size(), with.queries.size());

  const std::string dir = "/tmp/tessark_hnsw_bench_" + std::to_string(getpid());
  std::filesystem::create_directories(dir);
  struct Row {
    uint32_t seed;
    TextRun ours_with, ours_without, peer_with, peer_without;
  };
  std::vector<Row> rows;
  // Set once peer runs have been stored. Until then the peer results in each Row are empty, and
  // recall[0] must not be read from them.
  bool peer = false;
  for (int b = 0; b < o.builds; ++b) {
    Row row;
    // With the default seed 42 and 5 builds, the level seeds are 42 to 46. Both engines use the
    // same one within a row.
    row.seed = o.seed + static_cast<uint32_t>(b);
    std::fprintf(stderr, "  build seed %u\n", row.seed);
    row.ours_with = textRun(ourEngine(o.m, o.efc, dir + "/hnsw.bin", row.seed), with, kth_with);
    row.ours_without =
        textRun(ourEngine(o.m, o.efc, dir + "/hnsw.bin", row.seed), without, kth_without);
#if defined(TESSARK_HAVE_HNSWLIB)
    if (o.peer) {
      peer = true;
      row.peer_with = textRun(peerEngine(o.m, o.efc, row.seed, dir + "/p.bin"), with, kth_with);
      row.peer_without =
          textRun(peerEngine(o.m, o.efc, row.seed, dir + "/p.bin"), without, kth_without);
    }
#endif
    rows.push_back(row);
  }
  std::filesystem::remove_all(dir);

  std::printf(
      "\n### Real text: %zu passages (%zu base, %zu distinct in the base, %.1f%% copies), "
      "%zu queries, k 30, M %d, ef_construction %d\n",
      lines.size(), with.base.size(), without.base.size(),
      100.0 *
          (1.0 - static_cast<double>(without.base.size()) / static_cast<double>(with.base.size())),
      with.queries.size(), o.m, o.efc);
  std::printf(
      "\nrecall@30 at ef 64 (width max(30, 64) = 64, as the query engine searches for top_k "
      "10)\n\n");
  std::printf(
      "| level seed | tessark with copies | tessark without | difference | hnswlib with copies | "
      "hnswlib without |\n|---:|---:|---:|---:|---:|---:|\n");
  for (const Row& r : rows) {
    // to_string writes six decimals, and keeping six characters turns "0.987654" into "0.9876".
    // The temporaries live until the printf call ends, so their c_str() pointers are valid for as
    // long as they are needed.
    std::printf("| %u | %.4f | %.4f | %+.4f | %s | %s |\n", r.seed, r.ours_with.recall[0],
                r.ours_without.recall[0], r.ours_with.recall[0] - r.ours_without.recall[0],
                peer ? std::to_string(r.peer_with.recall[0]).substr(0, 6).c_str() : "-",
                peer ? std::to_string(r.peer_without.recall[0]).substr(0, 6).c_str() : "-");
  }
  std::printf("\nrecall@30 by ef (min / median / max over the %d builds)\n\n", o.builds);
  std::printf(
      "| ef | tessark with copies | tessark without | hnswlib with copies | hnswlib without |\n"
      "|---:|---|---|---|---|\n");
  // `pick` selects which of a row's four runs to read and `e` is a position in kTextEfs. At least
  // one build is needed; with five, the middle value is the third smallest.
  auto spread = [&](auto pick, std::size_t e) {
    std::vector<double> v;
    for (const Row& r : rows) v.push_back(pick(r).recall[e]);
    std::sort(v.begin(), v.end());
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.4f / %.4f / %.4f", v.front(), v[v.size() / 2], v.back());
    return std::string(buf);
  };
  for (std::size_t e = 0; e < std::size(kTextEfs); ++e) {
    std::printf(
        "| %d | %s | %s | %s | %s |\n", kTextEfs[e],
        spread([](const Row& r) -> const TextRun& { return r.ours_with; }, e).c_str(),
        spread([](const Row& r) -> const TextRun& { return r.ours_without; }, e).c_str(),
        peer ? spread([](const Row& r) -> const TextRun& { return r.peer_with; }, e).c_str() : "-",
        peer ? spread([](const Row& r) -> const TextRun& { return r.peer_without; }, e).c_str()
             : "-");
  }
  // Without the peer, pw, pwo and qp collect the zero defaults, so the hnswlib figures in this
  // line print as 0.
  std::vector<double> bw, bwo, pw, pwo, qw, qp;
  for (const Row& r : rows) {
    bw.push_back(r.ours_with.build_s);
    bwo.push_back(r.ours_without.build_s);
    pw.push_back(r.peer_with.build_s);
    pwo.push_back(r.peer_without.build_s);
    qw.push_back(r.ours_with.qps64);
    qp.push_back(r.peer_with.qps64);
  }
  std::printf(
      "\nmedian build CPU (s), with / without copies: tessark %.2f / %.2f, hnswlib %.2f / %.2f; "
      "QPS k 30 ef 64 with copies: tessark %.0f, hnswlib %.0f\n",
      median(bw), median(bwo), median(pw), median(pwo), median(qw), median(qp));
  std::fflush(stdout);
}

// --- Google Benchmark kernels ----------------------------------------------------

void dotBench(benchmark::State& state, tessark::DotProductFn fn) {
  // A fixed seed gives every kernel the same two vectors, so the timings differ by the kernel
  // alone.
  std::mt19937 rng(1);
  std::normal_distribution<float> normal;
  std::vector<float> a(kDim), b(kDim);
  for (int d = 0; d < kDim; ++d) {
    a[d] = normal(rng);
    b[d] = normal(rng);
  }
  for (auto _ : state) {
    // Keeping the result stops the compiler from dropping the call, and the memory clobber after
    // it makes the compiler assume that a and b may have changed, so it cannot reuse an earlier
    // result.
    benchmark::DoNotOptimize(fn(a.data(), b.data()));
    benchmark::ClobberMemory();
  }
}
BENCHMARK_CAPTURE(dotBench, scalar, &tessark::dotProductScalar);
BENCHMARK_CAPTURE(dotBench, sse, &tessark::dotProductSse);
BENCHMARK_CAPTURE(dotBench, avx2, &tessark::dotProductAvx2);
// The kernel that ground truth and the exact scan use on this machine; its time should match one
// of the three above if it is one of them.
BENCHMARK_CAPTURE(dotBench, dispatched, tessark::dotProductKernel());

}  // namespace

int main(int argc, char** argv) {
  // Must come before the loop: it takes the --benchmark_ flags it knows out of argv, which would
  // otherwise be rejected as unknown.
  benchmark::Initialize(&argc, argv);
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    std::string v;
    // flag() includes the "=" in what it compares, so "m" matches "--m=16" but not "--micro".
    if (flag(arg, "sizes", v)) {
      o.sizes.clear();
      for (std::size_t pos = 0; pos < v.size();) {
        const std::size_t comma = v.find(',', pos);
        // For "20000,100000" the first comma is at 5, so pos moves to 6. The next search finds
        // none; the huge length then makes substr run to the end, and pos is set to the size,
        // which ends the loop.
        o.sizes.push_back(std::stoul(v.substr(pos, comma - pos)));
        pos = comma == std::string::npos ? v.size() : comma + 1;
      }
    } else if (flag(arg, "queries", v)) {
      o.queries = std::stoul(v);
    } else if (flag(arg, "m", v)) {
      o.m = std::stoi(v);
    } else if (flag(arg, "efc", v)) {
      o.efc = std::stoi(v);
    } else if (flag(arg, "removal", v)) {
      o.removal = std::stod(v);
    } else if (flag(arg, "seed", v)) {
      o.seed = static_cast<uint32_t>(std::stoul(v));
    } else if (flag(arg, "threads", v)) {
      o.threads = std::stoi(v);
    } else if (arg == "--threads-only") {
      o.threads_only = true;
      // Flags are handled from left to right: a --threads value of 2 or more given earlier is
      // kept, and otherwise 2 is used.
      if (o.threads < 2) o.threads = 2;
    } else if (flag(arg, "text", v)) {
      o.text = v;
    } else if (flag(arg, "builds", v)) {
      o.builds = std::stoi(v);
    } else if (arg == "--no-peer") {
      o.peer = false;
    } else if (arg == "--micro") {
      o.micro = true;
    } else {
      std::fprintf(stderr, "unknown flag %s\n", arg.c_str());
      return 2;
    }
  }
#if !defined(TESSARK_HAVE_HNSWLIB)
  std::fprintf(stderr, "hnswlib not found at build time: peer column skipped\n");
#endif
  // Runs in addition to the evaluation below, not in place of it.
  if (o.micro) benchmark::RunSpecifiedBenchmarks();
  if (!o.text.empty()) {
    runText(o);
  } else {
    for (std::size_t n : o.sizes) runSize(n, o);
  }
  benchmark::Shutdown();
  return 0;
}
