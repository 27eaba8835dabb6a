// Vector index against its peer (hnswlib, when installed) and an exact scan,
// on seeded clustered 384-d unit vectors with brute-force ground truth.
//
//   hnsw_bench [--sizes=20000,100000] [--queries=1000] [--m=16] [--efc=200]
//              [--removal=0.3] [--seed=42] [--no-peer] [--micro]
//
// Prints markdown tables: build (wall and CPU time, inserts/s, peak and
// resident memory), per ef single-thread QPS (from CPU time), p50/p99 wall
// latency for k 10 and 15 and recall@10,
// the QPS each engine reaches at recall@10 0.95, the removal case, and
// "hnsw.bin" open speed against a plain sequential read of the same file.
// --micro also runs the Google Benchmark kernels (dot products).

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <malloc.h>
#include <sys/mman.h>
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
#include <tuple>
#include <unordered_set>
#include <vector>

#include "index/distance.h"
#include "tessark/common.h"
#include "tessark/hnsw_index.h"

#if defined(TESSARK_HAVE_HNSWLIB)
#include <hnswlib/hnswlib.h>
#endif

namespace {

using tessark::EMBEDDING_DIM;
using Clock = std::chrono::steady_clock;

constexpr int kDim = EMBEDDING_DIM;
const int kEfs[] = {16, 32, 64, 128, 256};

double secondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// CPU time of this thread: on a machine shared with other work, wall time
// mostly measures the neighbours, CPU time the engine.
double threadCpuSeconds() {
  timespec ts;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// --- data -----------------------------------------------------------------------

struct Vectors {
  std::vector<float> data;
  std::size_t size() const { return data.size() / kDim; }
  const float* row(std::size_t i) const { return data.data() + i * kDim; }
};

void normalize(float* v) {
  double norm = 0;
  for (int d = 0; d < kDim; ++d) norm += double{v[d]} * v[d];
  const float inv = static_cast<float>(1.0 / std::sqrt(norm));
  for (int d = 0; d < kDim; ++d) v[d] *= inv;
}

// A mixture of anisotropic Gaussian clusters on the unit sphere: random
// centres, per-cluster per-axis spreads with a heavy tail, unequal weights.
class Mixture {
 public:
  Mixture(uint32_t seed, int clusters, float spread) : rng_(seed) {
    std::normal_distribution<float> normal(0.0f, 1.0f);
    std::uniform_real_distribution<float> uniform(0.0f, 1.0f);
    for (int c = 0; c < clusters; ++c) {
      std::vector<float> center(kDim), scale(kDim);
      for (int d = 0; d < kDim; ++d) {
        center[d] = normal(rng_);
        const float u = uniform(rng_);
        scale[d] = spread * (0.1f + 1.9f * u * u * u) / std::sqrt(float{kDim});
      }
      normalize(center.data());
      centers_.push_back(std::move(center));
      scales_.push_back(std::move(scale));
      weights_.push_back(0.5 + uniform(rng_));
    }
  }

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
  const auto dot = tessark::dotProductKernel();
  std::vector<std::vector<uint32_t>> truth(queries.size());
  constexpr std::size_t kBlock = 16;
  std::vector<std::vector<std::pair<float, uint32_t>>> dists(kBlock);
  for (std::size_t q0 = 0; q0 < queries.size(); q0 += kBlock) {
    const std::size_t q1 = std::min(queries.size(), q0 + kBlock);
    for (std::size_t q = q0; q < q1; ++q) dists[q - q0].clear();
    for (std::size_t i = 0; i < base.size(); ++i) {
      if (!alive.empty() && !alive[i]) continue;
      for (std::size_t q = q0; q < q1; ++q) {
        dists[q - q0].emplace_back(1.0f - dot(base.row(i), queries.row(q)),
                                   static_cast<uint32_t>(i));
      }
    }
    for (std::size_t q = q0; q < q1; ++q) {
      auto& d = dists[q - q0];
      const std::size_t kk = std::min(k, d.size());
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
    if (line.compare(0, n, key) == 0) return std::atol(line.c_str() + n + 1);
  }
  return -1;
}

// Resets the kernel's peak-RSS mark so each engine's peak is its own.
void resetPeak() {
  malloc_trim(0);
  std::ofstream("/proc/self/clear_refs") << "5";
}

struct Memory {
  double peak_mb = 0, resident_mb = 0;
};

// --- engines --------------------------------------------------------------------

struct Engine {
  std::string name;
  std::function<void(std::size_t n)> prepare;
  std::function<void(uint32_t label, const float* v)> add;
  std::function<void(int ef)> setEf;
  // Fills `out` with up to k labels, nearest first.
  std::function<void(const float* q, int k, std::vector<uint32_t>& out)> search;
  std::function<void(uint32_t label)> remove;
  // Writes the built index to a file and returns its path.
  std::function<std::string()> save;
  std::function<void()> destroy;
};

Engine ourEngine(int m, int efc, const std::string& file) {
  auto index = std::make_shared<std::unique_ptr<tessark::HNSWIndex>>();
  auto ef = std::make_shared<int>(64);
  Engine e;
  e.name = "tessark";
  e.prepare = [=](std::size_t n) {
    *index = std::make_unique<tessark::HNSWIndex>(file, m, efc, 64);
    (*index)->reserve(n);
  };
  e.add = [=](uint32_t label, const float* v) { (*index)->insert(label, v); };
  e.setEf = [=](int value) { *ef = value; };
  e.search = [=](const float* q, int k, std::vector<uint32_t>& out) {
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
    std::unique_ptr<hnswlib::InnerProductSpace> space;
    std::unique_ptr<hnswlib::HierarchicalNSW<float>> alg;
  };
  auto st = std::make_shared<State>();
  Engine e;
  e.name = "hnswlib";
  e.prepare = [=](std::size_t n) {
    st->space = std::make_unique<hnswlib::InnerProductSpace>(kDim);
    st->alg = std::make_unique<hnswlib::HierarchicalNSW<float>>(st->space.get(), n, m, efc, seed);
  };
  e.add = [=](uint32_t label, const float* v) { st->alg->addPoint(v, label); };
  e.setEf = [=](int ef) { st->alg->setEf(static_cast<std::size_t>(ef)); };
  e.search = [=](const float* q, int k, std::vector<uint32_t>& out) {
    auto pq = st->alg->searchKnn(q, static_cast<std::size_t>(k));
    out.resize(pq.size());
    for (std::size_t j = out.size(); j-- > 0;) {
      out[j] = static_cast<uint32_t>(pq.top().second);
      pq.pop();
    }
  };
  e.remove = [=](uint32_t label) { st->alg->markDelete(label); };
  e.save = [=]() {
    st->alg->saveIndex(file);
    return file;
  };
  e.destroy = [=] {
    st->alg.reset();
    st->space.reset();
  };
  return e;
}
#endif

Engine bruteEngine() {
  struct State {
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
      if (heap.size() < static_cast<std::size_t>(k)) {
        heap.push_back(p);
        std::push_heap(heap.begin(), heap.end());
      } else if (p < heap.front()) {
        std::pop_heap(heap.begin(), heap.end());
        heap.back() = p;
        std::push_heap(heap.begin(), heap.end());
      }
    }
    std::sort_heap(heap.begin(), heap.end());
    out.clear();
    for (const auto& p : heap) out.push_back(st->labels[p.second]);
  };
  e.remove = [=](uint32_t label) { st->deleted[label] = true; };
  e.save = [] { return std::string(); };
  e.destroy = [=] {
    std::vector<float>().swap(st->data);
    std::vector<uint32_t>().swap(st->labels);
    std::vector<bool>().swap(st->deleted);
  };
  return e;
}

// --- measurements ---------------------------------------------------------------

struct SearchPoint {
  int ef = 0;
  double recall = 0, qps10 = 0, p50_10 = 0, p99_10 = 0, qps15 = 0, p50_15 = 0, p99_15 = 0;
};

double recallAt10(const std::vector<std::vector<uint32_t>>& found,
                  const std::vector<std::vector<uint32_t>>& truth) {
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
  found.assign(queries.size(), {});
  const double cpu_start = threadCpuSeconds();
  for (std::size_t q = 0; q < queries.size(); ++q) {
    const auto t0 = Clock::now();
    e.search(queries.row(q), k, found[q]);
    lat[q] = std::chrono::duration<double, std::micro>(Clock::now() - t0).count();
  }
  qps = static_cast<double>(queries.size()) / (threadCpuSeconds() - cpu_start);
  std::sort(lat.begin(), lat.end());
  p50 = lat[lat.size() / 2];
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
  if (qps > p.qps10) std::tie(p.qps10, p.p50_10, p.p99_10) = std::tie(qps, p50, p99);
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
  for (std::size_t j = 1; j < curve.size(); ++j) {
    if (curve[j].recall >= target) {
      const SearchPoint& a = curve[j - 1];
      const SearchPoint& b = curve[j];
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
  double removal_recall = -1, removal_fresh_recall = -1;
};

struct Options {
  std::vector<std::size_t> sizes = {20000, 100000};
  std::size_t queries = 1000;
  int m = 16;
  int efc = 200;
  double removal = 0.3;
  uint32_t seed = 42;
  bool peer = true;
  bool micro = false;
};

std::vector<Engine> engines(const Options& o, const std::string& dir) {
  std::vector<Engine> list;
  list.push_back(ourEngine(o.m, o.efc, dir + "/hnsw.bin"));
#if defined(TESSARK_HAVE_HNSWLIB)
  if (o.peer) list.push_back(peerEngine(o.m, o.efc, o.seed, dir + "/hnswlib.bin"));
#endif
  list.push_back(bruteEngine());
  return list;
}

EngineReport build(Engine& e, const Vectors& base) {
  EngineReport r;
  r.name = e.name;
  resetPeak();
  const long before_kb = statusKb("VmRSS:");
  const auto start = Clock::now();
  const double cpu_start = threadCpuSeconds();
  e.prepare(base.size());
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
  std::mt19937 rng(seed + 1);
  std::shuffle(order.begin(), order.end(), rng);
  std::vector<bool> alive(base.size(), true);
  const std::size_t removed = static_cast<std::size_t>(share * static_cast<double>(base.size()));
  for (std::size_t j = 0; j < removed; ++j) {
    alive[order[j]] = false;
    e.remove(order[j]);
  }
  const auto truth = groundTruth(base, queries, 10, alive);
  std::vector<std::vector<uint32_t>> found;
  double unused;
  e.setEf(64);
  timeQueries(e, queries, 10, found, unused, unused, unused);
  r.removal_recall = recallAt10(found, truth);
  e.destroy();

  e.prepare(base.size() - removed);
  for (std::size_t i = 0; i < base.size(); ++i) {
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
    for (ssize_t n; (n = ::read(fd, fresh ? big + total : small.data(), 1 << 20)) > 0;) {
      total += static_cast<std::size_t>(n);
    }
    ::close(fd);
    if (big != nullptr) munmap(big, bytes);
    benchmark::DoNotOptimize(total);
  };
  double reused_best = 1e9, fresh_best = 1e9, open_best = 1e9, peer_best = 0;
  for (int round = 0; round < 3; ++round) {
    auto t0 = Clock::now();
    rawRead(false);
    reused_best = std::min(reused_best, secondsSince(t0));
    t0 = Clock::now();
    rawRead(true);
    fresh_best = std::min(fresh_best, secondsSince(t0));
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
  std::printf(
      "\nopen speed / read speed: %.2f against the new buffer, %.2f against the reused "
      "one (target >= 0.5)\n",
      fresh_best / open_best, reused_best / open_best);
}

void runSize(std::size_t n, const Options& o) {
  std::fprintf(stderr, "== %zu base vectors\n", n);
  Mixture mix(o.seed, static_cast<int>(std::max<std::size_t>(10, n / 1000)), 0.7f);
  const Vectors base = mix.draw(n);
  const Vectors queries = mix.draw(o.queries);
  auto t0 = Clock::now();
  const auto truth = groundTruth(base, queries, 10, {});
  std::fprintf(stderr, "  ground truth in %.1f s\n", secondsSince(t0));

  const std::string dir = "/tmp/tessark_hnsw_bench_" + std::to_string(getpid());
  std::filesystem::create_directories(dir);
  std::string our_file, peer_file;
  std::vector<Engine> list = engines(o, dir);
  std::vector<EngineReport> reports;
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
        if (point >= reports[j].curve.size()) continue;
        const int ef = reports[j].curve.size() == 1 ? 0 : kEfs[point];
        measurePass(list[j], ef, queries, truth, reports[j].curve[point]);
      }
    }
  }
  for (std::size_t j = 0; j < list.size(); ++j) {
    Engine& e = list[j];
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
  std::printf("\n| engine | QPS at recall@10 0.95 | where |\n|---|---:|---|\n");
  for (const auto& r : reports) {
    if (r.curve.size() < 2) continue;
    std::string note;
    const double qps = qpsAtRecall(r.curve, 0.95, note);
    std::printf("| %s | %.0f | %s |\n", r.name.c_str(), qps, note.c_str());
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
  if (n == o.sizes.back()) openSpeed(n, o, our_file, peer_file);
  std::filesystem::remove_all(dir);
  std::fflush(stdout);
}

// --- Google Benchmark kernels ----------------------------------------------------

void dotBench(benchmark::State& state, tessark::DotProductFn fn) {
  std::mt19937 rng(1);
  std::normal_distribution<float> normal;
  std::vector<float> a(kDim), b(kDim);
  for (int d = 0; d < kDim; ++d) {
    a[d] = normal(rng);
    b[d] = normal(rng);
  }
  for (auto _ : state) {
    benchmark::DoNotOptimize(fn(a.data(), b.data()));
    benchmark::ClobberMemory();
  }
}
BENCHMARK_CAPTURE(dotBench, scalar, &tessark::dotProductScalar);
BENCHMARK_CAPTURE(dotBench, sse, &tessark::dotProductSse);
BENCHMARK_CAPTURE(dotBench, avx2, &tessark::dotProductAvx2);
BENCHMARK_CAPTURE(dotBench, dispatched, tessark::dotProductKernel());

bool flag(const std::string& arg, const char* name, std::string& value) {
  const std::string prefix = std::string("--") + name + "=";
  if (arg.compare(0, prefix.size(), prefix) != 0) return false;
  value = arg.substr(prefix.size());
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    std::string v;
    if (flag(arg, "sizes", v)) {
      o.sizes.clear();
      for (std::size_t pos = 0; pos < v.size();) {
        const std::size_t comma = v.find(',', pos);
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
  if (o.micro) benchmark::RunSpecifiedBenchmarks();
  for (std::size_t n : o.sizes) runSize(n, o);
  benchmark::Shutdown();
  return 0;
}
