// Chunk store throughput: put/get rates, and save/open of 100,000 chunks next
// to a plain sequential write (with fsync, as a save does) and read of the
// same number of bytes, measured in the same run.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "bench_util.h"
#include "storage/chunk_store.h"
#include "storage/page_index.h"

namespace {

using tessark::ChunkNode;
using tessark::ChunkStore;

// Sets the fill loops, the range of ids that BM_Get cycles through and the byte counts of the raw
// transfers, so these stay in step when it changes.
constexpr int kChunks = 100000;

std::string benchDir() { return tessark::bench::scratchDir("storage_bench"); }

// Builds the same node for the same i, since i also seeds the generator. The memset leaves no
// indeterminate bytes in fields not set below. Dividing by 2^32 scales the embedding values to 0
// through 1. Node 250 gets doc_id 2 and page_number 50.
ChunkNode sampleNode(uint32_t i) {
  ChunkNode n;
  std::memset(&n, 0, sizeof n);
  std::snprintf(n.text, sizeof n.text, "chunk %u of the storage benchmark with a little text", i);
  std::mt19937 rng(i);
  for (float& f : n.embedding) f = static_cast<float>(rng()) / 4294967296.0f;
  n.doc_id = i / 100;
  n.page_number = i % 100;
  return n;
}

// Filled on first use and then shared, so a filtered run pays for it only when needed. Callers
// fetch it before their timed loop starts.
ChunkStore& filledStore() {
  static ChunkStore store(benchDir() + "/chunks.bin");
  static bool filled = false;
  if (!filled) {
    for (uint32_t i = 0; i < kChunks; ++i) store.put(sampleNode(i));
    filled = true;
  }
  return store;
}

// Stores one prepared node repeatedly, so building it is not timed; the store grows with the
// iteration count.
void BM_Put(benchmark::State& state) {
  ChunkStore store;
  const ChunkNode node = sampleNode(1);
  for (auto _ : state) benchmark::DoNotOptimize(store.put(node));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Put);

void BM_Get(benchmark::State& state) {
  ChunkStore& store = filledStore();
  ChunkNode out;
  uint64_t id = 1;
  for (auto _ : state) {
    benchmark::DoNotOptimize(store.get(id, out));
    // Cycles through ids 1 to kChunks: 99999 leads to 100000, and 100000 wraps to 1, never to 0.
    id = id % kChunks + 1;
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Get);

void BM_Save100k(benchmark::State& state) {
  tessark::bench::saveRepeatedly(state, filledStore(),
                                 int64_t{kChunks} * int64_t{sizeof(ChunkNode)});
}
// Real time is used because waiting for the disk barely shows in CPU time.
BENCHMARK(BM_Save100k)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

void BM_Open100k(benchmark::State& state) {
  // Makes sure the file exists and is complete even when a filter selects this benchmark alone.
  filledStore().save();
  tessark::bench::openRepeatedly<ChunkStore>(state, benchDir() + "/chunks.bin",
                                             int64_t{kChunks} * int64_t{sizeof(ChunkNode)});
}
BENCHMARK(BM_Open100k)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

// The raw read benchmarks below use the same path, and benchmarks run in registration order, so
// this one must stay registered ahead of them.
void BM_RawWriteSameBytes(benchmark::State& state) {
  tessark::bench::rawWrite(state, benchDir() + "/raw.bin",
                           std::size_t{kChunks} * sizeof(ChunkNode));
}
BENCHMARK(BM_RawWriteSameBytes)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

void BM_RawReadSameBytes(benchmark::State& state) {
  const std::string path = benchDir() + "/raw.bin";
  // One 1 MiB block is reused for all reads, so unlike BM_RawReadIntoFreshMemory this leaves out
  // the cost of touching new memory for the whole file.
  std::vector<char> block(1 << 20);
  int64_t total = 0;
  for (auto _ : state) {
    const int fd = ::open(path.c_str(), O_RDONLY);
    ssize_t n;
    while ((n = ::read(fd, block.data(), block.size())) > 0) total += n;
    ::close(fd);
  }
  state.SetBytesProcessed(total);
}
BENCHMARK(BM_RawReadSameBytes)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

void BM_RawReadIntoFreshMemory(benchmark::State& state) {
  tessark::bench::rawReadIntoFreshMemory(state, benchDir() + "/raw.bin",
                                         std::size_t{kChunks} * sizeof(ChunkNode));
}
BENCHMARK(BM_RawReadIntoFreshMemory)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

// Times a save and an open together as one round trip; filling the index happens before the loop.
void BM_PageIndexSaveOpen100k(benchmark::State& state) {
  const std::string path = benchDir() + "/page.bin";
  tessark::PageIndex index(path);
  for (uint32_t i = 0; i < kChunks; ++i) index.insert(i + 1, i / 100, i % 100);
  for (auto _ : state) {
    index.save();
    tessark::PageIndex reopened(path);
    reopened.open();
  }
}
BENCHMARK(BM_PageIndexSaveOpen100k)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  // The stores log one line per save/open; keep the benchmark table readable.
  if (!std::freopen("/dev/null", "w", stderr)) return 1;
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::filesystem::remove_all(benchDir());
  return 0;
}
