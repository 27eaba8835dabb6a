/*
 * Tessark: an embedded, on-device retrieval database.
 *
 * This is the whole C interface. Every call checks its handle first (a NULL
 * handle gives TSRK_ERR_NULL_HANDLE, or NULL / 0 for calls that return a
 * pointer or a number), then its other pointers (TSRK_ERR_INVALID_ARGUMENT).
 * No error ever leaves a call as anything but a status code or a NULL result;
 * tsrk_errmsg then tells why, and tsrk_errsize how big a buffer would do.
 * Every destroy/free/close call accepts NULL and does nothing.
 *
 * Threads. The library starts no threads; every call does its work on the
 * caller's thread. One tsrk_db may be used from several threads at once: each
 * of its parts (chunks, vector index, pages, keyword index, knowledge graph,
 * objects, relations) has its own reader-writer lock, taken for the length of
 * one operation, so queries run side by side and writes wait only for the part
 * they change. A call that touches several parts (an insert touches five) is
 * not atomic as a whole: a query running beside it may see the chunk in some
 * parts and not yet in others (likewise an object being removed may still have
 * its relations for a moment), and tsrk_save beside writers saves each part as
 * it is at the moment that part is written. A batch insert is its single
 * inserts one after another: other calls may run between any two of them.
 * tsrk_open, tsrk_close and tsrk_close_unsaved must not overlap any other
 * call on the same handle, and tsrk_dir_repair must not overlap any handle
 * open on its directory. An embedder may serve any number of threads and
 * handles at once. A result set is read-only until tsrk_query_free, which
 * must not overlap reads of the same set. One sync handle must not be used
 * from two threads at once (its clock is a plain counter), and every sync
 * handle must be destroyed before its database handle is closed.
 * tsrk_set_log_level is not synchronised: call it before other threads use
 * the library.
 */
#ifndef TESSARK_H_
#define TESSARK_H_

#include <stddef.h>
#include <stdint.h>

/* Marks what the shared library exports; everything else is built hidden. */
#if defined(_WIN32)
#if defined(TSRK_BUILDING_LIBRARY)
#define TSRK_API __declspec(dllexport)
#else
#define TSRK_API __declspec(dllimport)
#endif
#else
#define TSRK_API __attribute__((visibility("default")))
#endif

