#!/usr/bin/env python3
"""Retrieval evaluation on Debian manual pages of sections 1 and 8.

Each manual page is one document; each of its sections (after NAME) is one
page, cut into passages of at most 500 bytes on word boundaries. The question
for a manual page is the one-line description of its NAME line; the relevant
passages are those of its DESCRIPTION section. The NAME line itself is not
indexed. Questions are split in two halves by a hash of the page name: the
"tune" half is the one parameters may be chosen on, the "report" half is
reported untouched.

Systems, all over the same passages and questions:
  fts5     SQLite FTS5, porter tokenizer, bm25(), the stopword-free question
           words joined with OR
  classic  tsrk_query_text (top_k 10, no graph expansion)
  hybrid   tsrk_query_text_ex with the default options (top_k 10)

  eval/man_eval.py LIBDIR VOCAB [--pages N] [--seed S] [--set k=v ...]
                   [--cache FILE] [--try k=v,k=v ...] [--base LIBDIR2]

--base scores the hybrid ranking of a second build (an earlier library) on
the same passages and questions as the system "base", and reports the paired
differences of the first build's hybrid against it.

--cache keeps the rendered corpus (rendering thousands of pages takes
minutes); --try scores further option sets on the tune half only, on the
same database, for choosing parameters without looking at the report half.

Not run in CI. Needs man (man-db) and python3 with sqlite3 (FTS5).
"""
import argparse
import ctypes
import gzip
import hashlib
import os
import pickle
import random
import re
import sqlite3
import subprocess
import sys
import tempfile
import time
import math

STOP = set("""the a an is in of and to for with on at by it or as be was are were been
has have had do does did will would could should may might can this that these those he
she they we you i me my his her its not how what why when where which who whom whose
there""".split())


def render(path):
    env = dict(os.environ, MANWIDTH="120", LC_ALL="C.UTF-8", MAN_KEEP_FORMATTING="0")
    try:
        out = subprocess.run(["man", "-l", "-P", "cat", path], env=env, capture_output=True,
                             timeout=20).stdout.decode("utf-8", "replace")
    except subprocess.TimeoutExpired:
        return ""
    return re.sub(r".\x08", "", out)


def sections(text):
    out, name, body = [], None, []
    for line in text.splitlines():
        if line and not line[0].isspace() and re.match(r"^[A-Z][A-Z0-9 /&-]+$", line.strip()):
            if name is not None:
                out.append((name, " ".join(" ".join(body).split())))
            name, body = line.strip(), []
        elif name is not None:
            body.append(line)
    if name is not None:
        out.append((name, " ".join(" ".join(body).split())))
    return out


def cut(text, limit=500):
    data = text.encode()
    parts = []
    while data:
        if len(data) <= limit:
            parts.append(data)
            break
        take = limit
        while take > 0 and data[take] != 0x20:
            take -= 1
        if take == 0:
            take = limit
        parts.append(data[:take])
        data = data[take:].lstrip()
    return [p.decode("utf-8", "ignore") for p in parts]


def build_corpus(n_pages, seed):
    files = []
    for sec in ("1", "8"):
        d = f"/usr/share/man/man{sec}"
        for f in sorted(os.listdir(d)):
            p = os.path.join(d, f)
            if not os.path.islink(p) and os.path.isfile(p):
                files.append(p)
    random.Random(seed).shuffle(files)
    passages, questions, seen = [], [], set()
    for path in files:
        if len(questions) >= n_pages:
            break
        secs = sections(render(path))
        names = dict(secs)
        if "NAME" not in names or "DESCRIPTION" not in names:
            continue
        m = re.match(r"^(.*?)\s+[-\u2010\u2013\u2014]+\s+(.*)$", names["NAME"])
        if not m:
            continue
        title, desc = m.group(1), m.group(2)
        words = [w for w in re.findall(r"[A-Za-z0-9]+", desc) if w.lower() not in STOP]
        if len(words) < 2 or desc in seen or len(names["DESCRIPTION"]) < 40:
            continue
        seen.add(desc)
        doc = len(questions) + 1
        relevant = []
        page = 0
        for sname, body in secs:
            if sname == "NAME" or not body:
                continue
            page += 1
            for chunk in cut(body):
                if sname == "DESCRIPTION":
                    relevant.append(len(passages))
                passages.append((chunk, doc, page))
        half = "tune" if int(hashlib.sha1(title.encode()).hexdigest(), 16) % 2 == 0 else "report"
        questions.append({"name": title, "q": desc, "rel": set(relevant), "half": half})
    return passages, questions


