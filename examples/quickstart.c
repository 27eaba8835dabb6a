/*
 * The whole road in one program: open a database, make an embedder from the
 * shipped vocabulary, insert a small document page by page, then ask three
 * questions with the hybrid ranking (BM25, vector search and page evidence)
 * and print the ranked passages, how each was scored, and the context string
 * that would go to a language model. The last question is asked once more
 * with the classic ranking for comparison.
 *
 *   quickstart DATA_DIR VOCAB_FILE TEXT_FILE
 *
 * TEXT_FILE holds pages separated by lines that start with a form feed (as
 * the tessark tool reads text files); paragraphs are split into chunks of at
 * most 511 bytes on word boundaries.
 */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <tessark.h>

#define MAX_CHUNK 511

static char* read_all(const char* path) {
  FILE* f = fopen(path, "rb");
  char* data;
  long size;
  if (f == NULL) return NULL;
  if (fseek(f, 0, SEEK_END) != 0 || (size = ftell(f)) < 0 || fseek(f, 0, SEEK_SET) != 0) {
    fclose(f);
    return NULL;
  }
  data = malloc((size_t)size + 1);
  if (data != NULL && fread(data, 1, (size_t)size, f) != (size_t)size) {
    free(data);
    data = NULL;
  }
  if (data != NULL) data[size] = '\0';
  fclose(f);
  return data;
}

/* Inserts one paragraph as chunks of at most MAX_CHUNK bytes, cut at blanks. */
static int insert_paragraph(tsrk_db* db, tsrk_embedder* embedder, const char* text, size_t len,
                            uint32_t page, int* chunks) {
  char chunk[MAX_CHUNK + 1];
  while (len > 0) {
    size_t take = len;
    tsrk_status status;
    if (take > MAX_CHUNK) {
      take = MAX_CHUNK;
      while (take > 0 && text[take] != ' ') --take;
      if (take == 0) take = MAX_CHUNK; /* one word longer than a chunk */
    }
    memcpy(chunk, text, take);
    chunk[take] = '\0';
    status = tsrk_insert_text(db, embedder, chunk, 1, page, NULL);
    if (status != TSRK_OK) {
      fprintf(stderr, "insert failed: %s\n", tsrk_error_string(status));
      return -1;
    }
    ++*chunks;
    text += take;
    len -= take;
    while (len > 0 && *text == ' ') {
      ++text;
      --len;
    }
  }
  return 0;
}

static int insert_document(tsrk_db* db, tsrk_embedder* embedder, char* text) {
  uint32_t page = 1;
  int chunks = 0;
  char* line = strtok(text, "\n");
  for (; line != NULL; line = strtok(NULL, "\n")) {
    size_t len = strlen(line);
    if (line[0] == '\f') {
      ++page;
      continue;
    }
    if (len == 0) continue;
    if (insert_paragraph(db, embedder, line, len, page, &chunks) != 0) return -1;
  }
  return chunks;
}

static void ask(tsrk_db* db, tsrk_embedder* embedder, const char* question, int32_t ranking) {
  int32_t i;
  tsrk_query_options options;
  tsrk_results* results;
  tsrk_default_query_options(&options);
  options.top_k = 3;
  options.use_kg = 1;
  options.ranking = ranking;
  results = tsrk_query_text_ex(db, embedder, question, &options);
  printf("\nQ (%s): %s\n", ranking == TSRK_RANKING_HYBRID ? "hybrid" : "classic", question);
  if (results == NULL) {
    printf("   (query failed)\n");
    return;
  }
  for (i = 0; i < tsrk_result_count(results); ++i) {
    printf("  %d. doc %u page %u, score %.3f (bm25 %.2f, vector %.2f, page %.2f)%s: %.50s...\n",
           (int)i + 1, (unsigned)tsrk_result_doc_id(results, i),
           (unsigned)tsrk_result_page(results, i), (double)tsrk_result_score(results, i),
           (double)tsrk_result_bm25_score(results, i), (double)tsrk_result_vector_score(results, i),
           (double)tsrk_result_page_score(results, i),
           tsrk_result_is_expansion(results, i) ? " [graph]" : "", tsrk_result_text(results, i));
  }
  if (ranking == TSRK_RANKING_HYBRID) {
    printf("--- context ---\n%s--- end ---\n", tsrk_result_context_string(results));
  }
  tsrk_query_free(results);
}

int main(int argc, char** argv) {
  tsrk_config config;
  tsrk_db* db;
  tsrk_embedder* embedder;
  char* text;
  int chunks;

  if (argc != 4) {
    fprintf(stderr, "usage: %s DATA_DIR VOCAB_FILE TEXT_FILE\n", argv[0]);
    return 2;
  }
  text = read_all(argv[3]);
  if (text == NULL) {
    fprintf(stderr, "cannot read %s\n", argv[3]);
    return 1;
  }
  tsrk_default_config(&config);
  config.data_dir = argv[1];
  db = tsrk_open(&config);
  embedder = tsrk_embedder_create("no-model", argv[2], 0);
  if (db == NULL || embedder == NULL) {
    fprintf(stderr, "cannot open the database or load the vocabulary\n");
    free(text);
    tsrk_embedder_destroy(embedder);
    tsrk_close(db);
    return 1;
  }

  chunks = insert_document(db, embedder, text);
  free(text);
  if (chunks < 0) {
    tsrk_embedder_destroy(embedder);
    tsrk_close(db);
    return 1;
  }
  printf("inserted %d chunks\n", chunks);

  ask(db, embedder, "Who founded the tide observatory and when?", TSRK_RANKING_HYBRID);
  ask(db, embedder, "What is the Varrow seiche and why does it matter to ferries?",
      TSRK_RANKING_HYBRID);
  ask(db, embedder, "How did Tomas Ferreira protect Port Malden from storm surges?",
      TSRK_RANKING_HYBRID);
  ask(db, embedder, "How did Tomas Ferreira protect Port Malden from storm surges?",
      TSRK_RANKING_CLASSIC);

  tsrk_embedder_destroy(embedder);
  tsrk_close(db);
  return 0;
}
