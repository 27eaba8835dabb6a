/* Compiled as C99 with -Werror: proves the public header is plain C. */
#include <stdio.h>
#include <string.h>

#include "tessark.h"

static int failures = 0;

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
  (void)argc;
  (void)argv;

  tsrk_default_config(&config);
  CHECK(config.hnsw_m == 16);
  CHECK(config.enable_kg == 1);
  CHECK(strcmp(tsrk_version_string(), "1.0.0") == 0);
  CHECK(strcmp(tsrk_error_string(TSRK_ERR_SYNC), "Sync error") == 0);
  CHECK(tsrk_open(NULL) == NULL);
  CHECK(tsrk_save(NULL) == TSRK_ERR_NULL_HANDLE);
  tsrk_close(NULL);

  /* An empty data_dir names files in the current directory; use "." so
     the test leaves nothing behind in odd places. */
  config.data_dir = ".";
  db = tsrk_open(&config);
  CHECK(db != NULL);
  tsrk_close(db);

  if (failures == 0) printf("c_header_test: all checks passed\n");
  return failures == 0 ? 0 : 1;
}