class Options(ctypes.Structure):
    _fields_ = [("struct_size", ctypes.c_uint32), ("top_k", ctypes.c_int32),
                ("use_kg", ctypes.c_int32), ("ranking", ctypes.c_int32),
                ("bm25_weight", ctypes.c_float), ("vector_weight", ctypes.c_float),
                ("page_mix", ctypes.c_float), ("bm25_depth", ctypes.c_int32),
                ("vector_depth", ctypes.c_int32), ("page_depth", ctypes.c_int32),
                ("bm25_k1", ctypes.c_float), ("bm25_b", ctypes.c_float),
                ("object_type", ctypes.c_char_p), ("object_field", ctypes.c_char_p),
                ("object_value", ctypes.c_char_p), ("keep_copies", ctypes.c_int32),
                ("phrase_weight", ctypes.c_float), ("prose_weight", ctypes.c_float),
                ("feedback_weight", ctypes.c_float)]


class Config(ctypes.Structure):
    _fields_ = [("data_dir", ctypes.c_char_p), ("hnsw_m", ctypes.c_int32),
                ("hnsw_ef_construction", ctypes.c_int32), ("hnsw_ef_search", ctypes.c_int32),
                ("vector_weight", ctypes.c_float), ("page_weight", ctypes.c_float),
                ("keyword_weight", ctypes.c_float), ("max_context_tokens", ctypes.c_int32),
                ("reserved_int", ctypes.c_int32), ("enable_kg", ctypes.c_int32),
                ("reserved_ptr", ctypes.c_void_p)]


