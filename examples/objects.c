/* Objects and relations: stores a contract as a JSON object, links it to the
   chunk of its text, finds it again by a field, follows the link, and removes
   it. Run with an existing, empty directory. */
#include <stdio.h>
#include <string.h>
#include <tessark.h>

static float embedding[384];

int main(int argc, char** argv) {
  tsrk_config config;
  tsrk_db* db;
  uint64_t contract = 0;
  uint64_t chunk = 0;
  uint64_t linked[16];
  int32_t count = 16;
  char json[4096];
  int failures = 0;

  if (argc != 2) {
    fprintf(stderr, "usage: %s DATA_DIR\n", argv[0]);
    return 2;
  }
  tsrk_default_config(&config);
  config.data_dir = argv[1];
  db = tsrk_open(&config);
  if (db == NULL) {
    fprintf(stderr, "cannot open %s\n", argv[1]);
    return 1;
  }

  embedding[0] = 1.0f;
  tsrk_insert_chunk(db, "The supplier delivers 400 beakers by March.", embedding, 1, 1, &chunk);
  tsrk_object_put(db, "contract", "{\"title\":\"Glassware supply\",\"status\":\"open\"}",
                  &contract);
  tsrk_relation_add(db, "sourceDocument", contract, chunk);

  tsrk_object_get(db, contract, json, (int32_t)sizeof json);
  printf("get:     %s\n", json);
  tsrk_object_query(db, "contract", "status", "open", json, (int32_t)sizeof json, 10);
  printf("query:   %s\n", json);
  failures += strstr(json, "Glassware supply") == NULL;

  tsrk_relation_get_targets(db, "sourceDocument", contract, linked, &count);
  printf("targets: %d (chunk %llu)\n", (int)count,
         count > 0 ? (unsigned long long)linked[0] : 0ULL);
  failures += !(count == 1 && linked[0] == chunk);

  tsrk_object_remove(db, contract);
  count = 16;
  tsrk_relation_get_targets(db, "sourceDocument", contract, linked, &count);
  failures += tsrk_object_get(db, contract, json, (int32_t)sizeof json) != TSRK_ERR_NOT_FOUND;
  failures += count != 0;
  printf("removed: %s\n", failures == 0 ? "object and its relation are gone" : "FAILED");

  tsrk_close(db);
  return failures == 0 ? 0 : 1;
}
