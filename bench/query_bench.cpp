// Retrieval end to end through the C interface: N chunks of generated prose
// inserted with tsrk_insert_text (knowledge graph on), then tsrk_query_text
// latency with and without expansion, the share of it spent in the vector
// search, and save/open of the whole data directory.
//
//   query_bench [--chunks=N] [--queries=Q] [--expansion=0|1|2]
//   (defaults 100000, 2000, and both expansion settings)
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "api/database.h"
#include "bench_util.h"
#include "embed/hashed_embedder.h"
#include "query/query_types.h"
#include "tessark.h"

using tessark::bench::argValue;

namespace {

using Clock = std::chrono::steady_clock;

// Reads the steady clock, so an adjustment of the system time during a run cannot distort a
// result. Callers that want microseconds multiply by 1e6.
double secondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// Deterministic prose: sentences built from a fixed word list with a few
// capitalised names and numbers, so that entity extraction has work to do.
class ProseGenerator {
 public:
  // The seed fixes the whole text sequence. Draws are taken with % straight from std::mt19937,
  // whose output the standard defines, so a seed gives the same prose with any standard library; a
  // std distribution would not guarantee that.
  explicit ProseGenerator(unsigned seed) : rng_(seed) {}

  // Appends whole sentences until the next one would pass max_bytes. That last sentence is
  // dropped, though its random draws are spent. The + 1 pays for the joining space: with 400 bytes
  // held and a limit of 480, a sentence of 79 bytes still fits and one of 80 ends the passage. A
  // limit too small for the first sentence gives an empty string.
  std::string passage(std::size_t max_bytes) {
    std::string text;
    while (true) {
      std::string sentence = this->sentence();
      if (text.size() + sentence.size() + 1 > max_bytes) break;
      if (!text.empty()) text += ' ';
      text += sentence;
    }
    return text;
  }

  std::string sentence() {
    static const char* kWords[] = {
        "river",    "harbour",     "survey",  "gauge",    "storm",   "ledger",      "keeper",
        "island",   "ferry",       "tide",    "pressure", "winter",  "station",     "record",
        "sensor",   "cable",       "chart",   "signal",   "tower",   "museum",      "school",
        "student",  "engineer",    "surge",   "level",    "water",   "morning",     "north",
        "south",    "cape",        "granite", "shaft",    "reading", "oscillation", "period",
        "minute",   "board",       "town",    "flood",    "warning", "radio",       "instrument",
        "window",   "path",        "visitor", "trust",    "project", "century",     "table",
        "wind",     "temperature", "crest",   "bar",      "mouth",   "sound",       "swell",
        "mainland", "roof",        "sand",    "pole",     "beach",   "brass",       "float",
        "copper",   "paper",       "roll",    "computer", "office",  "link",        "hut",
        "ruin",     "stone"};
    static const char* kVerbs[] = {"measured", "recorded",  "replaced", "crossed",   "repaired",
                                   "visited",  "described", "compared", "published", "built"};
    // People from a combinatorial pool and a few dozen places, so that an
    // entity occurs in a small share of the chunks, as in real collections.
    static const char* kFirst[] = {
        "Edda",   "Tomas", "Brenna", "Ilsa",   "Odo",     "Kestrel", "Amsel", "Arlo",
        "Mira",   "Lena",  "Jonas",  "Petra",  "Halvard", "Sigrun",  "Oskar", "Freya",
        "Anders", "Greta", "Nils",   "Ingrid", "Viggo",   "Astrid",  "Leif",  "Solveig",
        "Ragnar", "Tove",  "Einar",  "Liv",    "Gunnar",  "Hedda",   "Sven",  "Maren",
        "Rolf",   "Elin",  "Bjorn",  "Karin",  "Tor",     "Signe",   "Ulf",   "Dagny"};
    static const char* kLast[] = {
        "Lindqvist", "Ferreira", "Holt",  "Marrow", "Brand",   "Vane",   "Varga",  "Quint",
        "Solberg",   "Dahl",     "Berg",  "Strand", "Nygaard", "Hagen",  "Moe",    "Lund",
        "Eide",      "Haugen",   "Bakke", "Aas",    "Vik",     "Ruud",   "Foss",   "Lie",
        "Dale",      "Sand",     "Hauge", "Brekke", "Myhre",   "Tangen", "Engen",  "Bye",
        "Kvam",      "Rud",      "Eng",   "Ness",   "Aune",    "Lien",   "Sether", "Hovde"};
    static const char* kPlaces[] = {"Port Malden",   "Varrow Island", "Skarn Sea", "Castle Rock",
                                    "Harbour Board", "North Cape",    "Kvalsund",  "Old Quay",
                                    "Tern Point",    "Malden Sound",  "Grey Reef", "Signal Hill"};
    // Each call advances rng_, so adding, removing or reordering draws in this method changes all
    // text generated after that point, and with it the data that timings are compared on.
    auto word = [&] { return std::string(kWords[rng_() % (sizeof kWords / sizeof *kWords)]); };
    std::string s = "The " + word() + " near ";
    // One sentence in three names a place, the others a person. With 12 places and 40 x 40 = 1600
    // full names, a given place turns up in about one sentence in 36 and a given person in about
    // one in 2400.
    if (rng_() % 3 == 0) {
      s += kPlaces[rng_() % (sizeof kPlaces / sizeof *kPlaces)];
    } else {
      s += kFirst[rng_() % (sizeof kFirst / sizeof *kFirst)];
      s += ' ';
      s += kLast[rng_() % (sizeof kLast / sizeof *kLast)];
    }
    s += ' ';
    s += kVerbs[rng_() % (sizeof kVerbs / sizeof *kVerbs)];
    // Gives 3 to 10 further words, which varies the sentence length.
    const int extra = 3 + static_cast<int>(rng_() % 8);
    for (int i = 0; i < extra; ++i) s += " " + word();
    // About one sentence in eight ends with a number from 1800 to 2019.
    if (rng_() % 8 == 0) s += " in " + std::to_string(1800 + rng_() % 220);
    s += '.';
    return s;
  }