def tessark_runs(libdir, vocab, passages, questions, overrides, tries=(), kg=False):
    lib = ctypes.CDLL(os.path.join(libdir, "libtessark_shared.so"))
    lib.tsrk_open.restype = ctypes.c_void_p
    lib.tsrk_embedder_create.restype = ctypes.c_void_p
    lib.tsrk_query_text.restype = ctypes.c_void_p
    lib.tsrk_query_text_ex.restype = ctypes.c_void_p
    for f in ("tsrk_insert_text", "tsrk_query_text", "tsrk_query_text_ex", "tsrk_result_count",
              "tsrk_result_chunk_id", "tsrk_query_free", "tsrk_close", "tsrk_embedder_destroy"):
        getattr(lib, f).argtypes = None
    lib.tsrk_result_chunk_id.restype = ctypes.c_uint64
    lib.tsrk_insert_text.argtypes = [ctypes.c_void_p, ctypes.c_void_p, ctypes.c_char_p,
                                     ctypes.c_uint32, ctypes.c_uint32,
                                     ctypes.POINTER(ctypes.c_uint64)]
    lib.tsrk_query_text.argtypes = [ctypes.c_void_p, ctypes.c_void_p, ctypes.c_char_p,
                                    ctypes.c_int32, ctypes.c_int32]
    lib.tsrk_query_text_ex.argtypes = [ctypes.c_void_p, ctypes.c_void_p, ctypes.c_char_p,
                                       ctypes.POINTER(Options)]
    lib.tsrk_result_count.argtypes = [ctypes.c_void_p]
    lib.tsrk_result_chunk_id.argtypes = [ctypes.c_void_p, ctypes.c_int32]
    lib.tsrk_query_free.argtypes = [ctypes.c_void_p]
    lib.tsrk_close.argtypes = [ctypes.c_void_p]
    lib.tsrk_embedder_destroy.argtypes = [ctypes.c_void_p]
    lib.tsrk_set_log_level(0)

    tmp = tempfile.mkdtemp(prefix="tsrk_eval_")
    cfg = Config()
    lib.tsrk_default_config(ctypes.byref(cfg))
    cfg.data_dir = tmp.encode()
    cfg.enable_kg = 1 if kg else 0
    db = lib.tsrk_open(ctypes.byref(cfg))
    emb = lib.tsrk_embedder_create(b"none", vocab.encode(), 0)
    ids = {}
    cid = ctypes.c_uint64()
    for i, (text, doc, page) in enumerate(passages):
        assert lib.tsrk_insert_text(db, emb, text.encode(), doc, page, ctypes.byref(cid)) == 0
        ids[cid.value] = i

    def collect(res):
        out = [ids.get(lib.tsrk_result_chunk_id(res, i), -1)
               for i in range(lib.tsrk_result_count(res))]
        lib.tsrk_query_free(res)
        return out

    def options(settings):
        opts = Options()
        # A library of this version fills every field; an earlier one (a
        # --base build) fills what its version had, and reads no further.
        sized = getattr(lib, "tsrk_default_query_options_sized", None)
        if sized is not None:
            sized(ctypes.byref(opts), ctypes.sizeof(Options))
        if sized is None or opts.struct_size == 0:
            lib.tsrk_default_query_options(ctypes.byref(opts))
        opts.top_k = 10
        for k, v in settings.items():
            setattr(opts, k, type(getattr(opts, k))(v))
        return opts

    opts = options(overrides)
    runs = {"classic": [], "hybrid": []}
    lat = []
    for q in questions:
        runs["classic"].append(collect(lib.tsrk_query_text(db, emb, q["q"].encode(), 10, 0)))
        t = time.perf_counter()
        r = lib.tsrk_query_text_ex(db, emb, q["q"].encode(), ctypes.byref(opts))
        lat.append(time.perf_counter() - t)
        runs["hybrid"].append(collect(r))
    if kg:
        # What the tool shows with its graph rows on: five ranked rows and
        # the graph's after them, against ten ranked rows.
        five = options(dict(overrides, top_k=5, use_kg=1))
        runs["top5+kg"] = [collect(lib.tsrk_query_text_ex(db, emb, q["q"].encode(),
                                                          ctypes.byref(five))) for q in questions]
    for i, settings in enumerate(tries):
        tried = options(settings)
        runs[f"try{i}"] = [
            collect(lib.tsrk_query_text_ex(db, emb, q["q"].encode(), ctypes.byref(tried)))
            if q["half"] == "tune" else [] for q in questions]
    lib.tsrk_embedder_destroy(emb)
    lib.tsrk_close(db)
    subprocess.run(["rm", "-rf", tmp])
    lat.sort()
    return runs, lat[len(lat) // 2]


def fts5_run(passages, questions):
    con = sqlite3.connect(":memory:")
    con.execute("create virtual table t using fts5(x, tokenize=porter)")
    con.executemany("insert into t(rowid, x) values (?, ?)",
                    [(i, p[0]) for i, p in enumerate(passages)])
    out = []
    for q in questions:
        words = [w for w in re.findall(r"[A-Za-z0-9]+", q["q"]) if w.lower() not in STOP]
        if not words:
            out.append([])
            continue
        expr = " OR ".join('"%s"' % w for w in words)
        rows = con.execute("select rowid from t where t match ? order by bm25(t) limit 10",
                           (expr,)).fetchall()
        out.append([r[0] for r in rows])
    return out


def metrics(ranked, rel):
    hit5 = 1.0 if any(r in rel for r in ranked[:5]) else 0.0
    mrr = next((1.0 / (i + 1) for i, r in enumerate(ranked[:10]) if r in rel), 0.0)
    dcg = sum(1.0 / math.log2(i + 2) for i, r in enumerate(ranked[:10]) if r in rel)
    idcg = sum(1.0 / math.log2(i + 2) for i in range(min(len(rel), 10)))
    return hit5, mrr, dcg / idcg if idcg else 0.0


def bootstrap(diffs, rounds=2000, seed=7):
    rng = random.Random(seed)
    n = len(diffs)
    means = sorted(sum(diffs[rng.randrange(n)] for _ in range(n)) / n for _ in range(rounds))
    return means[int(0.025 * rounds)], means[int(0.975 * rounds)]


def arguments(description):
    ap = argparse.ArgumentParser(description=description)
    ap.add_argument("libdir")
    ap.add_argument("vocab")
    ap.add_argument("--pages", type=int, default=1200)
    ap.add_argument("--seed", type=int, default=1)
    ap.add_argument("--set", action="append", default=[])
    ap.add_argument("--cache")
    ap.add_argument("--try", dest="tries", action="append", default=[])
    ap.add_argument("--base")
    ap.add_argument("--kg", action="store_true",
                    help="extract entities, and score five ranked rows followed by the "
                         "knowledge graph's (system top5+kg) beside ten ranked rows (hybrid)")
    return ap.parse_args()


def cached_corpus(args, name, build):
    """The corpus build(pages, seed) makes, kept in args.cache between runs
    under the set's name (a cache of the manual pages from before the name
    was kept holds just the pages and the seed)."""
    t = time.time()
    key = (name, args.pages, args.seed)
    if args.cache and os.path.exists(args.cache):
        with open(args.cache, "rb") as f:
            cached = pickle.load(f)
        if cached.get("key") in (key, (args.pages, args.seed) if name == "man" else None):
            return cached["passages"], cached["questions"]
    passages, questions = build(args.pages, args.seed)
    if args.cache:
        with open(args.cache, "wb") as f:
            pickle.dump({"key": key, "passages": passages, "questions": questions}, f)
    print(f"corpus built in {time.time() - t:.0f} s", file=sys.stderr)
    return passages, questions


def report(args, passages, questions, what):
    overrides = dict(kv.split("=", 1) for kv in args.set)
    tries = [dict(kv.split("=", 1) for kv in t.split(",")) for t in args.tries]
    print(f"corpus: {len(questions)} {what}, {len(passages)} passages")
    runs, p50 = tessark_runs(args.libdir, args.vocab, passages, questions, overrides, tries,
                             args.kg)
    runs["fts5"] = fts5_run(passages, questions)
    print(f"hybrid query p50 through ctypes: {p50 * 1000:.2f} ms  options {overrides}")
    systems = ["fts5", "classic", "hybrid"] + (["top5+kg"] if args.kg else [])
    if args.base:
        base_runs, base_p50 = tessark_runs(args.base, args.vocab, passages, questions, {})
        runs["base"] = base_runs["hybrid"]
        systems.append("base")
        print(f"base hybrid query p50 through ctypes: {base_p50 * 1000:.2f} ms")
    names = ["Hit@5", "MRR@10", "nDCG@10"]
    tune = [i for i, q in enumerate(questions) if q["half"] == "tune"]
    for i, settings in enumerate(tries):
        for s in ("hybrid", f"try{i}"):
            m = [metrics(runs[s][j], questions[j]["rel"]) for j in tune]
            print(f"tune half {s:7} {settings if s != 'hybrid' else overrides}: " + "  ".join(
                f"{n} {sum(x[k] for x in m) / len(m):.3f}" for k, n in enumerate(names)))
    for half in ("tune", "report"):
        idx = [i for i, q in enumerate(questions) if q["half"] == half]
        scores = {s: [metrics(runs[s][i], questions[i]["rel"]) for i in idx] for s in systems}
        print(f"\n{half} half: {len(idx)} questions")
        print("system    " + "  ".join(f"{n:>8}" for n in names))
        for s in systems:
            print(f"{s:9} " + "  ".join(
                f"{sum(x[m] for x in scores[s]) / len(idx):8.3f}" for m in range(3)))
        pairs = [("hybrid", "fts5")] + ([("hybrid", "base"), ("base", "fts5")] if args.base else [])
        pairs += [("top5+kg", "hybrid")] if args.kg else []
        for a_name, b_name in pairs:
            for m, n in enumerate(names):
                d = [a[m] - b[m] for a, b in zip(scores[a_name], scores[b_name])]
                lo, hi = bootstrap(d)
                print(f"{a_name} - {b_name} {n:8}: {sum(d) / len(d):+.3f}  "
                      f"95% CI [{lo:+.3f}, {hi:+.3f}]")


def main():
    args = arguments("Retrieval evaluation on manual pages of sections 1 and 8.")
    passages, questions = cached_corpus(args, "man", build_corpus)
    report(args, passages, questions, "man pages")


if __name__ == "__main__":
    main()
