// Object store throughput with 100,000 objects: put, get and field-query
// rates, and save/open of "objects.bin" next to a plain sequential write (with
// fsync, as a save does) and read of the same number of bytes, measured in the
// same run. Also the relation index's add and look-up rates.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "bench_util.h"
#include "objects/json.h"
#include "objects/object_store.h"
#include "objects/relation_index.h"

namespace {

using tessark::json;
using tessark::ObjectRecord;
using tessark::ObjectStore;

constexpr int kObjects = 100000;
// Eight statuses, so a field query matches one object in eight.
constexpr int kStatuses = 8;

std::string benchDir() { return tessark::bench::scratchDir("objects_bench"); }

// A realistic small object: about 150 bytes of compact text, five members.
json sampleObject(int i) {
  json value;
  value["title"] = "Contract " + std::to_string(i) + " for the supply of laboratory glassware";
  value["status"] = "status-" + std::to_string(i % kStatuses);
  value["customer"] = "customer-" + std::to_string(i % 997);
  value["amount"] = static_cast<uint64_t>(1000 + i);
  value["signed"] = (i % 3) == 0;
  return value;
}

ObjectStore& filledStore() {
  static ObjectStore store(benchDir() + "/objects.bin");
  static bool filled = false;
  if (!filled) {
    for (int i = 0; i < kObjects; ++i) store.put("contract", sampleObject(i));
    filled = true;
  }
  return store;
}

void BM_Put(benchmark::State& state) {
  ObjectStore store;
  std::vector<json> objects;
  for (int i = 0; i < 1000; ++i) objects.push_back(sampleObject(i));
  std::size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(store.put("contract", objects[i]));
    i = (i + 1) % objects.size();
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Put);

// put of a text as the C call does it: parse, then store.
void BM_ParseAndPut(benchmark::State& state) {
  ObjectStore store;
  std::vector<std::string> texts;
  for (int i = 0; i < 1000; ++i) texts.push_back(sampleObject(i).toText(-1));
  std::size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(store.put("contract", json::parse(texts[i])));
    i = (i + 1) % texts.size();
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ParseAndPut);

void BM_Get(benchmark::State& state) {
  ObjectStore& store = filledStore();
  uint64_t id = 1;
  json out;
  for (auto _ : state) {
    benchmark::DoNotOptimize(store.get(id, out));
    id = id % kObjects + 1;
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Get);

// A field query that returns its first 10 matches out of 12,500.
void BM_FieldQuery10(benchmark::State& state) {
  ObjectStore& store = filledStore();
  int i = 0;
  for (auto _ : state) {
    auto found = store.query("contract", "status", "status-" + std::to_string(i % kStatuses), 10);
    benchmark::DoNotOptimize(found.data());
    ++i;
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_FieldQuery10);

// A selective field query: about 100 matches, all returned.
void BM_FieldQuerySelective(benchmark::State& state) {
  ObjectStore& store = filledStore();
  int i = 0;
  for (auto _ : state) {
    auto found = store.query("contract", "customer", "customer-" + std::to_string(i % 997), 1000);
    benchmark::DoNotOptimize(found.data());
    ++i;
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_FieldQuerySelective);

void BM_Save100k(benchmark::State& state) {
  tessark::bench::saveRepeatedly(state, filledStore(),
                                 int64_t{kObjects} * int64_t{sizeof(ObjectRecord)});
}
BENCHMARK(BM_Save100k)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

// Open includes rebuilding the type and field indices, which parses every
// stored text once.
void BM_Open100k(benchmark::State& state) {
  filledStore().save();
  tessark::bench::openRepeatedly<ObjectStore>(state, benchDir() + "/objects.bin",
                                              int64_t{kObjects} * int64_t{sizeof(ObjectRecord)});
}
BENCHMARK(BM_Open100k)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

void BM_RawWriteSameBytes(benchmark::State& state) {
  tessark::bench::rawWrite(state, benchDir() + "/raw.bin",
                           std::size_t{kObjects} * sizeof(ObjectRecord));
}
BENCHMARK(BM_RawWriteSameBytes)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

void BM_RawReadIntoFreshMemory(benchmark::State& state) {
  tessark::bench::rawReadIntoFreshMemory(state, benchDir() + "/raw.bin",
                                         std::size_t{kObjects} * sizeof(ObjectRecord));
}
BENCHMARK(BM_RawReadIntoFreshMemory)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

void BM_RelationAdd(benchmark::State& state) {
  tessark::RelationIndex index;
  uint64_t i = 0;
  for (auto _ : state) {
    index.addRelation("sourceDocument", i % 10000, 1000000 + i);
    ++i;
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RelationAdd);

void BM_RelationTargets(benchmark::State& state) {
  tessark::RelationIndex index;
  for (uint64_t i = 0; i < 100000; ++i) index.addRelation("sourceDocument", i % 10000, i);
  uint64_t from = 0;
  for (auto _ : state) {
    auto targets = index.getTargets("sourceDocument", from);
    benchmark::DoNotOptimize(targets.data());
    from = (from + 1) % 10000;
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RelationTargets);

}  // namespace

int main(int argc, char** argv) {
  // The store logs one line per save and open; keep the table readable.
  if (!std::freopen("/dev/null", "w", stderr)) return 1;
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::filesystem::remove_all(benchDir());
  return 0;
}
