/*
 * The SQLite FTS5 side of bench/format_bench.sh: the same passages in an FTS5
 * table with the Porter tokenizer, as SQLite ships it (Debian's libsqlite3),
 * built and asked as its users do. One JSON line per subcommand:
 *
 *   fts5_bench build --db=FILE --passages=FILE [--count=N] [--copies=K]
 *       a new database file: the first N passages (all by default), K times,
 *       copy c > 0 with " (copy c)" appended, rowid = item number + 1 (the
 *       chunk ids of a one-thread Tessark build), one transaction, then the
 *       table's 'optimize' (its segments merged into one)
 *   fts5_bench open --db=FILE
 *       sqlite3_open_v2 and the prepare of the query (which reads the
 *       schema), timed in this fresh process
 *   fts5_bench query1 --db=FILE --question=TEXT
 *       open, one query, every row read: for timing a fresh process
 *   fts5_bench query --db=FILE --questions=FILE [--count=1000] [--passes=2]
 *       RssAnon before and after the open and after the questions, p50 / p95
 *
 * A question becomes its words ([A-Za-z0-9]+) less common words, each quoted
 * and joined with OR, ranked by bm25() with LIMIT 10: the query of
 * eval/man_eval.py.
 */
#include <ctype.h>
#include <math.h>
#include <sqlite3.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>

static double now_ms(void) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return (double)t.tv_sec * 1e3 + (double)t.tv_nsec / 1e6;
}

static void fail(const char* what, const char* detail) {
  fprintf(stderr, "fts5_bench: %s%s%s\n", what, detail ? ": " : "", detail ? detail : "");
  exit(1);
}

/* The value of --name=value among the arguments, or NULL. */
static const char* arg(int argc, char** argv, const char* name) {
  size_t len = strlen(name);
  for (int i = 2; i < argc; ++i) {
    if (strncmp(argv[i], "--", 2) == 0 && strncmp(argv[i] + 2, name, len) == 0 &&
        argv[i][2 + len] == '=') {
      return argv[i] + 3 + len;
    }
  }
  return NULL;
}

static const char* required(int argc, char** argv, const char* name) {
  const char* v = arg(argc, argv, name);
  if (!v) fail("missing argument", name);
  return v;
}

static long number(int argc, char** argv, const char* name, long fallback) {
  const char* v = arg(argc, argv, name);
  return v ? strtol(v, NULL, 10) : fallback;
}

static long status_kb(const char* field) {
  FILE* f = fopen("/proc/self/status", "r");
  char line[256];
  long kb = 0;
  size_t len = strlen(field);
  while (f && fgets(line, sizeof line, f)) {
    if (strncmp(line, field, len) == 0) {
      kb = strtol(line + len, NULL, 10);
      break;
    }
  }
  if (f) fclose(f);
  return kb;
}

/* Lines of a file, newline removed; at most `limit`. */
static char** read_lines(const char* path, long limit, long* count) {
  FILE* f = fopen(path, "r");
  if (!f) fail("cannot read", path);
  long cap = 1024, n = 0;
  char** lines = malloc(sizeof(char*) * (size_t)cap);
  char* line = NULL;
  size_t size = 0;
  ssize_t got;
  while (n < limit && (got = getline(&line, &size, f)) >= 0) {
    if (got > 0 && line[got - 1] == '\n') line[got - 1] = '\0';
    if (n == cap) {
      cap *= 2;
      lines = realloc(lines, sizeof(char*) * (size_t)cap);
    }
    lines[n++] = strdup(line);
  }
  free(line);
  fclose(f);
  *count = n;
  return lines;
}

static int compare_double(const void* a, const void* b) {
  double x = *(const double*)a, y = *(const double*)b;
  return x < y ? -1 : x > y;
}

static double percentile(double* values, long n, double p) {
  qsort(values, (size_t)n, sizeof(double), compare_double);
  long index = (long)ceil(p * (double)n) - 1;
  if (index < 0) index = 0;
  if (index >= n) index = n - 1;
  return values[index];
}

static const char* const kStop[] = {
    "the",   "a",    "an",   "is",    "in",    "of",   "and",   "to",    "for",    "with", "on",
    "at",    "by",   "it",   "or",    "as",    "be",   "was",   "are",   "were",   "been", "has",
    "have",  "had",  "do",   "does",  "did",   "will", "would", "could", "should", "may",  "might",
    "can",   "this", "that", "these", "those", "he",   "she",   "they",  "we",     "you",  "i",
    "me",    "my",   "his",  "her",   "its",   "not",  "how",   "what",  "why",    "when", "where",
    "which", "who",  "whom", "whose", "there", NULL};

