// Sync through the C interface: export and apply of a delta holding 10,000
// objects, their relations and 10,000 chunks, as records (and chunks) per
// second and MB/s of delta text; apply with an embedder (chunks indexed per
// second); and the peak memory each step adds, next to the size of the text.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "bench_util.h"
#include "tessark.h"

namespace {

constexpr int kObjects = 10000;
constexpr int kChunks = 10000;

std::string benchDir() { return tessark::bench::scratchDir("sync_bench"); }

tsrk_db* openFresh(const std::string& name) {
  const std::string dir = benchDir() + "/" + name;
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  tsrk_config config;
  tsrk_default_config(&config);
  config.data_dir = dir.c_str();
  return tsrk_open(&config);
}

tsrk_embedder* embedder() {
  static tsrk_embedder* e = tsrk_embedder_create("model", TESSARK_SOURCE_DIR "/data/vocab.txt", 0);
  return e;
}

std::string passage(int i) {
  return "Passage " + std::to_string(i) +
         " of the sync benchmark: the inspection of the north wing found the ventilation ducts "
         "clean, the fire doors closing properly and the emergency lighting in working order.";
}

// The sending device, filled once: objects marked as changed, one relation
// per object, chunks with their embeddings.
struct Sender {
  tsrk_db* db = nullptr;
  tsrk_sync* sync = nullptr;
  std::string delta;
};

Sender& sender() {
  static Sender s = [] {
    Sender out;
    out.db = openFresh("sender");
    out.sync = tsrk_sync_create(out.db, "sender");
    for (int i = 0; i < kChunks; ++i) {
      tsrk_insert_text(out.db, embedder(), passage(i).c_str(), static_cast<uint32_t>(i / 10),
                       static_cast<uint32_t>(i % 10), nullptr);
    }
    for (int i = 0; i < kObjects; ++i) {
      const std::string text = R"({"title":"Inspection report )" + std::to_string(i) +
                               R"(","status":"filed","rooms":)" + std::to_string(i % 40) + "}";
      uint64_t id = 0;
      tsrk_object_put(out.db, "report", text.c_str(), &id);
      tsrk_sync_record_mutated(out.sync, id);
      tsrk_relation_add(out.db, "sourceDocument", id, static_cast<uint64_t>(i + 1));
    }
    std::vector<char> buffer(64 << 20);
    tsrk_sync_export_delta(out.sync, 0, buffer.data(), static_cast<int32_t>(buffer.size()));
    out.delta = buffer.data();
    return out;
  }();
  return s;
}

void reportPeak(benchmark::State& state, long before_kb) {
  const double text_mb = static_cast<double>(sender().delta.size()) / (1 << 20);
  const double peak_mb =
      static_cast<double>(tessark::bench::statusKb("VmHWM:") - before_kb) / 1024.0;
  state.counters["delta_MB"] = text_mb;
  state.counters["peak_added_MB"] = peak_mb;
}

void BM_Export(benchmark::State& state) {
  Sender& s = sender();
  std::vector<char> buffer(s.delta.size() + 1);
  const long before = tessark::bench::statusKb("VmRSS:");
  tessark::bench::resetPeak();
  for (auto _ : state) {
    if (tsrk_sync_export_delta(s.sync, 0, buffer.data(), static_cast<int32_t>(buffer.size())) !=
        TSRK_OK) {
      state.SkipWithError("export failed");
    }
  }
  reportPeak(state, before);
  state.SetItemsProcessed(state.iterations() * (kObjects + kChunks));
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(s.delta.size()));
}
BENCHMARK(BM_Export)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

void applyInto(benchmark::State& state, bool with_embedder) {
  const std::string& delta = sender().delta;
  long before = 0;
  for (auto _ : state) {
    state.PauseTiming();
    tsrk_db* db = openFresh("receiver");
    tsrk_sync* sync = tsrk_sync_create(db, "receiver");
    if (with_embedder) tsrk_sync_set_embedder(sync, embedder());
    before = tessark::bench::statusKb("VmRSS:");
    tessark::bench::resetPeak();
    state.ResumeTiming();
    int32_t applied = 0;
    if (tsrk_sync_apply_delta(sync, delta.c_str(), &applied, nullptr) != TSRK_OK ||
        applied != kObjects) {
      state.SkipWithError("apply failed");
    }
    state.PauseTiming();
    reportPeak(state, before);
    tsrk_sync_destroy(sync);
    tsrk_close(db);
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * (kObjects + kChunks));
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(delta.size()));
}

void BM_Apply(benchmark::State& state) { applyInto(state, false); }
BENCHMARK(BM_Apply)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

// Every arriving chunk embedded and indexed (vector index, pages, knowledge
// graph) as an insert would be.
void BM_ApplyWithEmbedder(benchmark::State& state) { applyInto(state, true); }
BENCHMARK(BM_ApplyWithEmbedder)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

// What a device sends after a few changes: a 100,000-chunk directory (its
// chunks inserted with their embeddings, 10,000 objects with a relation each),
// then N changes made since the to_clock of its last export, a mix of the
// kinds sync carries (object puts, relation additions, chunk inserts and
// chunk removals, in turn), exported since that mark and applied into an
// empty directory (chunks stored only).
constexpr int kLargeChunks = 100000;

struct Large {
  tsrk_db* db = nullptr;
  tsrk_sync* sync = nullptr;
  int changes = 0;
  uint64_t next_removal = 1;  // the directory's chunk ids run from 1
};

