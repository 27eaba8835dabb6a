#!/usr/bin/env python3
"""The table of bench/format.md from the results format_bench.sh keeps.

    python3 bench/format_table.py RESULTS_DIR 100k [1m]

Each cell is the median over runs, with the lowest and highest run in
brackets where there were several.
"""
import json
import os
import re
import statistics
import sys


def lines(path):
    if not os.path.exists(path):
        return []
    with open(path) as f:
        return [json.loads(line) for line in f if line.strip()]


def one(path):
    rows = lines(path)
    return rows[0] if rows else None


def spread(values, fmt="{:.1f}"):
    if not values:
        return "–"
    med = statistics.median(values)
    if len(values) == 1 or fmt.format(min(values)) == fmt.format(max(values)):
        return fmt.format(med)
    return f"{fmt.format(med)} ({fmt.format(min(values))}–{fmt.format(max(values))})"


def main():
    results = sys.argv[1]
    sizes = sys.argv[2:] or ["100k"]
    chunks_of = {"100k": 100_000, "1m": 1_000_000}
    rows = []

    def row(figure, classic, mapped, fts5):
        rows.append((figure, classic, mapped, fts5))

    for size in sizes:
        d = os.path.join(results, size)
        n = chunks_of[size]
        label = "100k" if size == "100k" else "1M"
        disk = {r["format"]: r for r in lines(os.path.join(d, "disk.jsonl"))
                if r["command"] == "disk"}
        if "classic" in disk:
            n = disk["classic"]["chunks"]

        opens = lines(os.path.join(d, "open.jsonl"))
        by = lambda fmt: [r["open_ms"] for r in opens if r.get("format") == fmt]
        fts_open = [r["open_ms"] for r in opens if r["command"] == "fts5_open"]
        row(f"open, {label}, ms (fresh process, warm cache)", spread(by("classic")),
            spread(by("mapped"), "{:.2f}"),
            spread(fts_open, "{:.2f}") + " (open + prepare)")

        fresh = lines(os.path.join(d, "fresh.jsonl"))
        if fresh:
            spawn = {r["label"]: r for r in fresh if r["command"] == "spawn"}

            def cell(key):
                r = spawn.get(key)
                if not r:
                    return "–"
                return (f"{r['wall_ms_median']:.1f} ({r['wall_ms_min']:.1f}–{r['wall_ms_max']:.1f}) ms, "
                        f"{r['maxrss_kb_median'] / 1024:.1f} MiB")
            row(f"`tessark query`, fresh process, {label}: wall, peak RSS",
                cell("tessark query classic"), cell("tessark query mapped"),
                cell("fts5_bench query1"))
            if "tessark query mapped, a question naming entities" in spawn:
                row(f"the same, a question naming entities (knowledge-graph rows read), {label}",
                    cell("tessark query classic, a question naming entities"),
                    cell("tessark query mapped, a question naming entities"), "")
            row(f"format_bench open + one query, fresh process, {label}",
                cell("format_bench query1 classic"), cell("format_bench query1 mapped"), "")
            inner = {r.get("format"): r for r in fresh if r["command"] == "query1"}
            if inner:
                def parts(fmt):
                    r = inner.get(fmt)
                    if not r:
                        return "–"
                    text = (f"vocab {r['embedder_ms']:.1f} + open {r['open_ms']:.1f} + "
                            f"query {r['query_ms']:.1f} ms")
                    if "rss_anon_kb" in r:
                        text += (f"; RssAnon {r['rss_anon_kb'] / 1024:.0f} MiB + RssFile "
                                 f"{r['rss_file_kb'] / 1024:.0f} MiB")
                    return text
                row(f"  inside that process (one run)", parts("classic"), parts("mapped"), "")

        if disk:
            row(f"disk per chunk, {label}, bytes",
                *[f"{disk[f]['bytes'] / n:,.0f}" if f in disk else "–"
                  for f in ("classic", "mapped", "fts5")])

        queries = lines(os.path.join(d, "query.jsonl"))
        def q(fmt):
            if fmt == "fts5":
                return [r for r in queries if r["command"] == "fts5_query"]
            return [r for r in queries if r.get("format") == fmt]
        def kb_per_chunk(rs, key):
            return [r[key] * 1024 / n for r in rs]
        for key, what in (("rss_anon_kb_open", "after open"),
                          ("rss_anon_kb_after", "after 1,000 queries")):
            row(f"RssAnon per chunk {what}, {label}, bytes",
                *[spread(kb_per_chunk(q(f), key), "{:,.0f}") for f in ("classic", "mapped", "fts5")])
        def net(rs, key):
            return [(r[key] - r["rss_anon_kb_base"]) * 1024 / n for r in rs]
        for key, what in (("rss_anon_kb_open", "after open"),
                          ("rss_anon_kb_after", "after the queries")):
            row(f"  of which the database's, {what}",
                *[spread(net(q(f), key), "{:,.0f}") for f in ("classic", "mapped", "fts5")])
        base = {f: [r["rss_anon_kb_base"] / 1024 for r in q(f)] for f in ("classic", "mapped", "fts5")}
        row("  (RssAnon of the process before the open, MiB; included above)",
            *[spread(base[f]) for f in ("classic", "mapped", "fts5")])
        for f in ("classic", "mapped"):
            for r in q(f)[:1]:
                if "mapped_kb_after" in r:
                    files = ", ".join(f"{k} " + "+".join(f"{v / 1024:.0f}" for v in vs)
                                      for k, vs in r["mapped_kb_after"].items())
                    rows.append((f"  {f}: RssFile after the queries {r['rss_file_kb_after'] / 1024:.0f} MiB"
                                 f" (resident per mapping, MiB: {files or 'none'})", "", "", ""))
        for key, what in (("pass1_p50_ms", "p50"), ("pass1_p95_ms", "p95"),
                          ("pass2_p50_ms", "p50, second pass"), ("pass2_p95_ms", "p95, second pass")):
            row(f"hybrid query {what}, {label}, ms",
                *[spread([r[key] for r in q(f)], "{:.3f}") for f in ("classic", "mapped", "fts5")])

        saves = lines(os.path.join(d, "save.jsonl"))
        if saves:
            row(f"tsrk_save after 1,000 inserts, {label}, ms",
                spread([r["save_ms"] for r in saves if r["format"] == "classic"]),
                spread([r["save_ms"] for r in saves if r["format"] == "mapped"]), "")
            row(f"  the 1,000 tsrk_insert_text before it, ms",
                spread([r["insert_ms"] for r in saves if r["format"] == "classic"]),
                spread([r["insert_ms"] for r in saves if r["format"] == "mapped"]), "")
            if all("first_insert_ms" in r for r in saves):
                row(f"  of which the first insert, ms",
                    spread([r["first_insert_ms"] for r in saves if r["format"] == "classic"]),
                    spread([r["first_insert_ms"] for r in saves if r["format"] == "mapped"]), "")
                row(f"  RssAnon before / after the inserts, peak RSS, MiB",
                    *[" / ".join(spread([r[k] / 1024 for r in saves if r["format"] == f], "{:.0f}")
                                 for k in ("rss_anon_kb_open", "rss_anon_kb_inserted", "vm_hwm_kb"))
                      for f in ("classic", "mapped")], "")

        comp = one(os.path.join(d, "compare.json"))
        if comp:
            text = "; ".join(f"{m} {comp[m]['differ']}" for m in ("hybrid", "hybrid_kg", "classic"))
            row(f"questions ranked differently, of {comp['questions']}, {label}",
                "(reference)", text + f" (max score diff {max(comp[m]['max_score_diff'] for m in ('hybrid', 'hybrid_kg', 'classic')):.3g})", "")

        build = one(os.path.join(d, "build.json"))
        upgrade = one(os.path.join(d, "upgrade.json"))
        fb = one(os.path.join(d, "fts5_build.json"))
        row(f"build, {label}",
            f"{build['insert_s']:.0f} s inserting ({build['chunks_per_s']:,.0f}/s, "
            f"{build['threads']} thread), save {build['save_s']:.1f} s" if build else "–",
            f"tsrk_upgrade {upgrade['upgrade_ms'] / 1000:.1f} s" if upgrade else "–",
            f"{fb['insert_s']:.0f} s + optimize {fb['optimize_s']:.0f} s" if fb else "–")

    print("| figure | classic | mapped | FTS5 |")
    print("|---|---|---|---|")
    for r in rows:
        print("| " + " | ".join(r) + " |")

    # Phases of the open, from the stamped log lines: milliseconds from the
    # start of tsrk_open to each line (median over runs).
    for size in sizes:
        phases = lines(os.path.join(results, size, "phases.jsonl"))
        variants = []
        for r in phases:
            if r["variant"] not in variants:
                variants.append(r["variant"])
        print(f"\nopen phases, {size}: ms from the start of tsrk_open to each log line "
              f"(median of runs)")
        for v in variants:
            rs = [r for r in phases if r["variant"] == v]
            opens = [r["open_ms"] for r in rs]
            stamps = {}
            order = []
            for r in rs:
                for at, text in r["phases"]:
                    key = re.sub(r"\[Tessark INFO\]\s+", "", text)
                    key = re.sub(r" (from|at) \S+$", "", key)
                    if key not in stamps:
                        stamps[key] = []
                        order.append(key)
                    stamps[key].append(at)
            parts = ", ".join(f"{k} {statistics.median(stamps[k]):.1f}" for k in order)
            print(f"  {v}: open {spread(opens)}; {parts}")

    for name in ("data.txt",):
        path = os.path.join(results, name)
        if os.path.exists(path):
            print()
            print(open(path).read().rstrip())


if __name__ == "__main__":
    main()