static int stopword(const char* word, size_t len) {
  for (const char* const* s = kStop; *s; ++s) {
    if (strlen(*s) != len) continue;
    size_t i = 0;
    while (i < len && tolower((unsigned char)word[i]) == (*s)[i]) ++i;
    if (i == len) return 1;
  }
  return 0;
}

/* The MATCH expression for a question; "" when no word is left. */
static void match_expression(const char* question, char* out, size_t cap) {
  size_t used = 0;
  out[0] = '\0';
  for (const char* p = question; *p;) {
    if (!isalnum((unsigned char)*p)) {
      ++p;
      continue;
    }
    const char* start = p;
    while (*p && isalnum((unsigned char)*p)) ++p;
    size_t len = (size_t)(p - start);
    if (stopword(start, len)) continue;
    int wrote = snprintf(out + used, cap - used, "%s\"%.*s\"", used ? " OR " : "", (int)len, start);
    if (wrote < 0 || (size_t)wrote >= cap - used) break;
    used += (size_t)wrote;
  }
}

static const char* kQuery =
    "SELECT rowid, text FROM passages WHERE passages MATCH ?1 ORDER BY bm25(passages) LIMIT 10";

static sqlite3* open_db(const char* path, int flags) {
  sqlite3* db = NULL;
  if (sqlite3_open_v2(path, &db, flags, NULL) != SQLITE_OK) fail("cannot open", path);
  return db;
}

static sqlite3_stmt* prepare(sqlite3* db, const char* sql) {
  sqlite3_stmt* stmt = NULL;
  if (sqlite3_prepare_v2(db, sql, -1, &stmt, NULL) != SQLITE_OK)
    fail("prepare", sqlite3_errmsg(db));
  return stmt;
}

static void exec(sqlite3* db, const char* sql) {
  char* error = NULL;
  if (sqlite3_exec(db, sql, NULL, NULL, &error) != SQLITE_OK) fail(sql, error);
}

/* Runs one question; returns the number of rows, adding their text bytes. */
static int ask(sqlite3* db, sqlite3_stmt* stmt, const char* question, size_t* bytes) {
  char expression[4096];
  match_expression(question, expression, sizeof expression);
  if (!expression[0]) return 0;
  sqlite3_bind_text(stmt, 1, expression, -1, SQLITE_TRANSIENT);
  int rows = 0, rc;
  while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
    *bytes += (size_t)sqlite3_column_bytes(stmt, 1);
    (void)sqlite3_column_text(stmt, 1);
    ++rows;
  }
  if (rc != SQLITE_DONE) fail("query", sqlite3_errmsg(db));
  sqlite3_reset(stmt);
  return rows;
}

