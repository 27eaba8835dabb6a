// The text arguments of the C calls (chunk texts, query texts and object
// filters, object types and JSON texts, relation names, device ids) and the
// numbers beside them, in a sequence of calls the fuzzer chooses, on a
// populated database; then a save, a close and a reopen.
#include <fuzzer/FuzzedDataProvider.h>

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "tessark.h"

namespace {

// Keeps the files of a finished sample database in memory, beside the directory in which each
// input gets a new copy of them.
struct State {
  std::string dir;
  std::map<std::string, std::string> files;
};

// The object is built on first use, which is in LLVMFuzzerInitialize, and lasts for the whole
// process.
State& state() {
  static State s;
  return s;
}

// Mostly the ids the sample database holds, sometimes any number.
uint64_t someId(FuzzedDataProvider& in) {
  return in.ConsumeBool() ? in.ConsumeIntegralInRange<uint64_t>(0, 12)
                          : in.ConsumeIntegral<uint64_t>();
}

// Either a short text of the fuzzer's or one of the names in use.
std::string someName(FuzzedDataProvider& in) {
  static const char* const kNames[] = {"contract", "invoice", "sourceDocument", "billedUnder",
                                       "party",    "Acme",    "number",         "42"};
  // The upper bound 7 is the last index of kNames and has to change with the list.
  if (in.ConsumeBool()) return kNames[in.ConsumeIntegralInRange<size_t>(0, 7)];
  return in.ConsumeRandomLengthString(96);
}

// Fills the options from the input, some of them slightly out of range on purpose, such as top_k
// -1 or a bm25_weight below 0 or above 1. It then runs one query, by text or by vector, and reads
// back every row.
void query(tsrk_db* db, FuzzedDataProvider& in, bool by_vector) {
  tsrk_query_options o;
  tsrk_default_query_options(&o);
  o.top_k = in.ConsumeIntegralInRange<int32_t>(-1, 20);
  o.use_kg = in.ConsumeBool();
  o.ranking = in.ConsumeIntegralInRange<int32_t>(0, 2);
  o.bm25_weight = in.ConsumeFloatingPointInRange<float>(-0.1f, 1.1f);
  o.vector_weight = in.ConsumeFloatingPointInRange<float>(0.0f, 1.0f);
  o.page_mix = in.ConsumeFloatingPointInRange<float>(0.0f, 1.0f);
  o.bm25_depth = in.ConsumeIntegralInRange<int32_t>(0, 60);
  o.vector_depth = in.ConsumeIntegralInRange<int32_t>(0, 60);
  o.page_depth = in.ConsumeIntegralInRange<int32_t>(0, 10);
  o.bm25_k1 = in.ConsumeFloatingPointInRange<float>(0.0f, 10.0f);
  o.bm25_b = in.ConsumeFloatingPointInRange<float>(0.0f, 1.0f);
  // The options only hold pointers into these strings, so they must stay alive until the query has
  // returned. Separate declarators are also evaluated in order, so the same input always gives the
  // same three names.
  const std::string type = someName(in), field = someName(in), value = someName(in);
  const int filter = in.ConsumeIntegralInRange<int>(0, 3);
  // The filter builds up in steps: 1 sets the type, 2 adds the field and 3 adds the value, so
  // partly filled filters are tried as well.
  if (filter >= 1) o.object_type = type.c_str();
  if (filter >= 2) o.object_field = field.c_str();
  if (filter >= 3) o.object_value = value.c_str();
  const std::string text = in.ConsumeRandomLengthString(600);
  tsrk_results* results;
  if (by_vector) {
    float embedding[384];
    tsrk_embed_text(tessark::fuzz::sharedEmbedder(), text.c_str(), embedding);
    // The text beside the vector is optional here, so the call is tried both with and without it.
    results = tsrk_query_vector_ex(db, embedding, in.ConsumeBool() ? text.c_str() : nullptr, &o);
  } else {
    results = tsrk_query_text_ex(db, tessark::fuzz::sharedEmbedder(), text.c_str(), &o);
  }
  const int32_t rows = tsrk_result_count(results);
  for (int32_t i = 0; i < rows; ++i) {
    // A NaN or infinite score would not crash by itself; the trap turns it into a failure the
    // fuzzer records.
    if (!std::isfinite(tsrk_result_score(results, i))) __builtin_trap();
    (void)tsrk_result_text(results, i);
  }
  (void)tsrk_result_context_string(results);
  tsrk_query_free(results);
}

// Makes one call picked by the input. Status codes are ignored, since an error is an acceptable
// answer to odd arguments; what counts is that the process survives.
void oneCall(tsrk_db* db, FuzzedDataProvider& in) {
  tsrk_embedder* embedder = tessark::fuzz::sharedEmbedder();
  // The size varies from 1 to 4096 and is passed on exactly, so small buffers test truncation, and
  // AddressSanitizer can notice a write past the end.
  std::vector<char> buffer(in.ConsumeIntegralInRange<size_t>(1, 4096));
  const auto length = static_cast<int32_t>(buffer.size());
  // The range must cover all the case labels. Changing it also changes which call the bytes of a
  // saved input select.
  switch (in.ConsumeIntegralInRange<int>(0, 12)) {
    case 0: {
      // The string can contain zero bytes, in which case c_str() makes the call see only the part
      // before the first one.
      const std::string text = in.ConsumeRandomLengthString(1200);
      tsrk_insert_text(db, embedder, text.c_str(), in.ConsumeIntegral<uint32_t>(),
                       in.ConsumeIntegral<uint32_t>(), nullptr);
      break;
    }
    case 1:
      tsrk_remove_chunk(db, someId(in));
      break;
    case 2:
      query(db, in, false);
      break;
    case 3:
      query(db, in, true);
      break;
    case 4: {
      const std::string type = someName(in);
      const std::string text = in.ConsumeRandomLengthString(600);
      tsrk_object_put(db, type.c_str(), text.c_str(), nullptr);
      break;
    }
    case 5:
      tsrk_object_get(db, someId(in), buffer.data(), length);
      break;
    case 6: {
      const std::string type = someName(in), field = someName(in), value = someName(in);
      // Field and value are either both given or both null.
      const bool filtered = in.ConsumeBool();
      tsrk_object_query(db, type.c_str(), filtered ? field.c_str() : nullptr,
                        filtered ? value.c_str() : nullptr, buffer.data(), length,
                        in.ConsumeIntegralInRange<int32_t>(-1, 20));
      break;
    }
    case 7:
      tsrk_object_remove(db, someId(in));
      break;
    case 8: {
      const std::string name = someName(in);
      tsrk_relation_add(db, name.c_str(), someId(in), someId(in));
      break;
    }
    case 9: {
      const std::string name = someName(in);
      uint64_t ids[8];
      // The count goes in as the capacity of ids and comes back as the number found, so it may be
      // at most 8; -1 and 0 test the lower edge.
      int32_t count = in.ConsumeIntegralInRange<int32_t>(-1, 8);
      tsrk_relation_get_targets(db, name.c_str(), someId(in), ids, &count);
      break;
    }
    case 10: {
      const std::string device = in.ConsumeRandomLengthString(80);
      // The sync handle lives only within this call, so none is left when the database is closed.
      tsrk_sync* sync = tsrk_sync_create(db, device.c_str());
      tsrk_sync_record_mutated(sync, someId(in));
      tsrk_sync_export_delta(sync, in.ConsumeIntegralInRange<uint64_t>(0, 5), buffer.data(),
                             length);
      tsrk_sync_destroy(sync);
      break;
    }
    case 11: {
      const std::string text = in.ConsumeRandomLengthString(1200);
      float embedding[384];
      // Without this check a failed embedding would pass uninitialised floats to the insert.
      if (tsrk_embed_text(embedder, text.c_str(), embedding) == TSRK_OK) {
        tsrk_insert_chunk(db, text.c_str(), embedding, in.ConsumeIntegral<uint32_t>(),
                          in.ConsumeIntegral<uint32_t>(), nullptr);
      }
      break;
    }
    case 12:
      // A save can fall anywhere in the sequence, so later calls also work on a database that has
      // just been written.
      tsrk_save(db);
      break;
  }
}

}  // namespace

// Runs once before the first input. The sample is built a single time and read into memory before
// its directory is emptied.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
  using namespace tessark::fuzz;
  const std::string sample = scratchDir("sample-c_api");
  buildSampleDatabase(sample);
  state().files = readComponentFiles(sample);
  emptyDir(sample);
  state().dir = scratchDir("c_api");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tessark::fuzz;
  FuzzedDataProvider in(data, size);
  // Laying out the files again gives every input the same starting point, so a failure can be
  // repeated from its input alone.
  layFiles(state().dir, state().files);
  tsrk_db* db = openDatabase(state().dir);
  if (db == nullptr) __builtin_trap();
  // The limit of 24 calls bounds the time per input. With no bytes left the provider returns only
  // minimum values, so further calls would add nothing new.
  for (int calls = 0; calls < 24 && in.remaining_bytes() > 0; ++calls) oneCall(db, in);
  tsrk_close(db);
  // Whatever the calls and saves left on disk must open again, so a failed reopen counts as a
  // finding.
  db = openDatabase(state().dir);
  if (db == nullptr) __builtin_trap();
  tsrk_close(db);
  return 0;
}
