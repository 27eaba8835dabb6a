/*
 * Tessark: an embedded, on-device retrieval database.
 *
 * This is the whole C interface. Every call checks its handle first (a NULL
 * handle gives TSRK_ERR_NULL_HANDLE, or NULL / 0 for calls that return a
 * pointer or a number), then its other pointers (TSRK_ERR_INVALID_ARGUMENT).
 * No error ever leaves a call as anything but a status code or a NULL result.
 * Every destroy/free/close call accepts NULL and does nothing.
 */
#ifndef TESSARK_H_
#define TESSARK_H_

#include <stdint.h>

#if defined(_WIN32)
#if defined(TSRK_BUILDING_LIBRARY)
#define TSRK_C_API __declspec(dllexport)
#else
#define TSRK_C_API __declspec(dllimport)
#endif
#else
#define TSRK_C_API __attribute__((visibility("default")))
#endif

#ifdef __cplusplus
extern "C" {
#endif

typedef enum tsrk_status {
    TSRK_OK = 0,
    TSRK_ERR_NULL_HANDLE = 1,
    TSRK_ERR_IO = 2,
    TSRK_ERR_NO_MEMORY = 3,
    TSRK_ERR_NOT_FOUND = 4,
    TSRK_ERR_INVALID_ARGUMENT = 5,
    TSRK_ERR_RUNTIME = 6,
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

/* ---- lifecycle ----------------------------------------------------------- */

/* Fills every field with its default. NULL is ignored. */
TSRK_C_API void tsrk_default_config(tsrk_config* config);

/*
 * Opens the database in config->data_dir and loads its six files. A missing
 * or damaged file leaves its part empty and is reported on stderr; the open
 * goes on. Returns NULL only for a NULL config or data_dir, or when the open
 * itself fails (out of memory). Close the handle with tsrk_close.
 */
TSRK_C_API tsrk_db* tsrk_open(const tsrk_config* config);

/*
 * Writes every file of the database, each replaced atomically. Returns
 * TSRK_ERR_IO if any file could not be written (the previous version of that
 * file stays intact), TSRK_ERR_NULL_HANDLE for NULL.
 */
TSRK_C_API tsrk_status tsrk_save(tsrk_db* db);

/* Saves as tsrk_save does (reporting nothing), then frees the handle. */
TSRK_C_API void tsrk_close(tsrk_db* db);

/* "1.0.0". Static; never freed. */
TSRK_C_API const char* tsrk_version_string(void);

/* Text of a status code; "Unknown error" outside 0..7. Static; never freed. */
TSRK_C_API const char* tsrk_error_string(int status);

/* Stores the process-wide log level. Every log line is written regardless. */
TSRK_C_API void tsrk_set_log_level(int level);

#ifdef __cplusplus
}
#endif

#endif /* TESSARK_H_ */
