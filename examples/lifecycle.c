/* Opens (or creates) a database in the directory given on the command line,
   saves it and closes it: the smallest complete use of the library. */
#include <stdio.h>
#include <tessark.h>

int main(int argc, char** argv) {
  tsrk_config config;
  tsrk_db* db;
  tsrk_status status;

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
  status = tsrk_save(db);
  printf("tessark %s: save returned %d (%s)\n", tsrk_version_string(), (int)status,
         tsrk_error_string(status));
  tsrk_close(db);
  return status == TSRK_OK ? 0 : 1;
}
