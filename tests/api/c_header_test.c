/* Compiled as C99 with -Werror: proves the public header is plain C. */
#include <stdio.h>
#include <string.h>

#include "tessark.h"

/* CHECK counts into this at file scope, and main turns it into the exit code at the end. */
static int failures = 0;

/* A failed check is printed and counted but doesn't stop the run, so later lines still execute
   with whatever state the failure left. The condition is evaluated exactly once, which lets calls
   that insert or remove sit directly inside it, and the do/while (0) wrapper makes each use a
   single statement. */
#define CHECK(cond)                                                            \
  do {                                                                         \
    if (!(cond)) {                                                             \
      fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #cond); \
      ++failures;                                                              \
    }                                                                          \
  } while (0)

int main(int argc, char** argv) {
  tsrk_config config;
  tsrk_db* db;
  uint64_t id = 0;
  size_t length;
  uint64_t targets[2];
  /* Goes in as the capacity of targets and comes back as the number of ids written, so the one
     stored edge turns 2 into 1. */
  int32_t count = 2;
  char text[64];
  char report[4096];
  /* Starts at a value no clean directory reports, so the final check for 0 fails if
     tsrk_dir_verify never writes it. */
  int32_t problems = -1;
  float embedding[384] = {1.0f};
  tsrk_query_options options;
  tsrk_results* results;
  tsrk_result_row row;
  const char* batch_texts[1] = {"batch"};
  uint32_t batch_numbers[1] = {2};
  uint64_t batch_ids[1] = {0};
  int32_t done = -1;
  (void)argc;
  (void)argv;

  tsrk_default_config(&config);
  CHECK(config.hnsw_m == 16);
  CHECK(config.enable_kg == 1);
  CHECK(strcmp(tsrk_version_string(), "1.0.0") == 0);
  CHECK(strcmp(tsrk_error_string(TSRK_ERR_SYNC), "Sync error") == 0);
  CHECK(tsrk_open(NULL) == NULL);
  CHECK(tsrk_save(NULL) == TSRK_ERR_NULL_HANDLE);
  CHECK(strcmp(tsrk_errmsg(), "db is NULL") == 0);
  tsrk_close(NULL);

  /* An empty data_dir names files in the current directory; use "." so
     the test leaves nothing behind in odd places. */
  config.data_dir = ".";
  db = tsrk_open(&config);
  CHECK(db != NULL);
  CHECK(tsrk_object_put(db, "note", "{\"a\":1}", &id) == TSRK_OK);
  CHECK(tsrk_object_get(db, id, text, (int32_t)sizeof text) == TSRK_OK);
  CHECK(strstr(text, "\"a\":1") != NULL);
  /* Measured before text is handed to the next call, whose error must report the full size needed:
     the string length plus one for the terminator, so 7 characters need 8 bytes. */
  length = strlen(text);
  CHECK(tsrk_object_get(db, id, text, 1) == TSRK_ERR_INVALID_ARGUMENT);
  CHECK(tsrk_errsize() == (int64_t)length + 1);
  CHECK(strstr(tsrk_errmsg(), "too small") != NULL);
  CHECK(tsrk_relation_add(db, "r", id, id) == TSRK_OK);
  /* The object just put has the newest id, so id + 1 names nothing stored and the edge is refused. */
  CHECK(tsrk_relation_add(db, "r", id, id + 1) == TSRK_ERR_NOT_FOUND);
  CHECK(tsrk_relation_get_targets(db, "r", id, targets, &count) == TSRK_OK);
  CHECK(count == 1 && targets[0] == id);
  CHECK(tsrk_object_types(db, text, (int32_t)sizeof text) == TSRK_OK);
  CHECK(strcmp(text, "{\"note\":1}") == 0);
  CHECK(tsrk_relation_list(db, NULL, report, (int32_t)sizeof report) == TSRK_OK);
  CHECK(strstr(report, "\"relation_name\":\"r\"") != NULL);
  CHECK(tsrk_object_remove(db, id) == TSRK_OK);
  tsrk_default_query_options(&options);
  CHECK(options.struct_size == sizeof options);
  CHECK(options.ranking == TSRK_RANKING_HYBRID);
  CHECK(tsrk_insert_chunk(db, "tide gauge", embedding, 3, 1, &id) == TSRK_OK);
  results = tsrk_query_vector_ex(db, embedding, "gauge", &options);
  CHECK(tsrk_result_count(results) == 1);
  CHECK(tsrk_result_doc_id(results, 0) == 3);
  CHECK(tsrk_result_bm25_score(results, 0) > 0.0f);
  /* The caller states the size of its own struct before the call, whereas
     tsrk_default_query_options filled in struct_size for the options. */
  row.struct_size = sizeof row;
  CHECK(tsrk_result_row_get(results, 0, &row) == TSRK_OK);
  CHECK(row.doc_id == 3 && row.page == 1 && strcmp(row.text, "tide gauge") == 0);
  CHECK(tsrk_result_row_get(results, 1, &row) == TSRK_ERR_NOT_FOUND);
  tsrk_query_free(results);
  CHECK(tsrk_remove_chunk(db, id) == TSRK_OK);
  CHECK(tsrk_insert_chunk_batch(db, 1, batch_texts, embedding, batch_numbers, batch_numbers,
                                batch_ids, &done) == TSRK_OK);
  /* The chunk with the previous id is already removed, yet the batch gets the next number: a
     removed id isn't handed out again. */
  CHECK(done == 1 && batch_ids[0] == id + 1);
  CHECK(tsrk_insert_text_batch(db, NULL, 1, batch_texts, batch_numbers, batch_numbers, batch_ids,
                               &done) == TSRK_ERR_NULL_HANDLE);
  /* done still held 1 from the batch before, so this shows that a refused call resets it. */
  CHECK(done == 0);
  CHECK(tsrk_remove_chunk(db, batch_ids[0]) == TSRK_OK);
  tsrk_close(db);
  CHECK(tsrk_dir_verify(".", report, (int32_t)sizeof report, &problems) == TSRK_OK);
  CHECK(problems == 0 && report[0] == '\0');
  tsrk_close_unsaved(NULL);

  if (failures == 0) printf("c_header_test: all checks passed\n");
  return failures == 0 ? 0 : 1;
}