std::vector<float> rowFor(int i) {
  std::vector<float> row(384);
  for (std::size_t k = 0; k < row.size(); ++k) {
    row[k] = static_cast<float>(((i + 1) * 2654435761u + k * 40503u) % 1000) / 1000.0f - 0.5f;
  }
  return row;
}

Large& large() {
  static Large l = [] {
    Large out;
    out.db = openFresh("large");
    out.sync = tsrk_sync_create(out.db, "large");
    for (int i = 0; i < kLargeChunks; ++i) {
      tsrk_insert_chunk(out.db, passage(i).c_str(), rowFor(i).data(), static_cast<uint32_t>(i / 10),
                        static_cast<uint32_t>(i % 10), nullptr);
    }
    for (int i = 0; i < kObjects; ++i) {
      uint64_t id = 0;
      tsrk_object_put(out.db, "report", R"({"status":"filed"})", &id);
      tsrk_relation_add(out.db, "sourceDocument", id, static_cast<uint64_t>(i + 1));
    }
    return out;
  }();
  return l;
}

void change(Large& l) {
  const int n = l.changes++;
  switch (n % 4) {
    case 0: {
      const std::string text = R"({"status":"changed","n":)" + std::to_string(n) + "}";
      tsrk_object_put(l.db, "report", text.c_str(), nullptr);
      break;
    }
    case 1:
      tsrk_relation_add(l.db, "cites", static_cast<uint64_t>(n), static_cast<uint64_t>(n + 1));
      break;
    case 2: {
      const std::string text = "Changed passage " + std::to_string(n) + " of the benchmark.";
      tsrk_insert_chunk(l.db, text.c_str(), rowFor(kLargeChunks + n).data(), 900000,
                        static_cast<uint32_t>(n), nullptr);
      break;
    }
    default:
      tsrk_remove_chunk(l.db, l.next_removal++);
      break;
  }
}

void BM_ChangesSinceLastExport(benchmark::State& state) {
  Large& l = large();
  const auto changes = static_cast<int>(state.range(0));
  // The call zeroes the buffer past the text, so its size is part of the
  // time: 32 MB holds the largest delta here (about 15 MB) and costs ~2 ms.
  std::vector<char> buffer(32 << 20);
  std::size_t bytes = 0;
  double apply_ms = 0;
  double apply_peak_mb = 0;
  double reapply_peak_mb = 0;
  for (auto _ : state) {
    state.PauseTiming();
    const uint64_t since = tsrk_sync_current_clock(l.sync);
    for (int i = 0; i < changes; ++i) change(l);
    state.ResumeTiming();
    if (tsrk_sync_export_delta(l.sync, since, buffer.data(), static_cast<int32_t>(buffer.size())) !=
        TSRK_OK) {
      state.SkipWithError("export failed");
      break;
    }
    state.PauseTiming();
    bytes = std::strlen(buffer.data());
    tsrk_db* db = openFresh("large-receiver");
    tsrk_sync* sync = tsrk_sync_create(db, "receiver");
    const long before = tessark::bench::statusKb("VmRSS:");
    tessark::bench::resetPeak();
    const auto start = std::chrono::steady_clock::now();
    tsrk_sync_apply_delta(sync, buffer.data(), nullptr, nullptr);
    apply_ms =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    apply_peak_mb = static_cast<double>(tessark::bench::statusKb("VmHWM:") - before) / 1024.0;
    // The same delta again: every element meets its own version and nothing
    // is stored, so the peak it adds is the merge's own working memory.
    const long again = tessark::bench::statusKb("VmRSS:");
    tessark::bench::resetPeak();
    tsrk_sync_apply_delta(sync, buffer.data(), nullptr, nullptr);
    reapply_peak_mb = static_cast<double>(tessark::bench::statusKb("VmHWM:") - again) / 1024.0;
    tsrk_sync_destroy(sync);
    tsrk_close_unsaved(db);
    state.ResumeTiming();
  }
  state.counters["changes"] = changes;
  state.counters["delta_KB"] = static_cast<double>(bytes) / 1024.0;
  state.counters["apply_ms"] = apply_ms;
  state.counters["apply_peak_added_MB"] = apply_peak_mb;
  state.counters["reapply_peak_added_MB"] = reapply_peak_mb;
}
BENCHMARK(BM_ChangesSinceLastExport)
    ->Arg(1)
    ->Arg(10)
    ->Arg(1000)
    ->Arg(100000)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->UseRealTime();

// The first sync call after an open reads sync.bin and sets it beside the
// stores (a walk over every chunk): what a device pays once per session
// before its first change or exchange.
void BM_FirstSyncCallAfterOpen(benchmark::State& state) {
  Large& l = large();
  tsrk_save(l.db);
  const std::string dir = benchDir() + "/large";
  for (auto _ : state) {
    state.PauseTiming();
    tsrk_config config;
    tsrk_default_config(&config);
    config.data_dir = dir.c_str();
    tsrk_db* db = tsrk_open(&config);
    state.ResumeTiming();
    tsrk_sync* sync = tsrk_sync_create(db, "large");
    state.PauseTiming();
    tsrk_sync_destroy(sync);
    tsrk_close_unsaved(db);
    state.ResumeTiming();
  }
}
BENCHMARK(BM_FirstSyncCallAfterOpen)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  // Opens and saves log a line per store; keep the table readable.
  if (!std::freopen("/dev/null", "w", stderr)) return 1;
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::filesystem::remove_all(benchDir());
  return 0;
}
