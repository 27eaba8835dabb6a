/* Two devices in one process: an object and a passage made on the first
   reach the second through one delta, and the passage can be found there.
   Run with two existing, empty directories and the vocabulary file. */
#include <stdio.h>
#include <stdlib.h>
#include <tessark.h>

static tsrk_db* open_at(const char* dir) {
  tsrk_config config;
  tsrk_default_config(&config);
  config.data_dir = dir;
  return tsrk_open(&config);
}

int main(int argc, char** argv) {
  tsrk_db* phone;
  tsrk_db* laptop;
  tsrk_sync* phone_sync;
  tsrk_sync* laptop_sync;
  tsrk_embedder* embedder;
  tsrk_results* results;
  uint64_t note = 0;
  int32_t applied = 0;
  int32_t skipped = 0;
  char* delta;
  char text[512];
  int ok;

  if (argc != 4) {
    fprintf(stderr, "usage: %s PHONE_DIR LAPTOP_DIR VOCAB\n", argv[0]);
    return 2;
  }
  embedder = tsrk_embedder_create("unused-model-path", argv[3], 0);
  phone = open_at(argv[1]);
  laptop = open_at(argv[2]);
  if (embedder == NULL || phone == NULL || laptop == NULL) return 1;
  phone_sync = tsrk_sync_create(phone, "phone");
  laptop_sync = tsrk_sync_create(laptop, "laptop");
  /* Arriving passages are embedded and indexed on the laptop. */
  tsrk_sync_set_embedder(laptop_sync, embedder);

  /* On the phone: a passage and a note about it; both go with the next delta. */
  tsrk_insert_text(phone, embedder, "The ferry to the island leaves at 7:40 from pier 3.", 1, 1,
                   NULL);
  tsrk_object_put(phone, "note", "{\"text\":\"check the ferry time\"}", &note);

  /* The application carries the text between the devices by its own means. */
  delta = malloc(1 << 20);
  if (delta == NULL) return 1;
  tsrk_sync_export_delta(phone_sync, 0, delta, 1 << 20);
  tsrk_sync_apply_delta(laptop_sync, delta, &applied, &skipped);
  printf("laptop applied %d object(s), skipped %d\n", (int)applied, (int)skipped);

  ok = tsrk_object_get(laptop, note, text, (int32_t)sizeof text) == TSRK_OK;
  printf("note on the laptop: %s\n", ok ? text : "(missing)");
  results = tsrk_query_text(laptop, embedder, "When does the ferry leave?", 3, 0);
  ok = ok && tsrk_result_count(results) == 1;
  printf("found on the laptop: %s\n",
         tsrk_result_count(results) > 0 ? tsrk_result_text(results, 0) : "(nothing)");
  tsrk_query_free(results);

  free(delta);
  tsrk_sync_destroy(laptop_sync); /* sync handles go before their databases */
  tsrk_sync_destroy(phone_sync);
  tsrk_close(laptop);
  tsrk_close(phone);
  tsrk_embedder_destroy(embedder);
  return ok ? 0 : 1;
}