#ifdef __cplusplus
extern "C" {
#endif

typedef enum tsrk_status {
  /* Success. */
  TSRK_OK = 0,
  /* The handle argument (db, embedder or sync, or the result set of
     tsrk_result_row_get) was NULL. Every call taking a handle and returning
     a status. */
  TSRK_ERR_NULL_HANDLE = 1,
  /* A file could not be written (tsrk_save, tsrk_sync_export_to_file),
     read (tsrk_sync_import_from_file) or copied aside (tsrk_dir_repair), an
     object's text held a number that cannot be converted or nesting deeper
     than 512 levels (tsrk_object_put), or any call returning a status stopped on an
     unexpected failure (except the two text sync calls, which say
     TSRK_ERR_SYNC). */
  TSRK_ERR_IO = 2,
  /* Memory ran out: every call that returns a status (a call that returns
     a pointer gives NULL instead). What the call had done stays done, as
     for any failure part-way. */
  TSRK_ERR_NO_MEMORY = 3,
  /* No live object has the id (tsrk_object_get, tsrk_object_remove), an
     end of a new edge is no live object and no stored chunk
     (tsrk_relation_add), there is no directory at the path (tsrk_dir_stats, tsrk_dir_verify,
     tsrk_dir_repair), or no row at the index (tsrk_result_row_get). */
  TSRK_ERR_NOT_FOUND = 4,
  /* A required pointer other than the handle was NULL or a buffer length
     below 1 (every call with pointer or buffer arguments), a negative count
     or a NULL text in a batch (tsrk_insert_text_batch,
     tsrk_insert_chunk_batch), a chunk text longer than 511 bytes (the
     insert calls), the caller's embedding held NaN or an
     infinity (tsrk_insert_chunk, tsrk_insert_chunk_batch), an object was
     refused (tsrk_object_put: text longer than 4094 bytes, or an "id" of
     2^64-1), or the answer did not fit the caller's buffer (tsrk_object_get,
     tsrk_object_query, tsrk_sync_export_delta, tsrk_dir_stats,
     tsrk_dir_verify, tsrk_dir_repair, tsrk_object_types, tsrk_relation_list;
     the buffer then holds "" and tsrk_errsize gives the size needed). */
  TSRK_ERR_INVALID_ARGUMENT = 5,
  /* The embedder could not embed the text (tsrk_embed_text,
     tsrk_insert_text, tsrk_insert_text_batch, tsrk_insert_document). Its
     text is "Embedder error". */
  TSRK_ERR_RUNTIME = 6,
  /* Exporting or merging a delta stopped on an unexpected failure
     (tsrk_sync_export_delta, tsrk_sync_apply_delta). A text
     that is no delta is not an error: it merges as far as it could be read. */
  TSRK_ERR_SYNC = 7
} tsrk_status;

/* Configuration, read once by tsrk_open. Start from tsrk_default_config. */
typedef struct tsrk_config {
  const char* data_dir;         /* existing directory; copied by tsrk_open */
  int32_t hnsw_m;               /* 16: neighbours per node above layer 0 */
  int32_t hnsw_ef_construction; /* 200: candidate width while inserting */
  int32_t hnsw_ef_search;       /* 64: candidate width while searching */
  float vector_weight;          /* 0.7: ranking weight of vector similarity */
  float page_weight;            /* 0.2: ranking weight of page proximity */
  float keyword_weight;         /* 0.1: ranking weight of keyword overlap */
  int32_t max_context_tokens;   /* 3200: token budget of the context string */
  int32_t reserved_int;         /* 2: stored, unused */
  int32_t enable_kg;            /* 1: extract entities and expand queries */
  void* reserved_ptr;           /* NULL: stored, unused */
} tsrk_config;

typedef struct tsrk_db tsrk_db;
typedef struct tsrk_results tsrk_results;
typedef struct tsrk_embedder tsrk_embedder;
typedef struct tsrk_sync tsrk_sync;

/* ---- lifecycle ----------------------------------------------------------- */

/* Fills every field with its default. NULL is ignored. */
TSRK_API void tsrk_default_config(tsrk_config* config);

/*
 * Opens the database in config->data_dir. A directory of the mapped format
 * (TSRK_FORMAT_MAPPED, what a new directory gets; see tsrk_open_ex) is
 * opened by mapping "records.bin", "texts.bin", "vectors.bin", "graph.bin",
 * "keywords.bin" and "entities.bin" (and the tails saves appended,
 * "records.tail.bin" and "vectors.tail.bin") and checking their headers,
 * sizes and save stamps; offsets and neighbour indices are checked where
 * they are read, and nothing else is read until a call needs it (the
 * "kg.bin" of a directory saved before "entities.bin" existed included). A
 * directory of the classic format has its six files ("chunks.bin",
 * "hnsw.bin", "page.bin", "kg.bin", "objects.bin", "relations.bin") read
 * whole, and the keyword index rebuilt from the stored chunk texts (it has
 * no file). A missing or damaged file leaves its part empty and is
 * reported on stderr; the open goes on. A file that was refused or read only
 * in part is moved aside to "<name>.damaged" by the first save that would
 * replace it. An index whose file was refused, or that disagrees with the
 * chunk store, is rebuilt from the chunk store. A save that a killed
 * process left unfinished is completed if all its files were written, else
 * dropped, and its temporary files are removed. Returns NULL only for a
 * NULL config or data_dir, or when the open itself fails (out of memory).
 * Close the handle with tsrk_close.
 */
TSRK_API tsrk_db* tsrk_open(const tsrk_config* config);

/* How a data directory keeps its chunks and indexes. */
typedef enum tsrk_format {
  /* What a directory without chunk files gets: TSRK_FORMAT_MAPPED. */
  TSRK_FORMAT_DEFAULT = 0,
  /* "chunks.bin", "hnsw.bin" and "page.bin", read whole into memory at open,
     the keyword index rebuilt from the chunk texts. */
  TSRK_FORMAT_CLASSIC = 1,
  /* "records.bin", "texts.bin", "vectors.bin", "graph.bin", "keywords.bin"
     and "entities.bin", mapped and read in place: an open reads headers and
     checks offsets, and memory holds only what changed since. Each
     embedding is stored once, each text at its own length; a save appends
     what it can to "records.tail.bin" and "vectors.tail.bin". */
  TSRK_FORMAT_MAPPED = 2
} tsrk_format;

/* Options of tsrk_open_ex. Set struct_size to sizeof(tsrk_open_options);
   later versions only append fields. */
typedef struct tsrk_open_options {
  uint32_t struct_size; /* sizeof(tsrk_open_options) as compiled */
  /* TSRK_FORMAT_*: the format of a directory that has no chunk files yet.
     A directory that has some keeps its own (see tsrk_upgrade). */
  int32_t format;
} tsrk_open_options;

/*
 * tsrk_open with options; a NULL options is tsrk_open. NULL also for a
 * struct_size other than sizeof(tsrk_open_options) or an unknown format.
 * "objects.bin" and "relations.bin" are the same in both formats.
 */
TSRK_API tsrk_db* tsrk_open_ex(const tsrk_config* config, const tsrk_open_options* options);

/* The handle's format, TSRK_FORMAT_CLASSIC or TSRK_FORMAT_MAPPED; 0 for NULL. */
TSRK_API int32_t tsrk_db_format(const tsrk_db* db);

/*
 * Converts the directory config->data_dir to TSRK_FORMAT_MAPPED: it is
 * opened, written in the mapped format beside the classic files, the new
 * files are checked in full, and only then are "chunks.bin", "hnsw.bin" and
 * "page.bin" removed. A directory of the mapped format already is left
 * alone (stale classic files beside it are removed). A kill at any moment
 * leaves one complete directory, of either format: the mapped files are put
 * in place together, and from then on they are the ones an open reads.
 * Must not run while the directory is open. TSRK_OK when the directory is
 * in the mapped format; TSRK_ERR_NOT_FOUND for a missing directory;
 * TSRK_ERR_IO when a file could not be written or the new files failed
 * their check (the classic files are then kept and still read);
 * TSRK_ERR_INVALID_ARGUMENT for a NULL config or data_dir.
 */
TSRK_API tsrk_status tsrk_upgrade(const tsrk_config* config);

/*
 * Writes every file of the database; the new files replace the old ones
 * together, so that a crash at any moment leaves either all old or all new
 * files. Returns TSRK_ERR_IO if any file could not be written (then no file
 * is replaced: the previous save stays intact), TSRK_ERR_NULL_HANDLE for NULL.
 * Once deleted slots pass half of the vector index of at most 10,000 chunks,
 * the index is first rebuilt without them (see tsrk_compact); a larger one
 * waits for tsrk_compact (the rebuild inserts every chunk again: about 30 s
 * for 50,000).
 */
TSRK_API tsrk_status tsrk_save(tsrk_db* db);

/*
 * Rebuilds the vector index without the slots that removals and re-inserts
 * left behind (searches step over them, saves carry them), then saves as
 * tsrk_save does. tsrk_save does this by itself once those slots pass half
 * of an index of at most 10,000 chunks. Object, relation and chunk
 * tombstones stay: another device may not have seen the removals yet.
 * Chunk inserts and removals wait while the index is rebuilt; queries
 * meanwhile may miss chunks.
 */
TSRK_API tsrk_status tsrk_compact(tsrk_db* db);

/* Saves as tsrk_save does (reporting nothing), then frees the handle. */
TSRK_API void tsrk_close(tsrk_db* db);

/* The library version, "major.minor.patch". Static; never freed. */
TSRK_API const char* tsrk_version_string(void);

/* Text of a status code; "Unknown error" outside 0..7. Static; never freed. */
TSRK_API const char* tsrk_error_string(int status);

/*
 * Why the last failed call on this thread failed: the specific reason
 * ("object text of 5000 bytes is longer than 4094", "buffer of 100 bytes
 * too small: 2,345 needed", "no object with id 7", "Cannot open
 * /data/objects.bin for writing", "text is NULL"), "" when no call on this thread has
 * failed yet. A call has failed when it returned a status other than
 * TSRK_OK, or NULL from a call whose NULL means failure (tsrk_open,
 * tsrk_open_ex, tsrk_embedder_create, tsrk_sync_create and the query
 * calls). A successful call leaves it as it was, so read it right after
 * the failure, before the next call on the thread; calls that return
 * nothing (tsrk_close and the other destroy calls, the setters) and the
 * result set accessors never set it. Kept per thread, like errno: a
 * failure on one thread never shows on another, and the calls without a
 * handle (tsrk_open, tsrk_dir_stats, ...) report the same way. Owned by the
 * library; valid until the next failing call on this thread.
 */
TSRK_API const char* tsrk_errmsg(void);

/*
 * After a call failed because the caller's buffer was too small (status
 * TSRK_ERR_INVALID_ARGUMENT, the buffer holding ""), the buffer size in
 * bytes, terminating zero included, that the answer needs; 0 when the last
 * failed call on this thread failed for any other reason, or none has. The
 * size may exceed INT32_MAX, which no buffer length can reach. The answer
 * is the one of that moment: a change made between the two calls may need
 * more, so retry in a loop:
 *
 *   int32_t length = 4096;
 *   char* buffer = malloc(length);
 *   tsrk_status status;
 *   while ((status = tsrk_object_get(db, id, buffer, length)) ==
 *              TSRK_ERR_INVALID_ARGUMENT &&
 *          tsrk_errsize() > length && tsrk_errsize() <= INT32_MAX) {
 *     length = (int32_t)tsrk_errsize();
 *     buffer = realloc(buffer, length);  (check for NULL in real code)
 *   }
 *   if (status != TSRK_OK) fprintf(stderr, "%s\n", tsrk_errmsg());
 *
 * tsrk_dir_repair reports the size after it repaired: a second call repairs
 * what is left and gives its own account.
 */
TSRK_API int64_t tsrk_errsize(void);

/* Levels of the library's log lines, for tsrk_set_log_level and the callback. */
#define TSRK_LOG_ERROR 1 /* "[Tessark ERROR] ..." */
#define TSRK_LOG_INFO 2  /* "[Tessark INFO]  ..." */

/*
 * The process-wide log level: lines of a level above it are not written
 * (TSRK_LOG_ERROR for errors only, 0 or less for none). Initially
 * TSRK_LOG_INFO: every line.
 */
TSRK_API void tsrk_set_log_level(int level);

/*
 * Routes the library's log lines to fn instead of standard error: fn gets
 * the line's level, the line as it would be written (prefix, component and
 * message, without the line feed; valid during the call only) and user. It
 * may be called from any thread that calls into the library, one line at a
 * time, and must not call back into the library. NULL restores standard
 * error. The level still applies.
 */
typedef void (*tsrk_log_callback)(int32_t level, const char* line, void* user);
TSRK_API void tsrk_set_log_callback(tsrk_log_callback fn, void* user);

/* ---- chunks and vector queries ----------------------------------------- */

/*
 * Stores a chunk and indexes it everywhere: text of at most 511 bytes, an
 * embedding of 384 floats, and the caller's document and page numbers. The
 * new id (1, 2, ... never reused) goes to *out_chunk_id when that is not
 * NULL. TSRK_ERR_INVALID_ARGUMENT for NULL text or embedding, a text longer
 * than 511 bytes (nothing is cut: split longer texts into passages first),
 * or an embedding holding NaN or an infinity; TSRK_ERR_IO when indexing failed (the steps
 * already done stay done, *out_chunk_id is not written). A chunk the keyword
 * index has no room for (it holds 2^23 chunks at once) is refused with
 * TSRK_ERR_IO before anything is stored.
 */
TSRK_API tsrk_status tsrk_insert_chunk(tsrk_db* db, const char* text, const float* embedding,
                                       uint32_t doc_id, uint32_t page_number,
                                       uint64_t* out_chunk_id);

/*
 * Inserts count chunks as count calls of tsrk_insert_chunk would, in order:
 * item i is texts[i] with the 384 floats at embeddings + 384 * i, doc_ids[i]
 * and page_numbers[i]; its id goes to out_chunk_ids[i] when out_chunk_ids is
 * not NULL. The ids, the stored state and the log lines are those of the
 * single calls. The first item that fails ends the batch: the items before
 * it stay inserted, the ones after it are not tried, and the call returns
 * that item's status (TSRK_ERR_INVALID_ARGUMENT also for a NULL text).
 * *out_done, when out_done is not NULL, is written on every return: the
 * number of items inserted (0 when the arguments were refused).
 * TSRK_ERR_INVALID_ARGUMENT for NULL texts, embeddings, doc_ids or
 * page_numbers (whatever the count) or a negative count; a count of 0
 * inserts nothing and returns TSRK_OK.
 */
TSRK_API tsrk_status tsrk_insert_chunk_batch(tsrk_db* db, int32_t count, const char* const* texts,
                                             const float* embeddings, const uint32_t* doc_ids,
                                             const uint32_t* page_numbers, uint64_t* out_chunk_ids,
                                             int32_t* out_done);

/* Removes the chunk from every index. TSRK_OK also for an unknown id. */
TSRK_API tsrk_status tsrk_remove_chunk(tsrk_db* db, uint64_t chunk_id);

/*
 * The top_k best chunks for a query embedding (384 floats), ranked by vector
 * similarity, page proximity and keyword overlap with query_text (may be
 * NULL), followed by up to five chunks found through the knowledge graph
 * when enable_kg is on. top_k <= 0 gives an empty set. NULL for a NULL
 * handle or embedding, an embedding holding NaN or an infinity, or an error.
 * The set owns copies of everything, stays valid after tsrk_close, and is
 * freed with tsrk_query_free.
 */
TSRK_API tsrk_results* tsrk_query_vector(tsrk_db* db, const float* embedding,
                                         const char* query_text, int32_t top_k);

/* Number of rows; 0 for NULL. */
TSRK_API int32_t tsrk_result_count(const tsrk_results* results);
/* Owned by results; valid until tsrk_query_free(results). "" if out of range. */
TSRK_API const char* tsrk_result_text(const tsrk_results* results, int32_t index);
/* Final ranking score; 0 if out of range. */
TSRK_API float tsrk_result_score(const tsrk_results* results, int32_t index);
/* 0 if out of range. */
TSRK_API uint64_t tsrk_result_chunk_id(const tsrk_results* results, int32_t index);
/* 0 if out of range. */
TSRK_API uint32_t tsrk_result_page(const tsrk_results* results, int32_t index);
/* Page-labelled blocks cut to max_context_tokens; owned by results. "" for NULL. */
TSRK_API const char* tsrk_result_context_string(const tsrk_results* results);
/* Frees the set. NULL is ignored. */
TSRK_API void tsrk_query_free(tsrk_results* results);

/* ---- text ----------------------------------------------------------------- */

/*
 * An embedder that turns text into deterministic unit-length embeddings by
 * hashing WordPiece ids of the vocabulary at vocab_path (one token per line).
 * A NULL vocab_path means the vocabulary installed with the library: under
 * the data directory of the prefix it was built for
 * (share/tessark/vocab.txt; `pkg-config --variable=vocab tessark` tells),
 * else under share/tessark beside the directory the library was loaded
 * from. model_path is only reported; n is unused. NULL when model_path is
 * NULL or the vocabulary cannot be loaded. Independent of any database; may serve
 * several threads and handles at once. Free with tsrk_embedder_destroy.
 */
TSRK_API tsrk_embedder* tsrk_embedder_create(const char* model_path, const char* vocab_path,
                                             int32_t n);
/* NULL is ignored. */
TSRK_API void tsrk_embedder_destroy(tsrk_embedder* embedder);

/* Writes 384 floats. TSRK_ERR_NULL_HANDLE for a NULL embedder. */
TSRK_API tsrk_status tsrk_embed_text(tsrk_embedder* embedder, const char* text,
                                     float* out_embedding);

/*
 * Embeds the text and inserts it as tsrk_insert_chunk does.
 * TSRK_ERR_NULL_HANDLE for a NULL db or embedder, TSRK_ERR_INVALID_ARGUMENT
 * for a NULL text or one longer than 511 bytes (refused before it is
 * embedded), TSRK_ERR_RUNTIME when the embedding failed.
 */
TSRK_API tsrk_status tsrk_insert_text(tsrk_db* db, tsrk_embedder* embedder, const char* text,
                                      uint32_t doc_id, uint32_t page_number,
                                      uint64_t* out_chunk_id);

/*
 * Inserts count texts as count calls of tsrk_insert_text would, in order:
 * item i is texts[i] with doc_ids[i] and page_numbers[i]; its id goes to
 * out_chunk_ids[i] when out_chunk_ids is not NULL. The ids, the stored
 * state and the log lines are those of the single calls; one call saves an
 * interpreter or a foreign-function layer its per-call cost on every item.
 * The first item that fails ends the batch: the items before it stay
 * inserted, the ones after it are not tried, and the call returns that
 * item's status (TSRK_ERR_INVALID_ARGUMENT also for a NULL text). *out_done,
 * when out_done is not NULL, is written on every return: the number of
 * items inserted (0 when the arguments were refused). TSRK_ERR_NULL_HANDLE
 * for a NULL db or embedder; TSRK_ERR_INVALID_ARGUMENT for NULL texts,
 * doc_ids or page_numbers (whatever the count) or a negative count; a count
 * of 0 inserts nothing and returns TSRK_OK.
 */
TSRK_API tsrk_status tsrk_insert_text_batch(tsrk_db* db, tsrk_embedder* embedder, int32_t count,
                                            const char* const* texts, const uint32_t* doc_ids,
                                            const uint32_t* page_numbers, uint64_t* out_chunk_ids,
                                            int32_t* out_done);

/* What tsrk_insert_document stored. */
typedef struct tsrk_document_info {
  uint64_t object_id; /* the "document" object; 0 when no path was given */
  uint32_t pages;     /* pages that hold at least one chunk */
  uint32_t chunks;    /* chunks inserted */
} tsrk_document_info;

/*
 * Splits a whole text of any length into pages and chunks and inserts each
 * chunk as tsrk_insert_text does, under doc_id and its page (numbered from
 * 1). A form feed starts a page; with markdown non-zero a level-1 or level-2
 * heading ("# ", "## ") outside a fenced code block does too, and opens its
 * page. Pages with nothing but white space are dropped. A page's paragraphs
 * (blank-line separated, white space collapsed) are packed into chunks of at
 * most 511 bytes; a longer paragraph is cut after the last sentence end that
 * fits, else the last space, else before the last whole UTF-8 character.
 *
 * With a path (or title) the document is recorded: a "document" object
 * {"path","doc_id","pages","chunks"} with a "sourceDocument" relation to each
 * chunk, and the _ex queries label its passages with the path. A document
 * already recorded under the same path is replaced: its chunks are removed
 * and its object keeps its id. With path NULL only the chunks are stored.
 *
 * TSRK_ERR_NULL_HANDLE for a NULL db or embedder; TSRK_ERR_INVALID_ARGUMENT
 * for a NULL text, or a text holding a NUL byte or bytes that are not UTF-8
 * (nothing is stored then). A text with no words stores nothing and returns
 * TSRK_OK with 0 chunks. When a chunk cannot be inserted, the chunks of this
 * call are removed again, a document recorded before stays as it was, and
 * the chunk's status is returned. *out, when not NULL, is written on every
 * TSRK_OK.
 */
TSRK_API tsrk_status tsrk_insert_document(tsrk_db* db, tsrk_embedder* embedder, const char* text,
                                          size_t length, uint32_t doc_id, const char* path,
                                          int32_t markdown, tsrk_document_info* out);

/*
 * Embeds the text and queries as tsrk_query_vector does, with the text as
 * query text; knowledge-graph expansion only when use_kg is non-zero and the
 * database has enable_kg on. NULL on any NULL argument, a text without a word
 * (an ASCII letter or digit, or any character beyond ASCII), or failure.
 */
TSRK_API tsrk_results* tsrk_query_text(tsrk_db* db, tsrk_embedder* embedder, const char* text,
                                       int32_t top_k, int32_t use_kg);

/* ---- query options and score parts --------------------------------------- */

/*
 * Two ranking modes. TSRK_RANKING_HYBRID scores passages with BM25 over a
 * keyword index of the stored texts (ASCII letters and digits, lowercased,
 * common words dropped, light English stemming), fuses that list with the
 * vector search, and mixes in the BM25 of each passage's whole page (its
 * document id and page number):
 *   fused = bm25_weight * bm25' + vector_weight * vector'
 *   mixed = (1 - page_mix) * fused + page_mix * page'
 *   words = (mixed + phrase_weight * phrase' + prose_weight * prose')
 *           / (1 + phrase_weight + prose_weight)
 *   score = (words + feedback_weight * feedback') / (1 + feedback_weight)
 * where bm25' and vector' are min-max normalised over the bm25_depth and
 * vector_depth best candidates (0 for a candidate missing from a list). The
 * page_depth best pages of the whole index by page BM25 bring every passage
 * they hold into the candidates, and page' is the BM25 of a candidate's page
 * min-max normalised over the candidates' pages (a page without a query word
 * counts 0). phrase' is the share of the question's pairs of adjacent words
 * (in order, common words left out, stemmed as the keyword index does) that
 * the passage holds in the same order; a question of one word has no pairs,
 * and leaves phrase_weight out of both sums. prose' is the share of the
 * passage's words that are common words, divided by a quarter and capped at
 * 1: sentences score 1, while menus, indexes, tables of contents and lists
 * of links that merely name the question's words score little. feedback' is
 * the passage's BM25 over the three terms of the best passage by `words`
 * (not the question's own, and held by another chunk) with the highest
 * frequency times idf, divided by the best candidate's.
 * TSRK_RANKING_CLASSIC is the ranking of tsrk_query_vector and tsrk_query_text (vector similarity,
 * page proximity and keyword overlap with the tsrk_config weights); through the _ex calls it
 * returns exactly what they return, and it ignores the hybrid fields.
 */
#define TSRK_RANKING_CLASSIC 0
#define TSRK_RANKING_HYBRID 1

/* Options of one query. Start from tsrk_default_query_options, which sets
   struct_size; later versions only append fields. */
typedef struct tsrk_query_options {
  uint32_t struct_size;     /* sizeof(tsrk_query_options) as compiled */
  int32_t top_k;            /* 10: rows before expansion; <= 0 gives none */
  int32_t use_kg;           /* 0: append knowledge-graph rows (needs enable_kg) */
  int32_t ranking;          /* TSRK_RANKING_HYBRID or TSRK_RANKING_CLASSIC */
  float bm25_weight;        /* 0.8: in [0, 1] */
  float vector_weight;      /* 0.2: in [0, 1] */
  float page_mix;           /* 0.6: in [0, 1] */
  int32_t bm25_depth;       /* 50: BM25 candidates, 0 to 10000 */
  int32_t vector_depth;     /* 50: vector candidates, 0 to 10000 */
  int32_t page_depth;       /* 3: best pages whose passages join, 0 to 10000 */
  float bm25_k1;            /* 1.1: term-frequency saturation, in [0, 10] */
  float bm25_b;             /* 0.9: length normalisation, in [0, 1] */
  const char* object_type;  /* NULL: no object filter (both modes) */
  const char* object_field; /* NULL: every object of the type */
  const char* object_value; /* NULL: every object of the type */
  int32_t keep_copies;      /* 0: passages of the same text rank once (hybrid) */
  float phrase_weight;      /* 0.1: in [0, 1] (a reserved 0 in earlier versions) */
  float prose_weight;       /* 0.3: in [0, 1] */
  float feedback_weight;    /* 0.05: in [0, 1] */
} tsrk_query_options;

/*
 * Fills every field with its default (hybrid ranking). NULL is ignored.
 * The hybrid ranking lists passages of the same text once, at the best of
 * their places, and counts the other candidates that hold it in the row's
 * "copies" (the same manual page shipped under two names, a licence in
 * every package); keep_copies non-zero lists every copy.
 * When object_type is set, only passages linked by "sourceDocument"
 * relations (either direction) to the objects of that type whose top-level
 * field has the value are ranked; when no such passage exists the query is
 * not narrowed. Pointers in the options are read during the call only.
 *
 * The options grow with new versions, so the call goes through
 * tsrk_default_query_options_sized with the size the caller compiled: the
 * macro below passes it. The sized call fills at most struct_size bytes
 * (the fields that fit; every size a version had is known) and sets
 * struct_size to what it filled, 0 for a size no version had. The plain
 * function, which programs built before keep_copies existed call, fills the
 * fields up to object_value (72 bytes on 64-bit targets) and nothing after.
 */
TSRK_API void tsrk_default_query_options_sized(tsrk_query_options* options, uint32_t struct_size);
TSRK_API void tsrk_default_query_options(tsrk_query_options* options);
#define tsrk_default_query_options(options) \
  tsrk_default_query_options_sized((options), (uint32_t)sizeof(*(options)))

/*
 * tsrk_query_vector with options: the caller's embedding (384 floats) and
 * the query text (may be NULL, then no passage matches by keywords).
 * NULL options mean the defaults. NULL for a NULL handle or embedding, an
 * embedding holding NaN or an infinity, a struct_size other than
 * sizeof(tsrk_query_options), an unknown ranking, a weight or depth out of
 * its range, or an error. Free the set with tsrk_query_free. The context
 * string labels a passage whose document is recorded (a "document" object
 * with its "doc_id", as tsrk_insert_document records one) with the object's
 * "title", else the last part of its "path", and the page:
 * "[tide_tables.md, page 5] ..."; other passages, and every passage of the
 * calls without _ex, as "[Page 5] ...".
 */
TSRK_API tsrk_results* tsrk_query_vector_ex(tsrk_db* db, const float* embedding,
                                            const char* query_text,
                                            const tsrk_query_options* options);

/* Embeds the text and queries as tsrk_query_vector_ex does. NULL also for a
   NULL embedder or text, a text without a word (an ASCII letter or digit, or
   any character beyond ASCII), or when the embedding failed. */
TSRK_API tsrk_results* tsrk_query_text_ex(tsrk_db* db, tsrk_embedder* embedder, const char* text,
                                          const tsrk_query_options* options);

/* Document id of the row's chunk; 0 if out of range. */
TSRK_API uint32_t tsrk_result_doc_id(const tsrk_results* results, int32_t index);
/* Embedding similarity, 1 - distance; 0 if out of range or an expansion row. */
TSRK_API float tsrk_result_vector_score(const tsrk_results* results, int32_t index);
/* Hybrid: the passage's BM25 (unnormalised). Classic: 0. 0 if out of range. */
TSRK_API float tsrk_result_bm25_score(const tsrk_results* results, int32_t index);
/* Hybrid: page evidence in [0, 1]. Classic: page proximity to the best hit.
   0 if out of range. */
TSRK_API float tsrk_result_page_score(const tsrk_results* results, int32_t index);
/* Hybrid: the score before the page mix. Classic: the final score. 0 if out
   of range. */
TSRK_API float tsrk_result_fused_score(const tsrk_results* results, int32_t index);
/* 1 when the row was added by knowledge-graph expansion (all its scores are
   0), else 0; 0 if out of range. */
TSRK_API int32_t tsrk_result_is_expansion(const tsrk_results* results, int32_t index);

/* One row of a result set, everything the accessors above give, in one call.
   Set struct_size to sizeof(tsrk_result_row) before the call; later
   versions only append fields. */
typedef struct tsrk_result_row {
  uint32_t struct_size; /* sizeof(tsrk_result_row) as compiled */
  uint32_t doc_id;      /* tsrk_result_doc_id */
  uint64_t chunk_id;    /* tsrk_result_chunk_id */
  const char* text;     /* tsrk_result_text: owned by the set, valid until tsrk_query_free */
  uint32_t page;        /* tsrk_result_page */
  float score;          /* tsrk_result_score */
  float vector_score;   /* tsrk_result_vector_score */
  float bm25_score;     /* tsrk_result_bm25_score */
  float page_score;     /* tsrk_result_page_score */
  float fused_score;    /* tsrk_result_fused_score */
  int32_t is_expansion; /* tsrk_result_is_expansion */
  int32_t copies;       /* other candidates of the same text left out (hybrid); else 0 */
} tsrk_result_row;

/*
 * Copies row index of the set into *out (struct_size stays as it was).
 * TSRK_ERR_NULL_HANDLE for NULL results, TSRK_ERR_INVALID_ARGUMENT for a
 * NULL out or a struct_size other than sizeof(tsrk_result_row),
 * TSRK_ERR_NOT_FOUND for an index outside 0..tsrk_result_count - 1. *out is
 * left untouched on every error.
 */
TSRK_API tsrk_status tsrk_result_row_get(const tsrk_results* results, int32_t index,
                                         tsrk_result_row* out);

/* ---- objects and relations ---------------------------------------------- */

/*
 * Objects are JSON texts stored under a type name (cut to 63 bytes). The
 * reader is lenient: it reads what it can of a malformed text and never
 * rejects it; only an unconvertible number or nesting deeper than 512
 * levels fails (TSRK_ERR_IO). Every string escape is read (\uXXXX to UTF-8,
 * surrogate pairs joined, a lone surrogate as U+FFFD). Text handed back is
 * compact JSON with members in byte order of their keys, control characters
 * escaped and everything else, non-ASCII included, as raw UTF-8. No call
 * returns memory the caller must free.
 */

/*
 * Stores the object; its id goes to *out_id when that is not NULL. A
 * numeric "id" member chooses the id (replacing the object stored under it),
 * otherwise the next id of this device's own range is taken: each
 * directory draws a device number at random when it is first changed, and
 * its automatic ids are that number's 31 low bits times 2^32 plus a count
 * from 1, so objects created on two devices never share an id (ids stay
 * below 2^63; objects stored before keep theirs). The change is stamped for
 * sync by itself, so the next delta carries it (see the sync calls). TSRK_ERR_INVALID_ARGUMENT for
 * a NULL text or type, a compact text longer than 4094 bytes, or an "id" of 2^64-1; nothing is
 * stored then.
 */
TSRK_API tsrk_status tsrk_object_put(tsrk_db* db, const char* type_name, const char* json_text,
                                     uint64_t* out_id);

/*
 * Copies the object, with "id" and "_type" members added, into buffer as a
 * NUL-terminated text; the bytes after it are zeroed. TSRK_ERR_NOT_FOUND for
 * an unknown or removed id. When the text does not fit in length - 1 bytes
 * the buffer holds "" and the call returns TSRK_ERR_INVALID_ARGUMENT.
 */
TSRK_API tsrk_status tsrk_object_get(tsrk_db* db, uint64_t id, char* buffer, int32_t length);

/*
 * Removes the object (it stays as a tombstone, stamped with the device's
 * next sync clock, so the removal travels with the next delta) and every
 * relation edge from or to its id. TSRK_ERR_NOT_FOUND for an id never
 * stored.
 */
TSRK_API tsrk_status tsrk_object_remove(tsrk_db* db, uint64_t id);

/*
 * A JSON array of at most limit objects of the type, each with its "id"
 * member: those whose top-level field has the value (a string's own text or
 * a number's compact text, e.g. "42") when field and value are both given,
 * else all objects of the type. Buffer rules as tsrk_object_get; an unknown
 * type gives "[]".
 */
TSRK_API tsrk_status tsrk_object_query(tsrk_db* db, const char* type_name, const char* field,
                                       const char* value, char* buffer, int32_t length,
                                       int32_t limit);

/*
 * Adds the edge from_id -name-> to_id (name cut to 63 bytes); an edge
 * already present is not added twice. Each end must be a live object or a
 * stored chunk (a "sourceDocument" edge joins a document object to its
 * chunks): TSRK_ERR_NOT_FOUND, and nothing added, when either id is
 * neither. Edges merged from a delta are not checked: their objects may
 * arrive later.
 */
TSRK_API tsrk_status tsrk_relation_add(tsrk_db* db, const char* name, uint64_t from_id,
                                       uint64_t to_id);

/*
 * Removes the edge from_id -name-> to_id; the removal travels with the next
 * delta. TSRK_ERR_NOT_FOUND when there is no such edge.
 */
TSRK_API tsrk_status tsrk_relation_remove(tsrk_db* db, const char* name, uint64_t from_id,
                                          uint64_t to_id);

/*
 * The targets of from_id under name, in the order the edges were added. On
 * entry *count is the capacity of out_ids; on return the number of ids
 * written. Targets beyond the capacity are not reported, and a full array is
 * not a failure (TSRK_OK; tsrk_errsize is not set): when *count comes back
 * equal to the capacity, the list may have been cut. A capacity of 0 writes
 * no id (out_ids may then be NULL) and sets *count to the number of targets,
 * the capacity that holds them all; a negative capacity writes nothing and
 * leaves *count as it was.
 */
TSRK_API tsrk_status tsrk_relation_get_targets(tsrk_db* db, const char* name, uint64_t from_id,
                                               uint64_t* out_ids, int32_t* count);

/* The sources pointing at to_id under name, in the order the edges were
   added; *count as for tsrk_relation_get_targets. */
TSRK_API tsrk_status tsrk_relation_get_sources(tsrk_db* db, const char* name, uint64_t to_id,
                                               uint64_t* out_ids, int32_t* count);

/*
 * Listings of what the database holds, as JSON text in the caller's buffer
 * (buffer rules as tsrk_object_get: an answer that does not fit in
 * length - 1 bytes leaves "" and returns TSRK_ERR_INVALID_ARGUMENT, and
 * tsrk_errsize gives the length that would do).
 *
 * tsrk_object_types: {"type": count, ...} of the live objects, types in
 * byte order; a type whose objects were all removed is left out; "{}" for
 * none.
 *
 * tsrk_relation_list: [{"from_id":F,"relation_name":"N","to_id":T}, ...],
 * the edges of the name (cut to 63 bytes as tsrk_relation_add cuts it), or
 * of every name when name is NULL (names in byte order); each name's edges
 * in the order they were added. "[]" for none.
 */
TSRK_API tsrk_status tsrk_object_types(tsrk_db* db, char* buffer, int32_t length);
TSRK_API tsrk_status tsrk_relation_list(tsrk_db* db, const char* name, char* buffer,
                                        int32_t length);

/* ---- sync between devices ---------------------------------------------------- */

/*
 * Devices exchange changes as JSON deltas that the application carries by
 * its own means (a shared folder, a file transfer, its own server).
 *
 * What a delta carries. Every change stored on a device, made there (object
 * put and remove, relation add and remove, chunk insert and remove; each
 * stamped by itself) or merged from another device, takes the next number
 * of that device's sequence. A delta since N carries everything stored after
 * N: object records (removals as tombstones), relation edges and their
 * removals, chunks and their removals. Its "to_clock" is the sequence when
 * the export began. Keep, per peer, the to_clock of the last delta that peer
 * received, and export since it: the peer then gets everything new,
 * including what this device merged from others, so changes travel through
 * any chain of devices or one device that all others exchange with.
 *
 * The conflict rule. Every object, edge and chunk (chunks are known by their
 * document, page and text) keeps the version of its last change: the clock
 * of the device that made it, and that device's number. A merge keeps, per
 * object, edge or chunk, the copy with the greater version: the higher
 * clock, on equal clocks the greater device number. A removal is such a
 * copy too. A change made on a device has a higher clock than every version
 * that device holds of it, so it wins over what it replaced. Every device
 * keeps the same copy whatever order deltas arrive in, and a delta applied
 * twice or out of order changes nothing further. The device number is kept
 * in "sync.bin"; a directory copied to a second device keeps it, so give a
 * copy that lives on as its own device a fresh directory and a first sync.
 *
 * Deltas of the library before versions were kept still apply: their
 * elements read with clock 0 for edges and chunks and a device number
 * derived from the sender's id. That library reads these deltas too (it
 * skips the members it does not know, removals among them).
 */

/*
 * A sync handle over db for this device's id ("device-default" when
 * device_id is NULL), which names the sender in its deltas. NULL for a NULL
 * db or on failure. Destroy it with tsrk_sync_destroy before closing db.
 */
TSRK_API tsrk_sync* tsrk_sync_create(tsrk_db* db, const char* device_id);
/* NULL is ignored. */
TSRK_API void tsrk_sync_destroy(tsrk_sync* sync);

/*
 * Marks an object as changed on this device: it is stamped anew, so the
 * next delta carries it and it wins over the copies other devices hold.
 * tsrk_object_put and tsrk_object_remove stamp by themselves; this call is
 * for an application that wants an object sent again. TSRK_OK also for an
 * unknown id (nothing changes).
 */
TSRK_API tsrk_status tsrk_sync_record_mutated(tsrk_sync* sync, uint64_t object_id);

/*
 * Chunks that arrive in merges are stored in the chunk store only unless an
 * embedder is set: then each is embedded from its text and indexed as
 * tsrk_insert_text would (vector index, pages, knowledge graph), so queries
 * find it. The embedder is not copied and must stay alive until it is
 * replaced, set to NULL (back to storing only) or the sync handle is
 * destroyed.
 */
TSRK_API tsrk_status tsrk_sync_set_embedder(tsrk_sync* sync, tsrk_embedder* embedder);

/*
 * The delta of changes after since_clock as NUL-terminated JSON text; the
 * bytes after it are zeroed. When it does not fit in length - 1 bytes the
 * buffer holds "" and the call returns TSRK_ERR_INVALID_ARGUMENT.
 */
TSRK_API tsrk_status tsrk_sync_export_delta(tsrk_sync* sync, uint64_t since_clock, char* buffer,
                                            int32_t length);

/*
 * Merges a delta exported by another device, element by element as the
 * text is read: the merge holds one element at a time, not a copy of the
 * whole delta. The counts of object records written and skipped go to the
 * pointers that are not NULL. A text that is not a delta merges as far as
 * it could be read (often nothing) and still returns TSRK_OK; an
 * unconvertible number in it merges nothing and writes one error line.
 */
TSRK_API tsrk_status tsrk_sync_apply_delta(tsrk_sync* sync, const char* delta_json,
                                           int32_t* out_applied, int32_t* out_skipped);

/* The same delta written to a file, replaced atomically. TSRK_ERR_IO when it
   cannot be written. */
TSRK_API tsrk_status tsrk_sync_export_to_file(tsrk_sync* sync, const char* path,
                                              uint64_t since_clock);
/* Reads the delta in a file and merges it as tsrk_sync_apply_delta does.
   TSRK_ERR_IO when it cannot be opened. */
TSRK_API tsrk_status tsrk_sync_import_from_file(tsrk_sync* sync, const char* path);

/* The device's sequence: the number of the last change stored here, which an
   export now would give as its to_clock. 0 for NULL. */
TSRK_API uint64_t tsrk_sync_current_clock(tsrk_sync* sync);

/* ---- maintenance ---------------------------------------------------------- */

/*
 * Frees the handle without saving: what changed since the last tsrk_save is
 * dropped and no file is touched. For readers, and for writers that stop
 * half-way and want the files to keep their last saved state. NULL is
 * ignored.
 */
TSRK_API void tsrk_close_unsaved(tsrk_db* db);

/*
 * The three calls below read the files of a data directory from disk, not
 * through a handle: an open handle's unsaved changes are not seen, and a
 * directory being saved meanwhile may be seen half old, half new. They take
 * no handle, so a NULL data_dir, config or buffer, or a length below 1, gives
 * TSRK_ERR_INVALID_ARGUMENT; no directory at the path gives
 * TSRK_ERR_NOT_FOUND (the buffer then holds ""). Text goes to the buffer as
 * for tsrk_object_get: NUL-terminated, never cut ("" and
 * TSRK_ERR_INVALID_ARGUMENT when it does not fit).
 */

/*
 * Figures of every file as one JSON object: "files" (per file: name,
 * present, bytes, version, records, intact), "chunks" (count, documents,
 * pages), "hnsw" (live, deleted_slots, max_level, nodes_per_level, m, max_m0,
 * ef_construction), "page_index" (entries), "knowledge_graph" (entities,
 * related_entities, mentions), "objects" (live, tombstones, by_type),
 * "relations" (edges, by_name) and "problems" (how many tsrk_dir_verify
 * would report).
 */
TSRK_API tsrk_status tsrk_dir_stats(const char* data_dir, char* buffer, int32_t length);

/*
 * Checks every file: magic, version, counts against the file size, the
 * CRC-32 where the file has one, each chunk's seal (which part of a chunk
 * was damaged), the neighbour indices and list sizes of the vector index,
 * and that the files agree (every chunk is in the vector index with its
 * embedding and in the page index with its page, neither index nor the
 * knowledge graph names a chunk the chunk store lacks, every relation's ends
 * are objects or chunks, and every chunk with a "sourceDocument" relation
 * has its document object). A chunk merged by sync without an embedder is in
 * no index and is reported too; so is a chunk a repair kept unverified. A
 * missing file is an empty component. The buffer gets one line per problem
 * ("file: what is wrong\n"), "" when the directory is clean; the number of
 * problems goes to *out_problems when that is not NULL. TSRK_OK whether or
 * not something is wrong; TSRK_ERR_IO on an unexpected failure.
 */
TSRK_API tsrk_status tsrk_dir_verify(const char* data_dir, char* buffer, int32_t length,
                                     int32_t* out_problems);

/*
 * Finishes or drops an interrupted save first, as tsrk_open would, then
 * rebuilds the vector index, page index and (when config->enable_kg is on)
 * knowledge graph of config->data_dir from its chunk store, with the
 * config's HNSW parameters, and rewrites a damaged chunk store, object store
 * or relation file from what can be read of it. Each file is copied to
 * "<name>.before-repair" (or ".before-repair.1", ...) before it is replaced.
 * When nothing of the chunk store can be read, no file is touched.
 *
 * Nothing is rebuilt from bytes that failed their check. Every chunk record
 * carries a seal (CRC-32s of its text, embedding and place); in a damaged
 * chunk store a chunk whose embedding fails its seal gets it back from the
 * old vector index when that copy matches, else is embedded again from its
 * text when it was inserted as text (tsrk_insert_text) and an embedder is
 * given to tsrk_dir_repair_with_embedder; a chunk whose embedding cannot be
 * had again is dropped, and one whose text or place fails its seal is kept
 * as it is (verify goes on reporting it: remove it or insert it again). Chunks
 * written by an older library have no seal: in a file that failed its CRC-32
 * they are kept, and marked unverified (which verify reports) unless the
 * embedder computes their embedding again from their text.
 *
 * Then verifies: the buffer gets one line per action, then "could not
 * restore:" and one line per kind of thing lost (chunks dropped, objects or
 * edges that could not be read, object records kept from a file that failed
 * its CRC-32), then "still wrong:" and the problems verify still finds; the
 * number of lines under both headings goes to *out_problems when that is
 * not NULL. No handle may be open on the directory meanwhile. TSRK_ERR_IO
 * when a copy could not be made (the file is then not replaced) or on an
 * unexpected failure.
 *
 * A directory of the mapped format is repaired through an open and a save:
 * "graph.bin", "vectors.bin" and "keywords.bin" are rebuilt from the chunk
 * files, and refused files go aside as "<name>.damaged". Chunk files that
 * fail their checks ("records.bin", "texts.bin", "vectors.bin") are left as
 * they are and listed under "could not restore:".
 */
TSRK_API tsrk_status tsrk_dir_repair(const tsrk_config* config, char* buffer, int32_t length,
                                     int32_t* out_problems);

/*
 * tsrk_dir_repair with an embedder (may be NULL) to embed chunks again from
 * their text. It must use the vocabulary the chunks were embedded with; one
 * intact chunk inserted as text is embedded first to check that, and on a
 * mismatch no chunk is embedded again (the buffer says so).
 */
TSRK_API tsrk_status tsrk_dir_repair_with_embedder(const tsrk_config* config,
                                                   tsrk_embedder* embedder, char* buffer,
                                                   int32_t length, int32_t* out_problems);

#ifdef __cplusplus
}
#endif

#endif /* TESSARK_H_ */
