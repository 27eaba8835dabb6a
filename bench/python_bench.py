#!/usr/bin/env python3
"""What the Python package adds on top of the C calls it makes.

Builds a database of --chunks synthetic passages (10,000 by default), then
compiles a small C file against the library the package loaded, loads it into
this process, and times the same calls on the same handles from C and through
the package, taking turns call by call:

- queries: tsrk_query_text_ex (hybrid and classic), tsrk_query_vector_ex with
  a ready embedding, and tsrk_query_vector_ex with top_k 0, where the library
  does almost nothing and the difference is the package's whole cost; a bare
  ctypes call with no package as a reference;
- reading a result set: every row with every score part, and the context;
- a text query that sets three weights (its options are kept by value);
- inserts: tsrk_insert_text and tsrk_insert_chunk with a ready embedding (as
  an array.array, a float32 numpy array and a list), each side inserting the
  same passages into its own copy of the database; and as a control, C
  inserting into both copies, which shows the comparison's own error;
- batches: Database.insert_many with --batch items per call (texts, and
  embeddings as array.array rows, a float32 numpy 2-D array and list rows)
  against C inserting the same items as single calls and as one batch call,
  per item, each side's value the mean of a call made first and one made
  second; and as a control, C batch calls into both copies.

Then the package alone: its C calls pointed at stand-ins that return at once,
in a loop and one call at a time right after a real query (for insert_many,
per item of a batch).

Times are CPU time of the process per call, the fastest of --repeats for each
question and medians over the questions; the overhead is Python minus C. Run
it with the package importable (installed, or from this tree, which it finds
by itself along with build/release):

    /usr/bin/python3 bench/python_bench.py [--chunks N] [--queries N] [--inserts N] [--repeats N]
                                           [--batch N] [--batch-inserts N]
"""

from __future__ import annotations

import argparse
import ctypes
import os
import random
import shutil
import statistics
import subprocess
import sys
import tempfile
import time
from ctypes import c_char_p, c_int, c_void_p
from pathlib import Path
from typing import Callable, Dict, List, Sequence, Tuple

TREE = Path(__file__).resolve().parent.parent
try:
    import tessark
except ImportError:  # not installed: the tree's own package, over the tree's build
    sys.path.insert(0, str(TREE / "python"))
    import tessark

try:
    import numpy as np
except ImportError:
    np = None