static int run_build(int argc, char** argv) {
  const char* path = required(argc, argv, "db");
  long count;
  char** passages =
      read_lines(required(argc, argv, "passages"), number(argc, argv, "count", 1L << 40), &count);
  long copies = number(argc, argv, "copies", 1);
  remove(path);
  double start = now_ms();
  sqlite3* db = open_db(path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
  exec(db, "CREATE VIRTUAL TABLE passages USING fts5(text, tokenize='porter')");
  exec(db, "BEGIN");
  sqlite3_stmt* insert = prepare(db, "INSERT INTO passages(rowid, text) VALUES (?1, ?2)");
  char text[1024];
  long item = 0;
  for (long c = 0; c < copies; ++c) {
    for (long i = 0; i < count; ++i, ++item) {
      if (c == 0) {
        snprintf(text, sizeof text, "%s", passages[i]);
      } else {
        snprintf(text, sizeof text, "%s (copy %ld)", passages[i], c);
      }
      sqlite3_bind_int64(insert, 1, item + 1);
      sqlite3_bind_text(insert, 2, text, -1, SQLITE_STATIC);
      if (sqlite3_step(insert) != SQLITE_DONE) fail("insert", sqlite3_errmsg(db));
      sqlite3_reset(insert);
    }
  }
  sqlite3_finalize(insert);
  exec(db, "COMMIT");
  double insert_ms = now_ms() - start;
  double optimize_start = now_ms();
  exec(db, "INSERT INTO passages(passages) VALUES('optimize')");
  double optimize_ms = now_ms() - optimize_start;
  sqlite3_close(db);
  struct stat st;
  if (stat(path, &st) != 0) fail("stat", path);
  printf(
      "{\"command\":\"fts5_build\",\"sqlite\":\"%s\",\"rows\":%ld,\"insert_s\":%.1f,"
      "\"optimize_s\":%.1f,\"bytes\":%lld}\n",
      sqlite3_libversion(), item, insert_ms / 1e3, optimize_ms / 1e3, (long long)st.st_size);
  return 0;
}

static int run_open(int argc, char** argv) {
  const char* path = required(argc, argv, "db");
  double start = now_ms();
  sqlite3* db = open_db(path, SQLITE_OPEN_READONLY);
  sqlite3_stmt* stmt = prepare(db, kQuery);
  double ms = now_ms() - start;
  printf("{\"command\":\"fts5_open\",\"open_ms\":%.3f,\"rss_anon_kb\":%ld}\n", ms,
         status_kb("RssAnon:"));
  sqlite3_finalize(stmt);
  sqlite3_close(db);
  return 0;
}

static int run_query1(int argc, char** argv) {
  const char* question = required(argc, argv, "question");
  double start = now_ms();
  sqlite3* db = open_db(required(argc, argv, "db"), SQLITE_OPEN_READONLY);
  sqlite3_stmt* stmt = prepare(db, kQuery);
  size_t bytes = 0;
  int rows = ask(db, stmt, question, &bytes);
  sqlite3_finalize(stmt);
  sqlite3_close(db);
  printf("{\"command\":\"fts5_query1\",\"rows\":%d,\"text_bytes\":%zu,\"total_ms\":%.2f}\n", rows,
         bytes, now_ms() - start);
  return 0;
}

static int run_query(int argc, char** argv) {
  long count;
  char** questions =
      read_lines(required(argc, argv, "questions"), number(argc, argv, "count", 1000), &count);
  long passes = number(argc, argv, "passes", 2);
  long anon_base = status_kb("RssAnon:");
  double start = now_ms();
  sqlite3* db = open_db(required(argc, argv, "db"), SQLITE_OPEN_READONLY);
  sqlite3_stmt* stmt = prepare(db, kQuery);
  double open_ms = now_ms() - start;
  long anon_open = status_kb("RssAnon:");
  long anon_after = 0, file_after = 0;
  double* ms = malloc(sizeof(double) * (size_t)count);
  size_t bytes = 0;
  long rows = 0;
  printf("{\"command\":\"fts5_query\",\"questions\":%ld", count);
  for (long pass = 0; pass < passes; ++pass) {
    double sum = 0;
    for (long i = 0; i < count; ++i) {
      double t = now_ms();
      rows += ask(db, stmt, questions[i], &bytes);
      ms[i] = now_ms() - t;
      sum += ms[i];
    }
    if (pass == 0) {
      anon_after = status_kb("RssAnon:");
      file_after = status_kb("RssFile:");
    }
    double mean = sum / (double)count;
    double p50 = percentile(ms, count, 0.5), p95 = percentile(ms, count, 0.95);
    printf(",\"pass%ld_p50_ms\":%.3f,\"pass%ld_p95_ms\":%.3f,\"pass%ld_mean_ms\":%.3f", pass + 1,
           p50, pass + 1, p95, pass + 1, mean);
  }
  printf(
      ",\"rows\":%ld,\"open_ms\":%.3f,\"rss_anon_kb_base\":%ld,\"rss_anon_kb_open\":%ld,"
      "\"rss_anon_kb_after\":%ld,\"rss_file_kb_after\":%ld}\n",
      rows, open_ms, anon_base, anon_open, anon_after, file_after);
  sqlite3_finalize(stmt);
  sqlite3_close(db);
  return 0;
}

int main(int argc, char** argv) {
  if (argc < 2) {
    fprintf(stderr, "usage: fts5_bench build|open|query1|query --name=value...\n");
    return 2;
  }
  if (strcmp(argv[1], "build") == 0) return run_build(argc, argv);
  if (strcmp(argv[1], "open") == 0) return run_open(argc, argv);
  if (strcmp(argv[1], "query1") == 0) return run_query1(argc, argv);
  if (strcmp(argv[1], "query") == 0) return run_query(argc, argv);
  fail("unknown command", argv[1]);
  return 2;
}
