/*
 * Runs queries straight through the C interface and prints what they return,
 * in the form test_c_parity.py prints the package's answers, so the two can
 * be compared line by line.
 *
 *   c_parity DATA_DIR VOCAB_FILE < QUERIES
 *
 * One query per line, fields separated by '|':
 *   call|top_k|use_kg|ranking|bm25_weight|vector_weight|page_mix|bm25_depth|
 *   vector_depth|page_depth|bm25_k1|bm25_b|object_type|object_field|object_value|text
 * call is "text" (tsrk_query_text), "vector" (tsrk_query_vector with the
 * embedder's embedding), "text_ex" or "vector_ex". Empty fields keep the
 * defaults of tsrk_default_query_options (or NULL for the object filter).
 */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <tessark.h>

/* A query line therefore needs at least 15 separators. The query text is the last field and takes
   the rest of the line, so it may contain '|' itself. */
#define FIELDS 16

/* Keeps a text on one output line. Backslashes are doubled so that a real line feed, printed as
   \n, differs from a backslash followed by the letter n, printed as \\n. */
static void print_escaped(const char* text) {
  for (; *text; ++text) {
    if (*text == '\n') {
      fputs("\\n", stdout);
    } else if (*text == '\\') {
      fputs("\\\\", stdout);
    } else {
      putchar(*text);
    }
  }
}

/* A NULL set prints "NULL" and no context line, while an empty set prints only the context line,
   so a failed query and one without hits stay distinguishable. */
static void print_results(tsrk_results* results) {
  int32_t i;
  if (results == NULL) {
    puts("NULL");
    return;
  }
  for (i = 0; i < tsrk_result_count(results); ++i) {
    /* Nine significant digits are enough to tell any two different float values apart, so equal
       printed scores mean equal floats rather than merely close ones. */
    printf("%llu %u %u %.9g %.9g %.9g %.9g %.9g %d ",
           (unsigned long long)tsrk_result_chunk_id(results, i), tsrk_result_doc_id(results, i),
           tsrk_result_page(results, i), (double)tsrk_result_score(results, i),
           (double)tsrk_result_vector_score(results, i), (double)tsrk_result_bm25_score(results, i),
           (double)tsrk_result_page_score(results, i), (double)tsrk_result_fused_score(results, i),
           tsrk_result_is_expansion(results, i));
    print_escaped(tsrk_result_text(results, i));
    putchar('\n');
  }
  fputs("context ", stdout);
  print_escaped(tsrk_result_context_string(results));
  putchar('\n');
}

int main(int argc, char** argv) {
  tsrk_config config;
  tsrk_db* db;
  tsrk_embedder* embedder;
  char line[4096];
  if (argc != 3) {
    fprintf(stderr, "usage: c_parity DATA_DIR VOCAB_FILE < QUERIES\n");
    return 2;
  }
  /* Has to come before data_dir is set: the struct starts uninitialised, and this call supplies
     the other settings. */
  tsrk_default_config(&config);
  config.data_dir = argv[1];
  db = tsrk_open(&config);
  embedder = tsrk_embedder_create("hashed", argv[2], 0);
  if (db == NULL || embedder == NULL) {
    fprintf(stderr, "cannot open the database or the embedder\n");
    return 1;
  }
  while (fgets(line, sizeof line, stdin) != NULL) {
    char* field[FIELDS];
    char* cursor = line;
    int n;
    tsrk_query_options options;
    float embedding[384];
    tsrk_results* results = NULL;
    /* strcspn returns the full length when there is no line feed, so a last line without one just
       has its terminator rewritten. */
    line[strcspn(line, "\n")] = '\0';
    /* Splits the line in place: each separator becomes a NUL and the fields point into `line`,
       valid until the next fgets. For example, "text|5||..." gives field[0] "text", field[1] "5"
       and field[2] "". */
    for (n = 0; n < FIELDS; ++n) {
      field[n] = cursor;
      cursor = n + 1 < FIELDS ? strchr(cursor, '|') : NULL;
      if (cursor != NULL) *cursor++ = '\0';
      if (cursor == NULL && n + 1 < FIELDS) {
        fprintf(stderr, "query line has too few fields\n");
        return 1;
      }
    }
    tsrk_default_query_options(&options);
    /* An empty field points at a NUL, so the default stays. A given "0" is not empty and does
       override it. */
    if (*field[1]) options.top_k = atoi(field[1]);
    if (*field[2]) options.use_kg = atoi(field[2]);
    if (*field[3]) options.ranking = atoi(field[3]);
    if (*field[4]) options.bm25_weight = strtof(field[4], NULL);
    if (*field[5]) options.vector_weight = strtof(field[5], NULL);
    if (*field[6]) options.page_mix = strtof(field[6], NULL);
    if (*field[7]) options.bm25_depth = atoi(field[7]);
    if (*field[8]) options.vector_depth = atoi(field[8]);
    if (*field[9]) options.page_depth = atoi(field[9]);
    if (*field[10]) options.bm25_k1 = strtof(field[10], NULL);
    if (*field[11]) options.bm25_b = strtof(field[11], NULL);
    if (*field[12]) options.object_type = field[12];
    if (*field[13]) options.object_field = field[13];
    if (*field[14]) options.object_value = field[14];
    if (strcmp(field[0], "text") == 0) {
      /* The plain calls take their few settings as arguments; the ranking, weight, depth and
         object fields of the line have no effect on them. */
      results = tsrk_query_text(db, embedder, field[15], options.top_k, options.use_kg);
    } else if (strcmp(field[0], "text_ex") == 0) {
      results = tsrk_query_text_ex(db, embedder, field[15], &options);
    } else if (tsrk_embed_text(embedder, field[15], embedding) != TSRK_OK) {
      fprintf(stderr, "cannot embed the query\n");
      return 1;
    } else if (strcmp(field[0], "vector") == 0) {
      results = tsrk_query_vector(db, embedding, field[15], options.top_k);
    } else {
      /* Reached for every call name other than the three compared above. The embedding was filled
         by the tsrk_embed_text condition, which runs for both vector calls. */
      results = tsrk_query_vector_ex(db, embedding, field[15], &options);
    }
    print_results(results);
    tsrk_query_free(results);
  }
  tsrk_embedder_destroy(embedder);
  tsrk_close(db);
  return 0;
}