C_SOURCE = r"""
#include <stdint.h>
#include <string.h>
#include <time.h>
#include <tessark.h>

/* The clock time.process_time_ns() reads on the Python side. */
static double cpu_ns(void) {
  struct timespec t;
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return (double)t.tv_sec * 1e9 + (double)t.tv_nsec;
}

/* What two clock reads cost with nothing between them. */
double timer_floor(void) {
  double best = 1e9;
  int i;
  for (i = 0; i < 1000; ++i) {
    double start = cpu_ns(), spent = cpu_ns() - start;
    if (spent < best) best = spent;
  }
  return best;
}

/* One query: 0 text hybrid, 1 text classic, 2 embedding hybrid, 3 embedding
   top_k 0, 4 text hybrid with three weights set. CPU nanoseconds of the call
   alone; -1 when it failed. */
double query_once(tsrk_db* db, tsrk_embedder* embedder, const char* text,
                  const float* embedding, int mode) {
  tsrk_query_options options;
  tsrk_results* results;
  double start, spent;
  tsrk_default_query_options(&options);
  if (mode == 1) options.ranking = TSRK_RANKING_CLASSIC;
  if (mode == 3) options.top_k = 0;
  if (mode == 4) {
    options.bm25_weight = 0.5f;
    options.vector_weight = 0.5f;
    options.page_mix = 0.3f;
  }
  start = cpu_ns();
  results = mode < 2 || mode == 4 ? tsrk_query_text_ex(db, embedder, text, &options)
                                  : tsrk_query_vector_ex(db, embedding, text, &options);
  spent = cpu_ns() - start;
  if (results == NULL) return -1;
  tsrk_query_free(results);
  return spent;
}

/* Reading every row of a hybrid text query with every score part, and the
   context: CPU nanoseconds of the reading alone. */
double read_once(tsrk_db* db, tsrk_embedder* embedder, const char* text) {
  volatile double sink = 0;
  tsrk_results* results = tsrk_query_text_ex(db, embedder, text, NULL);
  double start, spent;
  int32_t k, count;
  if (results == NULL) return -1;
  start = cpu_ns();
  count = tsrk_result_count(results);
  for (k = 0; k < count; ++k) {
    sink += (double)tsrk_result_chunk_id(results, k) + tsrk_result_doc_id(results, k) +
            tsrk_result_page(results, k) + (double)strlen(tsrk_result_text(results, k)) +
            tsrk_result_score(results, k) + tsrk_result_vector_score(results, k) +
            tsrk_result_bm25_score(results, k) + tsrk_result_page_score(results, k) +
            tsrk_result_fused_score(results, k) + tsrk_result_is_expansion(results, k);
  }
  sink += (double)strlen(tsrk_result_context_string(results));
  spent = cpu_ns() - start;
  tsrk_query_free(results);
  return spent;
}

/* One insert: tsrk_insert_text when embedding is NULL, else
   tsrk_insert_chunk. CPU nanoseconds of the call alone. */
double insert_once(tsrk_db* db, tsrk_embedder* embedder, const char* text,
                   const float* embedding, uint32_t page) {
  uint64_t id;
  double start = cpu_ns(), spent;
  tsrk_status status = embedding == NULL
                           ? tsrk_insert_text(db, embedder, text, 7, page, &id)
                           : tsrk_insert_chunk(db, text, embedding, 7, page, &id);
  spent = cpu_ns() - start;
  return status == TSRK_OK ? spent : -1;
}

/* n inserts: n single calls when batch is 0, else one batch call
   (tsrk_insert_text / _text_batch when embeddings is NULL, else
   tsrk_insert_chunk / _chunk_batch with 384 floats per item). CPU
   nanoseconds of the calls alone; -1 when one failed. */
double insert_many_once(tsrk_db* db, tsrk_embedder* embedder, int32_t n,
                        const char* const* texts, const float* embeddings,
                        const uint32_t* doc_ids, const uint32_t* pages, uint64_t* ids,
                        int batch) {
  int32_t i, done = 0;
  tsrk_status status = TSRK_OK;
  double start = cpu_ns(), spent;
  if (batch) {
    status = embeddings == NULL
                 ? tsrk_insert_text_batch(db, embedder, n, texts, doc_ids, pages, ids, &done)
                 : tsrk_insert_chunk_batch(db, n, texts, embeddings, doc_ids, pages, ids, &done);
  } else {
    for (i = 0; i < n && status == TSRK_OK; ++i) {
      status = embeddings == NULL
                   ? tsrk_insert_text(db, embedder, texts[i], doc_ids[i], pages[i], &ids[i])
                   : tsrk_insert_chunk(db, texts[i], embeddings + (size_t)384 * i, doc_ids[i],
                                       pages[i], &ids[i]);
    }
  }
  spent = cpu_ns() - start;
  return status == TSRK_OK ? spent : -1;
}

/* Stand-ins with the signatures of the C calls that return at once, so that
   timing the package over them times the package alone. */
static tsrk_results* kept_results;
void stub_keep(tsrk_results* results) { kept_results = results; }
tsrk_results* stub_query_text_ex(tsrk_db* db, tsrk_embedder* embedder, const char* text,
                                 const tsrk_query_options* options) {
  (void)db, (void)embedder, (void)text, (void)options;
  return kept_results;
}
tsrk_results* stub_query_vector_ex(tsrk_db* db, const float* embedding, const char* text,
                                   const tsrk_query_options* options) {
  (void)db, (void)embedding, (void)text, (void)options;
  return kept_results;
}
void stub_query_free(tsrk_results* results) { (void)results; }
tsrk_status stub_insert_text(tsrk_db* db, tsrk_embedder* embedder, const char* text,
                             uint32_t doc_id, uint32_t page, uint64_t* out_id) {
  (void)db, (void)embedder, (void)text, (void)doc_id, (void)page;
  if (out_id) *out_id = 1;
  return TSRK_OK;
}
tsrk_status stub_insert_chunk(tsrk_db* db, const char* text, const float* embedding,
                              uint32_t doc_id, uint32_t page, uint64_t* out_id) {
  (void)db, (void)text, (void)embedding, (void)doc_id, (void)page;
  if (out_id) *out_id = 1;
  return TSRK_OK;
}
static tsrk_status stub_batch(int32_t n, uint64_t* ids, int32_t* done) {
  int32_t i;
  for (i = 0; ids && i < n; ++i) ids[i] = (uint64_t)i + 1;
  if (done) *done = n;
  return TSRK_OK;
}
tsrk_status stub_insert_text_batch(tsrk_db* db, tsrk_embedder* embedder, int32_t n,
                                   const char* const* texts, const uint32_t* doc_ids,
                                   const uint32_t* pages, uint64_t* ids, int32_t* done) {
  (void)db, (void)embedder, (void)texts, (void)doc_ids, (void)pages;
  return stub_batch(n, ids, done);
}
tsrk_status stub_insert_chunk_batch(tsrk_db* db, int32_t n, const char* const* texts,
                                    const float* embeddings, const uint32_t* doc_ids,
                                    const uint32_t* pages, uint64_t* ids, int32_t* done) {
  (void)db, (void)texts, (void)embeddings, (void)doc_ids, (void)pages;
  return stub_batch(n, ids, done);
}
"""