 private:
  std::mt19937 rng_;
};

struct Latency {
  double p50_us;
  double p99_us;
  double mean_us;
};

// Takes the samples by value because it sorts them; the caller's list keeps its order. The list
// must hold at least one sample. Percentiles are picked by index without interpolation: 2000
// samples give index 1000 for p50 and 1980 for p99.
Latency summarize(std::vector<double> us) {
  std::sort(us.begin(), us.end());
  double sum = 0;
  for (double v : us) sum += v;
  return {us[us.size() / 2], us[std::min(us.size() - 1, us.size() * 99 / 100)],
          sum / static_cast<double>(us.size())};
}

}  // namespace

int main(int argc, char** argv) {
  const long chunks = argValue(argc, argv, "--chunks", 100000);
  const long queries = argValue(argc, argv, "--queries", 2000);
  // 0: expansion off only, 1: on only, 2: both.
  const long modes = argValue(argc, argv, "--expansion", 2);
  const std::string vocab = std::string(TESSARK_SOURCE_DIR) + "/data/vocab.txt";
  const auto dir = std::filesystem::temp_directory_path() / "tessark_query_bench";
  // Clears what an interrupted earlier run may have left, so that the inserts start from an empty
  // directory and the disk total at the end counts this run alone.
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  // config.data_dir keeps a bare pointer into this string, and config is used again for the second
  // open at the end, so the string has to live, unchanged, until then.
  const std::string dir_text = dir.string();
  // Every save and open logs a line; keep the report readable.
  if (!std::freopen("/dev/null", "w", stderr)) return 1;

  tsrk_config config;
  tsrk_default_config(&config);
  config.data_dir = dir_text.c_str();
  tsrk_db* db = tsrk_open(&config);
  tsrk_embedder* embedder = tsrk_embedder_create("none", vocab.c_str(), 0);
  if (db == nullptr || embedder == nullptr) {
    std::printf("cannot open database or vocabulary %s\n", vocab.c_str());
    return 1;
  }

  ProseGenerator prose(1234);
  // All passages are built before the clock starts, so that the insert rate does not include the
  // cost of generating text.
  std::vector<std::string> texts;
  texts.reserve(static_cast<std::size_t>(chunks));
  for (long i = 0; i < chunks; ++i) texts.push_back(prose.passage(480));
  std::size_t bytes = 0;
  for (const auto& t : texts) bytes += t.size();

  auto start = Clock::now();
  // Numbers the chunks in groups of fifty: chunk 123 is passed 2 and 23.
  for (long i = 0; i < chunks; ++i) {
    if (tsrk_insert_text(db, embedder, texts[static_cast<std::size_t>(i)].c_str(),
                         static_cast<uint32_t>(i / 50), static_cast<uint32_t>(i % 50),
                         nullptr) != TSRK_OK) {
      std::printf("insert %ld failed\n", i);
      return 1;
    }
  }
  const double insert_s = secondsSince(start);
  std::printf("chunks %ld (mean %.0f bytes), insert_text with knowledge graph: %.1f s, %.0f/s\n",
              chunks, static_cast<double>(bytes) / static_cast<double>(chunks), insert_s,
              static_cast<double>(chunks) / insert_s);

  // A different seed from the passages' gives questions with the same vocabulary and names but
  // their own sequence of draws.
  ProseGenerator questions(99);
  std::vector<std::string> asked;
  for (long i = 0; i < queries; ++i) asked.push_back(questions.sentence());

  // Three passes over all questions: the C call, the engine alone, the vector
  // search alone. Each pass walks the whole question list before the next
  // starts, so every measurement finds the graph as cold as a real query
  // does (running the three back to back per question would time the second
  // and third on warm caches).
  std::vector<std::vector<float>> embeddings(asked.size(),
                                             std::vector<float>(tessark::kEmbeddingDim));
  // Embedding happens here, outside the timed loops, so the second and third passes measure no
  // embedding work. The rows are already sized to kEmbeddingDim because the call writes through a
  // raw pointer and cannot grow them.
  for (std::size_t i = 0; i < asked.size(); ++i) {
    tsrk_embed_text(embedder, asked[i].c_str(), embeddings[i].data());
  }
  for (int use_kg : {0, 1}) {
    // use_kg doubles as the mode number: 0 runs the pass without expansion, 1 the pass with it,
    // and 2 lets both through. Another value skips both and prints no latency.
    if (modes != 2 && modes != use_kg) continue;
    std::vector<double> total_us;
    std::vector<double> engine_us;
    std::vector<double> search_us;
    for (const auto& q : asked) {
      const auto t0 = Clock::now();
      tsrk_results* r = tsrk_query_text(db, embedder, q.c_str(), 5, use_kg);
      // The sample is stored before the results are counted and freed, which keeps that work out
      // of the latency.
      total_us.push_back(secondsSince(t0) * 1e6);
      if (tsrk_result_count(r) == 0) std::printf("empty answer\n");
      tsrk_query_free(r);
    }
    // Mirrors the arguments of the C call above, top_k 5 and the same expansion setting, so that
    // the two passes can be compared. Change them together.
    tessark::CombinedQuery request;
    request.top_k = 5;
    request.expand_kg = use_kg != 0;
    for (std::size_t i = 0; i < asked.size(); ++i) {
      request.query_text = asked[i];
      const auto t0 = Clock::now();
      const tessark::QueryResponse response =
          db->query_engine->query(request, embeddings[i].data());
      engine_us.push_back(secondsSince(t0) * 1e6);
      if (response.results.empty()) std::printf("empty answer\n");
    }
    for (std::size_t i = 0; i < asked.size(); ++i) {
      const auto t0 = Clock::now();
      // Goes straight to the index with the prepared embedding, bypassing the query engine.
      const auto found = db->hnsw_index->knnSearch(embeddings[i].data(), 15, -1);
      search_us.push_back(secondsSince(t0) * 1e6);
      if (found.empty()) std::printf("empty search\n");
    }
    const Latency total = summarize(total_us);
    const Latency engine = summarize(engine_us);
    const Latency search = summarize(search_us);
    // The engine's own work is a difference of two medians from separate passes, not a median of
    // per-question differences, so noise can even make it negative. With p50 values of 400 us in
    // total, 300 for the engine and 200 for the search, it prints 100 us = 25%.
    std::printf(
        "query_text top_k 5, expansion %s: p50 %.0f us, p99 %.0f us, mean %.0f us\n"
        "  engine alone p50 %.0f us, vector search alone p50 %.0f us: the engine's own work "
        "%.0f us = %.0f%% of the query_text p50\n",
        use_kg ? "on " : "off", total.p50_us, total.p99_us, total.mean_us, engine.p50_us,
        search.p50_us, engine.p50_us - search.p50_us,
        100.0 * (engine.p50_us - search.p50_us) / total.p50_us);
  }

  // Only the explicit save is timed; the close that follows lies outside the measurement.
  start = Clock::now();
  const tsrk_status saved = tsrk_save(db);
  const double save_s = secondsSince(start);
  tsrk_embedder_destroy(embedder);
  tsrk_close(db);
  std::uintmax_t disk = 0;
  // Adds up the entries directly in the directory, without descending into subdirectories. The
  // report counts a megabyte as 1e6 bytes.
  for (const auto& entry : std::filesystem::directory_iterator(dir)) disk += entry.file_size();
  std::printf("save: %.2f s (status %d), %.0f MB on disk\n", save_s, static_cast<int>(saved),
              static_cast<double>(disk) / 1e6);

  // Reopens files written moments ago, which the system probably still has cached, so this is
  // closer to a warm open than to one after a restart.
  start = Clock::now();
  db = tsrk_open(&config);
  const double open_s = secondsSince(start);
  std::printf("open: %.2f s\n", open_s);
  tsrk_close(db);
  std::filesystem::remove_all(dir);
  return 0;
}