def vocabulary_words(path: Path) -> List[str]:
    words = []
    for line in path.read_text(encoding="utf-8").splitlines():
        if line.isalpha() and line.isascii() and len(line) >= 3:
            words.append(line)
    return words


def make_passages(words: Sequence[str], count: int, rng: random.Random) -> List[str]:
    # Word frequencies fall off with rank as in real text, so BM25 sees common
    # and rare terms alike.
    weights = [1.0 / (rank + 10) for rank in range(len(words))]
    passages = []
    for _ in range(count):
        text = " ".join(rng.choices(words, weights, k=rng.randint(30, 70)))
        passages.append(text.encode()[:511].decode(errors="ignore").rsplit(" ", 1)[0])
    return passages


class CCalls:
    """The C side: C_SOURCE compiled into a shared object that links the very
    library the package loaded. Each function times its C call inside C, so
    reaching it through ctypes costs the C side nothing."""

    def __init__(self, work: Path) -> None:
        cc = os.environ.get("CC") or shutil.which("cc") or shutil.which("gcc")
        if cc is None:
            sys.exit("python_bench: a C compiler is needed for the C side of the comparison")
        source = work / "c_calls.c"
        source.write_text(C_SOURCE)
        shared = work / "c_calls.so"
        library = os.path.realpath(tessark.library_path())
        subprocess.run(
            [
                cc,
                "-std=gnu99",
                "-O2",
                "-shared",
                "-fPIC",
                "-I",
                str(TREE / "include"),
                str(source),
                "-o",
                str(shared),
                library,
            ],
            check=True,
        )
        # The package's copy is already in the process, so the shared object's
        # reference to the library resolves to it.
        lib = ctypes.CDLL(str(shared))
        for name, args in (
            ("timer_floor", []),
            ("query_once", [c_void_p, c_void_p, c_char_p, c_void_p, c_int]),
            ("read_once", [c_void_p, c_void_p, c_char_p]),
            ("insert_once", [c_void_p, c_void_p, c_char_p, c_void_p, ctypes.c_uint32]),
            (
                "insert_many_once",
                [c_void_p, c_void_p, ctypes.c_int32] + [c_void_p] * 5 + [c_int],
            ),
        ):
            fn = getattr(lib, name)
            fn.restype = ctypes.c_double
            fn.argtypes = args
            setattr(self, name, fn)
        self.stubs = lib


def python_timer_floor() -> float:
    clock = time.process_time_ns
    best = 1e9
    for _ in range(1000):
        start = clock()
        best = min(best, clock() - start)
    return best


def handles(db: tessark.Database, embedder: tessark.Embedder) -> Tuple[int, int]:
    # Internal attributes: the C side must run on the very handles the package uses.
    return db._guard.handle, embedder._guard.handle


def checked(value: float) -> float:
    if value < 0:
        sys.exit("python_bench: a C call failed")
    return value


def python_query(db: tessark.Database, mode: int, question: str, vector, bare=None) -> float:
    # The set is kept past the second clock read: the C side frees its set
    # after its clock stops too.
    clock = time.process_time_ns
    if mode == 0:
        start = clock()
        results = db.query(question)
    elif mode == 1:
        start = clock()
        results = db.query(question, mode="classic")
    elif mode == 2:
        start = clock()
        results = db.query(vector, text=question)
    elif mode == 3:
        start = clock()
        results = db.query(vector, top_k=0, text=question)
    elif mode == 4:
        start = clock()
        results = db.query(question, bm25_weight=0.5, vector_weight=0.5, page_mix=0.3)
    else:
        # No package: the C call through ctypes with its arguments made
        # beforehand, as the least any Python caller pays.
        lib, options, handle, embedder_handle, data = bare
        if mode == 7:
            # The package's own preparation for a query runs first, untimed,
            # to show what it leaves the library call to pay.
            db.query(vector, top_k=0, text=question)
        start = clock()
        results = lib.query_text_ex(handle, embedder_handle, data, options)
        spent = clock() - start
        lib.query_free(results)
        return spent
    spent = clock() - start
    del results
    return spent


def python_read(db: tessark.Database, question: str) -> float:
    results = db.query(question)
    start = time.process_time_ns()
    rows = results.to_list()
    context = results.context
    spent = time.process_time_ns() - start
    assert rows and context
    return spent


def own_work(
    c: CCalls,
    db: tessark.Database,
    questions: List[str],
    vectors: List,
    texts: List[str],
    rounds: int,
    batch: int,
) -> List[Tuple[str, float, float, int]]:
    """CPU nanoseconds per call of the package alone: its calls into the
    library are pointed at stand-ins that return at once (what remains of
    the C side is a few nanoseconds). First in a loop of such calls, fastest
    of the rounds; then the median of calls made each right after a real
    query straight through C, which leaves the caches as a real call would.
    For insert_many, per item of a call with ``batch`` items."""
    lib = tessark._library.load()
    names = (
        "query_text_ex",
        "query_vector_ex",
        "query_free",
        "insert_text",
        "insert_chunk",
        "insert_text_batch",
        "insert_chunk_batch",
    )
    saved = {name: getattr(lib, name) for name in names}
    real_results = saved["query_text_ex"](
        db._guard.handle, db.embedder._guard.handle, questions[0].encode(), None
    )
    c.stubs.stub_keep(real_results)
    for name in names:
        stub = getattr(c.stubs, "stub_" + name)
        stub.restype = saved[name].restype
        stub.argtypes = saved[name].argtypes
        setattr(lib, name, stub)
    forms = [("array.array('f')", vectors)]
    if np is not None:
        forms.append(
            ("float32 numpy array", [np.frombuffer(v, dtype=np.float32).copy() for v in vectors])
        )
    forms.append(("list", [list(v) for v in vectors]))
    cases: List[Tuple[str, Callable[[int], object]]] = [
        ("query, text, hybrid", lambda i: db.query(questions[i])),
        (
            "query, text, classic, use_kg",
            lambda i: db.query(questions[i], mode="classic", use_kg=True),
        ),
        (
            "query, text, hybrid, three weights set",
            lambda i: db.query(questions[i], bm25_weight=0.5, vector_weight=0.5, page_mix=0.3),
        ),
        (
            "query, embedding (array.array('f')), hybrid",
            lambda i: db.query(vectors[i], text=questions[i]),
        ),
        ("insert, text", lambda i: db.insert_text(texts[i], 7, i)),
    ]
    for label, given in forms:
        cases.append(
            (
                f"insert, embedding as {label}",
                lambda i, given=given: db.insert(texts[i], given[i], 7, i),
            )
        )
    # Batches of `batch` items made of the texts and embeddings above.
    reps = -(-batch // len(texts))
    batch_texts = (texts * reps)[:batch]
    batch_vectors = (vectors * reps)[:batch]
    pages = list(range(batch))
    batch_forms: List[Tuple[str, object]] = [
        ("text", None),
        ("array.array('f') rows", batch_vectors),
    ]
    if np is not None:
        batch_forms.append(
            ("a float32 numpy 2-D array", np.array([list(v) for v in batch_vectors], np.float32))
        )
    batch_forms.append(("list rows", [list(v) for v in batch_vectors]))
    per_item = set()
    for label, rows in batch_forms:
        name = f"insert_many, {label}, per item of {batch}"
        per_item.add(name)
        cases.append(
            (
                name,
                lambda i, rows=rows: db.insert_many(batch_texts, 7, pages, embeddings=rows),
            )
        )
    db_handle, embedder_handle = db._guard.handle, db.embedder._guard.handle
    encoded = [q.encode() for q in questions]
    clock = time.process_time_ns
    out = []
    try:
        for name, call in cases:
            best = float("inf")
            for _ in range(rounds):
                start = clock()
                for i in range(len(questions)):
                    call(i)
                best = min(best, (clock() - start) / len(questions))
            after_query = []
            for i in range(len(questions)):
                c.query_once(db_handle, embedder_handle, encoded[(i + 1) % len(encoded)], None, 0)
                start = clock()
                call(i)
                after_query.append(clock() - start)
            share = batch if name in per_item else 1
            out.append((name, best / share, statistics.median(after_query), share))
    finally:
        for name in names:
            setattr(lib, name, saved[name])
        lib.query_free(real_results)
    return out


def summary(
    c_values: List[float], py_values: List[float]
) -> Tuple[float, float, float, float, float]:
    diffs = sorted(p - c for c, p in zip(c_values, py_values))
    quartile = lambda v, q: v[min(len(v) - 1, int(q * len(v)))]
    return (
        statistics.median(c_values),
        statistics.median(py_values),
        statistics.median(diffs),
        quartile(diffs, 0.25),
        quartile(diffs, 0.75),
    )


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--chunks", type=int, default=10000)
    parser.add_argument("--queries", type=int, default=200)
    parser.add_argument("--inserts", type=int, default=3000)
    parser.add_argument("--repeats", type=int, default=5)
    parser.add_argument("--batch", type=int, default=100, help="items per insert_many call")
    parser.add_argument(
        "--batch-inserts", type=int, default=6000, help="items per form of the batch rows"
    )
    parser.add_argument("--seed", type=int, default=16)
    args = parser.parse_args()

    rng = random.Random(args.seed)
    work = Path(tempfile.mkdtemp(prefix="tessark_python_bench_"))
    saved_stderr = os.dup(2)
    try:
        c = CCalls(work)
        words = vocabulary_words(tessark.default_vocabulary())
        passages = make_passages(words, args.chunks, rng)
        questions = [
            " ".join(rng.sample(rng.choice(passages).split(), 4)) for _ in range(args.queries)
        ]

        # The library logs every open and save on stderr; that goes to a file.
        log = open(work / "library.log", "w")
        os.dup2(log.fileno(), 2)
        embedder = tessark.Embedder()
        data = work / "base"
        data.mkdir()
        start = time.perf_counter()
        with tessark.open(data, embedder=embedder) as db:
            for i, text in enumerate(passages):
                db.insert_text(text, doc_id=1 + i // 100, page=1 + i % 100 // 10)
        build_seconds = time.perf_counter() - start
        c_floor, py_floor = c.timer_floor(), python_timer_floor()

        rows: Dict[str, Tuple[List[float], List[float]]] = {}
        query_modes = [
            "query, text, hybrid (tsrk_query_text_ex)",
            "query, text, classic (tsrk_query_text_ex)",
            "query, embedding, hybrid (tsrk_query_vector_ex)",
            "query, embedding, top_k 0 (tsrk_query_vector_ex)",
            "query, text, hybrid, three weights set (tsrk_query_text_ex)",
        ]
        read_name = "read every row and score part, and the context (10 rows)"
        bare_name = "query, text, hybrid: the bare ctypes call, no package (reference)"
        after_name = "the same bare call right after untimed package work (reference)"
        with tessark.open(data, embedder=embedder) as db:
            db_handle, embedder_handle = handles(db, embedder)
            encoded = [q.encode() for q in questions]
            vectors = [embedder.embed(q) for q in questions]
            c_vectors = [(ctypes.c_float * 384).from_buffer(v) for v in vectors]
            bare_lib = tessark._library.load()
            bare_options = ctypes.byref(
                tessark._library.QueryOptions.from_buffer_copy(bare_lib.default_options_bytes)
            )
            for mode, name in enumerate(query_modes + [read_name, bare_name, after_name]):
                best_c = [float("inf")] * len(questions)
                best_py = [float("inf")] * len(questions)
                # C and Python take turns query by query, so both meet the
                # same load, and go first in turns, so both find the caches
                # warmed by the other; the fastest repeat is each one's cost.
                for repeat in range(args.repeats):
                    for i, (question, vector) in enumerate(zip(questions, vectors)):
                        if mode == 5:
                            run_c = lambda: checked(
                                c.read_once(db_handle, embedder_handle, encoded[i])
                            )
                            run_py = lambda: python_read(db, question)
                        elif mode >= 6:
                            run_c = lambda: checked(
                                c.query_once(db_handle, embedder_handle, encoded[i], None, 0)
                            )
                            run_py = lambda: python_query(
                                db,
                                mode,
                                question,
                                vector,
                                (bare_lib, bare_options, db_handle, embedder_handle, encoded[i]),
                            )
                        else:
                            run_c = lambda: checked(
                                c.query_once(
                                    db_handle, embedder_handle, encoded[i], c_vectors[i], mode
                                )
                            )
                            run_py = lambda: python_query(db, mode, question, vector)
                        if (repeat + i) % 2:
                            py_ns, c_ns = run_py(), run_c()
                        else:
                            c_ns, py_ns = run_c(), run_py()
                        best_c[i] = min(best_c[i], c_ns - c_floor)
                        best_py[i] = min(best_py[i], py_ns - py_floor)
                rows[name] = (best_c, best_py)
            own = own_work(
                c, db, questions, vectors, passages[: len(questions)], 2 * args.repeats, args.batch
            )

        # Inserts change the database, so each side inserts the same passages
        # in the same order into its own copy of it; the i-th inserts of both
        # do the same work, and their difference is the package's cost. The
        # last row inserts through C into both copies: what it shows is the
        # comparison's own error.
        control = "insert, text, C into both copies (control: no package)"
        forms: List[Tuple[str, object]] = [
            ("insert, text (tsrk_insert_text)", None),
            ("insert, embedding as array.array('f') (tsrk_insert_chunk)", lambda v: v),
        ]
        if np is not None:
            forms.append(
                (
                    "insert, embedding as float32 numpy array (tsrk_insert_chunk)",
                    lambda v: np.frombuffer(v, dtype=np.float32).copy(),
                )
            )
        forms.append(("insert, embedding as list (tsrk_insert_chunk)", list))
        forms.append((control, None))
        extra = make_passages(words, len(forms) * args.inserts, rng)
        for side in ("c", "py"):
            shutil.copytree(data, work / side)
        with tessark.open(work / "c", embedder=embedder) as c_db, tessark.open(
            work / "py", embedder=embedder
        ) as py_db:
            c_handle = handles(c_db, embedder)[0]
            py_handle = handles(py_db, embedder)[0]
            clock = time.process_time_ns
            for index, (name, form) in enumerate(forms):
                batch = extra[index * args.inserts : (index + 1) * args.inserts]
                c_values, py_values = [], []
                for page, text in enumerate(batch):
                    vector = embedder.embed(text)
                    c_vector = None if form is None else (ctypes.c_float * 384).from_buffer(vector)
                    given = None if form is None else form(vector)

                    def run_py() -> float:
                        if name == control:
                            return checked(
                                c.insert_once(py_handle, embedder_handle, text.encode(), None, page)
                            ) + (py_floor - c_floor)
                        start = clock()
                        if given is None:
                            py_db.insert_text(text, 7, page)
                        else:
                            py_db.insert(text, given, 7, page)
                        return clock() - start

                    run_c = lambda: checked(
                        c.insert_once(c_handle, embedder_handle, text.encode(), c_vector, page)
                    )
                    if page % 2:
                        py_ns, c_ns = run_py(), run_c()
                    else:
                        c_ns, py_ns = run_c(), run_py()
                    c_values.append(c_ns - c_floor)
                    py_values.append(py_ns - py_floor)
                rows[name] = (c_values, py_values)

        # Batches: Python's insert_many against the same items inserted by C
        # as single calls, and as one batch call. Each form starts from fresh
        # copies of the 10,000-chunk database; the values are per item (a
        # call's time divided by its items). The second of two calls in a row
        # runs about 2% slower whichever side makes it (the two copies compete
        # for the caches), so each side's value is the mean of two calls, one
        # made first and one second; the pairs of such means are compared.
        # The copies swap sides every two calls too: new nodes draw their
        # graph levels at random, so one copy can grow slower to insert into
        # than the other, and that must not count for either side.
        batch_forms: List[Tuple[str, object]] = [
            ("text", None),
            ("embeddings as array.array('f') rows", lambda vs: vs),
        ]
        if np is not None:
            batch_forms.append(
                (
                    "embeddings as a float32 numpy 2-D array",
                    lambda vs: np.array([list(v) for v in vs], dtype=np.float32),
                )
            )
        batch_forms.append(("embeddings as list rows", lambda vs: [list(v) for v in vs]))
        batch_forms.append(("control", None))
        n = args.batch
        calls = 2 * max(1, args.batch_inserts // n // 2)
        comparisons = []
        for label, form in batch_forms:
            if label == "control":
                name = f"insert_many control: C batch calls of {n} into both copies (no package)"
                comparisons.append((name, label, form, True))
                continue
            for as_batch in (False, True):
                against = "one C batch call" if as_batch else f"{n} single C calls"
                name = f"insert_many, {label}, {n} per call, per item, against {against}"
                comparisons.append((name, label, form, as_batch))
        extra = iter(make_passages(words, len(comparisons) * calls * n, rng))
        for index, (name, label, form, as_batch) in enumerate(comparisons):
            work_c, work_py = work / f"batch-c-{index}", work / f"batch-py-{index}"
            shutil.copytree(data, work_c)
            shutil.copytree(data, work_py)
            c_values, py_values = [], []
            with tessark.open(work_c, embedder=embedder) as db_a, tessark.open(
                work_py, embedder=embedder
            ) as db_b:
                clock = time.process_time_ns
                for k in range(calls):
                    c_db, py_db = (db_a, db_b) if k // 2 % 2 == 0 else (db_b, db_a)
                    c_handle = handles(c_db, embedder)[0]
                    py_handle = handles(py_db, embedder)[0]
                    texts = [next(extra) for _ in range(n)]
                    pages = list(range(n))
                    vectors = [embedder.embed(t) for t in texts]
                    c_texts = (c_char_p * n)(*[t.encode() for t in texts])
                    c_docs = (ctypes.c_uint32 * n)(*([7] * n))
                    c_pages = (ctypes.c_uint32 * n)(*pages)
                    c_ids = (ctypes.c_uint64 * n)()
                    c_vectors = None
                    if form is not None:
                        c_vectors = (ctypes.c_float * (384 * n)).from_buffer_copy(
                            b"".join(v.tobytes() for v in vectors)
                        )
                    given = None if form is None else form(vectors)

                    def run_c(handle=c_handle) -> float:
                        return checked(
                            c.insert_many_once(
                                handle,
                                embedder_handle,
                                n,
                                c_texts,
                                c_vectors,
                                c_docs,
                                c_pages,
                                c_ids,
                                int(as_batch),
                            )
                        )

                    def run_py() -> float:
                        if label == "control":
                            return run_c(py_handle) + (py_floor - c_floor)
                        start = clock()
                        py_db.insert_many(texts, 7, pages, embeddings=given)
                        return clock() - start

                    if k % 2:
                        py_ns, c_ns = run_py(), run_c()
                    else:
                        c_ns, py_ns = run_c(), run_py()
                    c_values.append((c_ns - c_floor) / n)
                    py_values.append((py_ns - py_floor) / n)
            rows[name] = (
                [(a + b) / 2 for a, b in zip(c_values[::2], c_values[1::2])],
                [(a + b) / 2 for a, b in zip(py_values[::2], py_values[1::2])],
            )
            shutil.rmtree(work_c, ignore_errors=True)
            shutil.rmtree(work_py, ignore_errors=True)
        embedder.close()
        os.dup2(saved_stderr, 2)

        print(
            f"python_bench: {args.chunks} chunks (built in {build_seconds:.1f} s through insert_text), "
            f"{args.queries} queries x {args.repeats} repeats, {args.inserts} inserts per form, "
            f"{calls * n} in batches of {n} per batch row; "
            f"Python {sys.version.split()[0]}; numpy {'absent' if np is None else np.__version__}; "
            f"library {tessark.library_path()}"
        )
        print(
            f"timer floor subtracted: C {c_floor:.0f} ns, Python {py_floor:.0f} ns; CPU time per call"
        )
        print()
        print("| call | C, µs | Python, µs | overhead, µs (median) | overhead, µs (quartiles) |")
        print("|---|---|---|---|---|")
        for name, (c_values, py_values) in rows.items():
            c_med, py_med, diff, q1, q3 = summary(c_values, py_values)
            print(
                f"| {name} | {c_med / 1000:.1f} | {py_med / 1000:.1f} | {diff / 1000:.1f} "
                f"| {q1 / 1000:.1f} to {q3 / 1000:.1f} |"
            )
        print()
        print("The package alone, its C calls pointed at stand-ins that return at once:")
        print()
        print(
            "| call | package, µs per call, in a loop | the same, each right after a real query |"
        )
        print("|---|---|---|")
        for name, ns, after_ns, share in own:
            print(f"| {name} | {ns / 1000:.1f} | {(after_ns - py_floor) / share / 1000:.1f} |")
    finally:
        os.dup2(saved_stderr, 2)
        shutil.rmtree(work, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
