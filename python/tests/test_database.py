"""Round trips through every call of the package."""

from __future__ import annotations

import logging
import math
from pathlib import Path

import pytest

import tessark
from tessark import _library

PASSAGES = [
    (1, 1, "The Lindqvist Tide Observatory was founded in 1911 by the surveyor Edda Lindqvist."),
    (1, 2, "Ferries from Port Malden wait for the crest of the Varrow seiche before crossing."),
    (1, 3, "Tomas Ferreira ran the station from 1961 to 1989 and recorded wind and pressure."),
    (2, 1, "The Skarn Coastal Trust opens the cape to visitors from May to September."),
    (2, 7, "Größe and café: text beyond ASCII survives the round trip ☂."),
]


def fill(db: tessark.Database) -> list:
    return [db.insert_text(text, doc_id=doc, page=page) for doc, page, text in PASSAGES]


def answers(results: tessark.Results) -> list:
    return [tuple(row) for row in results] + [results.context]


def test_chunks_survive_save_and_reopen(tmp_path: Path) -> None:
    with tessark.open(tmp_path) as db:
        ids = fill(db)
        assert ids == [1, 2, 3, 4, 5]
        top = db.query("When was the observatory founded?", top_k=3)[0]
        assert (top.chunk_id, top.doc_id, top.page) == (1, 1, 1)
        assert top.text == PASSAGES[0][2]
        before = {
            q: answers(db.query(q, top_k=5, mode=m))
            for q in ("Who ran the station?", "café")
            for m in ("hybrid", "classic")
        }
    with tessark.open(tmp_path) as db:
        after = {
            q: answers(db.query(q, top_k=5, mode=m))
            for q in ("Who ran the station?", "café")
            for m in ("hybrid", "classic")
        }
        unicode_row = next(row for row in db.query("café Größe", top_k=5) if row.chunk_id == 5)
    assert after == before
    assert unicode_row.text == PASSAGES[4][2]
    assert (unicode_row.doc_id, unicode_row.page) == (2, 7)


def test_removed_chunk_leaves_every_ranking(db: tessark.Database) -> None:
    ids = fill(db)
    db.remove(ids[2])
    db.remove(999)  # unknown ids are no error
    for mode in ("hybrid", "classic"):
        rows = db.query("Tomas Ferreira ran the station", top_k=100, mode=mode)
        assert ids[2] not in [row.chunk_id for row in rows]
        assert len(rows) == len(ids) - 1


def test_insert_with_the_embedders_vector_matches_insert_text(
    tmp_path: Path, embedder: tessark.Embedder
) -> None:
    (tmp_path / "a").mkdir()
    (tmp_path / "b").mkdir()
    with tessark.open(tmp_path / "a") as a, tessark.open(tmp_path / "b") as b:
        for doc, page, text in PASSAGES:
            a.insert_text(text, doc, page)
            b.insert(text, embedder.embed(text), doc, page)
        for question in ("seiche crossing", "visitors in summer"):
            assert answers(a.query(question)) == answers(b.query(question))


def test_document_and_page_numbers_keep_all_32_bits(
    db: tessark.Database, embedder: tessark.Embedder
) -> None:
    # The hot calls pass these as plain ints, which ctypes sends as a C int.
    top = 2**32 - 1
    cases = [(top, top), (2**31, 2**31 - 1), (2**31 - 1, 2**31), (0, 0)]
    for n, (doc, page) in enumerate(cases):
        db.insert_text(f"ledger entry {n} of the harbour", doc_id=doc, page=page)
        db.insert(f"tide table {n} of the harbour", embedder.embed(f"tide table {n}"), doc, page)
    rows = db.query("harbour", top_k=20).to_list()
    assert sorted({(row.doc_id, row.page) for row in rows}) == sorted(set(cases))
    assert len(rows) == 2 * len(cases)


def test_embedder_gives_deterministic_unit_vectors(embedder: tessark.Embedder) -> None:
    first = embedder.embed("The observatory was founded in 1911.")
    again = embedder.embed("The observatory was founded in 1911.")
    other = embedder.embed("Ferries wait for the tide.")
    assert len(first) == tessark.EMBEDDING_DIM
    assert list(first) == list(again)
    assert list(first) != list(other)
    assert math.isclose(math.fsum(x * x for x in first), 1.0, rel_tol=1e-5)


@pytest.mark.parametrize(
    "top_k, expected", [(1, 1), (2, 2), (2**31 - 1, 5), (10**30, 5), (0, None), (-5, None),
                        (-(10**30), None)]
)
def test_top_k_bounds(db: tessark.Database, top_k: int, expected: int) -> None:
    fill(db)
    vector = db.embedder.embed("observatory")
    for mode in ("hybrid", "classic"):
        for query in ("observatory", vector):
            if expected is None:  # refused as the tool refuses --top-k 0
                with pytest.raises(tessark.InvalidArgumentError, match="top_k must be 1 or more"):
                    db.query(query, top_k=top_k, mode=mode)
            else:
                assert len(db.query(query, top_k=top_k, mode=mode)) == expected


@pytest.mark.parametrize("question", ["", "   ", "?!", "--- ...", "-- / --", "\t\n"])
def test_a_question_without_a_word_is_refused(db: tessark.Database, question: str) -> None:
    fill(db)
    with pytest.raises(ValueError, match="has no word in it") as info:
        db.query(question)
    assert isinstance(info.value, tessark.InvalidArgumentError)
    assert len(db.query(question + "é")) > 0  # a character beyond ASCII is a word


def test_query_defaults_are_the_tools(observatory_db: tessark.Database) -> None:
    """10 rows, hybrid ranking, no knowledge-graph rows unless asked (the
    database has the graph: asking adds rows)."""
    question = "Tomas Ferreira storm tables"
    rows = observatory_db.query(question).to_list()
    assert len(rows) == 10 and not any(row.is_expansion for row in rows)
    assert rows == observatory_db.query(question, 10, mode="hybrid", use_kg=False).to_list()
    assert any(row.bm25_score > 0 for row in rows)  # hybrid: classic leaves BM25 at 0
    assert any(row.is_expansion for row in observatory_db.query(question, use_kg=True))


def test_modes_and_options_reach_the_library(db: tessark.Database) -> None:
    fill(db)
    question = "Ferreira recorded wind and pressure"
    classic = db.query(question, mode="classic")
    assert all(row.bm25_score == 0 and row.fused_score == row.score for row in classic)
    hybrid = db.query(question, mode=tessark.Ranking.HYBRID)
    assert hybrid[0].chunk_id == 3 and hybrid[0].bm25_score > 0
    # No page, phrase, prose or feedback evidence: the score is the fused score.
    flat = db.query(
        question, page_mix=0.0, phrase_weight=0.0, prose_weight=0.0, feedback_weight=0.0
    )
    assert all(math.isclose(row.score, row.fused_score, abs_tol=1e-6) for row in flat)
    # With phrase evidence the score is (fused + share) / 2, the share being
    # one of the question's three word pairs (ferreira record, record wind,
    # wind pressure) per pair held in order; passage 3 holds two.
    phrased = db.query(
        question, page_mix=0.0, phrase_weight=1.0, prose_weight=0.0, feedback_weight=0.0
    )
    shares = {row.chunk_id: round(3 * (2 * row.score - row.fused_score), 4) for row in phrased}
    assert set(shares.values()) <= {0.0, 1.0, 2.0, 3.0} and shares[3] == 2.0
    # BM25 alone orders rows by their BM25.
    keyword_only = db.query(
        "observatory station Malden", bm25_weight=1.0, vector_weight=0.0, page_mix=0.0
    )
    bm25 = [row.bm25_score for row in keyword_only if row.bm25_score > 0]
    assert bm25 == sorted(bm25, reverse=True) and len(bm25) >= 2
    assert db.query(question, bm25_depth=0, vector_depth=0, page_depth=0).to_list() == []
    # The best page alone still brings its passages.
    assert {r.page for r in db.query(question, bm25_depth=0, vector_depth=0, page_depth=1)} == {
        db.query(question, top_k=1)[0].page
    }


def test_knowledge_graph_rows_are_marked(observatory_db: tessark.Database) -> None:
    plain = observatory_db.query("Tomas Ferreira storm tables", top_k=2)
    expanded = observatory_db.query("Tomas Ferreira storm tables", top_k=2, use_kg=True)
    assert [row.is_expansion for row in plain] == [False, False]
    assert expanded[:2] == plain[:]
    extra = expanded[2:]
    assert extra and all(row.is_expansion and row.score == 0 for row in extra)


def test_options_kept_per_argument_combination(observatory_db: tessark.Database) -> None:
    question = "Tomas Ferreira storm tables"
    expanded = observatory_db.query(question, top_k=2, use_kg=True).to_list()
    assert len(expanded) > 2
    assert len(observatory_db.query(question, top_k=2)) == 2
    for use_kg in (1, "yes", [1]):  # [1] cannot be a key: made afresh each time
        assert observatory_db.query(question, top_k=2, use_kg=use_kg).to_list() == expanded
    classic = observatory_db.query(question, mode="classic").to_list()
    assert all(row.bm25_score == 0 for row in classic)
    for mode in (tessark.Ranking.CLASSIC, 0, "CLASSIC"):
        assert observatory_db.query(question, mode=mode).to_list() == classic
    assert observatory_db.query(question, mode=1)[0].bm25_score > 0


def test_results_read_as_a_sequence(db: tessark.Database) -> None:
    fill(db)
    results = db.query("observatory founded", top_k=4)
    rows = list(results)
    assert len(results) == 4
    assert results[-1] == rows[-1] and results[1:3] == rows[1:3]
    assert results[::-2] == rows[::-2] and results[3:1] == []
    # Rows read one by one equal rows read whole.
    again = db.query("observatory founded", top_k=4)
    assert [again[i] for i in (2, 0, 3, 1)] == [rows[i] for i in (2, 0, 3, 1)]
    with pytest.raises(IndexError):
        results[4]
    assert [row.score for row in rows] == sorted((row.score for row in rows), reverse=True)
    assert "[Page 1] " + PASSAGES[0][2] in results.context


def test_objects_round_trip(tmp_path: Path) -> None:
    with tessark.open(tmp_path) as db:
        contract = db.put_object(
            "contract",
            {
                "title": "Glassware",
                "status": "open",
                "amount": 42,
                "rate": 0.5,
                "tags": ["a", "ü"],
                "nested": {"x": None, "y": True},
            },
        )
        other = db.put_object("contract", {"title": "Rope", "status": "closed", "amount": 7})
        chosen = db.put_object("note", {"id": 1000, "text": "chosen id"})
        # Automatic ids count on in this device's own range.
        assert (other - contract, chosen) == (1, 1000) and contract >= 2**32
        # An explicit id replaces what was stored under it.
        assert (
            db.put_object("contract", {"id": other, "title": "Rope", "status": "open", "amount": 8})
            == other
        )
    with tessark.open(tmp_path) as db:
        assert db.get_object(contract) == {
            "_type": "contract",
            "id": contract,
            "title": "Glassware",
            "status": "open",
            "amount": 42,
            "rate": 0.5,
            "tags": ["a", "ü"],
            "nested": {"x": None, "y": True},
        }
        assert sorted(o["id"] for o in db.query_objects("contract", "status", "open")) == [
            contract,
            other,
        ]
        assert [o["id"] for o in db.query_objects("contract", "amount", 42)] == [contract]
        assert [o["id"] for o in db.query_objects("contract", "rate", 0.5)] == [contract]
        assert len(db.query_objects("contract", limit=1)) == 1
        assert db.query_objects("contract", limit=0) == []
        assert db.query_objects("nothing") == []
        db.remove_object(contract)
        with pytest.raises(tessark.NotFoundError):
            db.get_object(contract)
        assert [o["id"] for o in db.query_objects("contract")] == [other]


def test_answers_larger_than_the_first_buffer(db: tessark.Database) -> None:
    body = "x" * 4000
    ids = [db.put_object("page", {"body": body, "n": i}) for i in range(40)]  # ~160 kB of JSON
    everything = db.query_objects("page")
    assert sorted(o["id"] for o in everything) == ids
    assert all(o["body"] == body for o in everything)
    targets = [db.put_object("page", {"id": 1000 + i}) for i in range(300)]
    for target in targets:
        db.add_relation("cites", ids[0], target)
    assert db.relation_targets("cites", ids[0]) == targets


def test_relations_round_trip(tmp_path: Path) -> None:
    with tessark.open(tmp_path) as db:
        contract = db.put_object("contract", {"title": "Glassware"})
        for end in (30, 10, 20, 99, 1, 2**64 - 2):  # an edge needs both ends stored
            db.put_object("page", {"id": end})
        for target in (30, 10, 20, 10):
            db.add_relation("sourceDocument", contract, target)
        db.add_relation("mentions", contract, 99)
        db.add_relation("sourceDocument", 2**64 - 2, 1)
        with pytest.raises(tessark.NotFoundError, match="31"):
            db.add_relation("sourceDocument", contract, 31)
    with tessark.open(tmp_path) as db:
        assert db.relation_targets("sourceDocument", contract) == [30, 10, 20]
        assert db.relation_targets("mentions", contract) == [99]
        assert db.relation_targets("sourceDocument", 2**64 - 2) == [1]
        assert db.relation_targets("unknown", contract) == []
        # More ends than the first buffer holds come back whole, in order.
        many = [db.put_object("page", {}) for _ in range(150)]
        for target in many:
            db.add_relation("lists", contract, target)
            db.add_relation("listed", target, 99)
        assert db.relation_targets("lists", contract) == many
        assert db.relation_sources("listed", 99) == many
        db.remove_object(contract)
        assert db.relation_targets("sourceDocument", contract) == []


def test_object_filter_narrows_queries(db: tessark.Database) -> None:
    ids = fill(db)
    trust = db.put_object("document", {"owner": "trust"})
    db.add_relation("sourceDocument", trust, ids[3])
    for mode in ("hybrid", "classic"):
        rows = db.query(
            "observatory founded",
            mode=mode,
            object_type="document",
            object_field="owner",
            object_value="trust",
        )
        assert [row.chunk_id for row in rows] == [ids[3]]


def test_options_with_settings_kept_per_value(db: tessark.Database) -> None:
    ids = fill(db)
    trust = db.put_object("document", {"owner": "trust"})
    keeper = db.put_object("document", {"owner": "keeper"})
    db.add_relation("sourceDocument", trust, ids[3])
    db.add_relation("sourceDocument", keeper, ids[2])
    question = "observatory station Malden visitors"
    settings = [
        dict(bm25_weight=1.0, vector_weight=0.0, page_mix=0.0),
        dict(bm25_weight=0.0, vector_weight=1.0, page_mix=0.0),
        dict(bm25_weight=1.0, vector_weight=0.0, page_mix=0.0, bm25_depth=1),
        dict(object_type="document", object_field="owner", object_value="trust"),
        dict(object_type="document", object_field="owner", object_value="keeper"),
    ]
    first = [answers(db.query(question, top_k=3, **s)) for s in settings]
    assert len({repr(a) for a in first}) == len(settings)  # each setting reached the library
    # Asked again in another order, and with equal values of other types
    # that are accepted alike, every setting answers as it did.
    for i in (4, 2, 0, 3, 1, 0):
        assert answers(db.query(question, top_k=3, **settings[i])) == first[i]
    for equal in (dict(bm25_weight=1, vector_weight=0, page_mix=0), dict(bm25_weight=True)):
        assert answers(db.query(question, top_k=3, **{**settings[0], **equal})) == first[0]


def test_sync_between_two_devices(tmp_path: Path, embedder: tessark.Embedder) -> None:
    phone_dir, laptop_dir = tmp_path / "phone", tmp_path / "laptop"
    phone_dir.mkdir()
    laptop_dir.mkdir()
    with tessark.open(phone_dir) as phone, tessark.open(laptop_dir) as laptop:
        phone_sync = phone.sync("phone")
        laptop_sync = laptop.sync("laptop")
        assert phone_sync.clock == 0
        note = phone.put_object("note", {"id": 500, "text": "check the ferry time"})
        phone_sync.record_mutated(note)
        assert phone_sync.clock >= 1
        phone.insert_text("The ferry leaves Port Malden at noon.", doc_id=3, page=1)
        laptop_sync.set_embedder(embedder)
        delta = phone_sync.export_delta(0)
        assert "check the ferry time" in delta
        assert laptop_sync.apply_delta(delta) == tessark.MergeCounts(applied=1, skipped=0)
        assert laptop.get_object(note)["text"] == "check the ferry time"
        assert (
            laptop.query("ferry noon", top_k=1)[0].text == "The ferry leaves Port Malden at noon."
        )
        assert laptop_sync.apply_delta("not a delta") == (0, 0)

        # The other way round, through a file.
        laptop.put_object("note", {"id": 500, "text": "ferry moved to 13:00"})
        laptop_sync.record_mutated(500)
        path = tmp_path / "delta.json"
        laptop_sync.export_to_file(path, since_clock=0)
        phone_sync.import_from_file(path)
        assert phone.get_object(500)["text"] == "ferry moved to 13:00"
        assert phone_sync.clock > laptop_sync.clock - 1


def test_large_delta_grows_the_export_buffer(tmp_path: Path) -> None:
    with tessark.open(tmp_path) as db, db.sync("big") as sync:
        for i in range(300):  # ~1.2 MB of objects, more than the first buffer
            sync.record_mutated(db.put_object("page", {"body": "y" * 4000, "n": i}))
        delta = sync.export_delta()
    assert len(delta) > 1 << 20 and delta.count("y" * 4000) == 300


def test_save_failure_is_reported(tmp_path: Path) -> None:
    data = tmp_path / "data"
    data.mkdir()
    db = tessark.open(data)
    db.insert_text("something to save")
    data.rmdir()
    with pytest.raises(tessark.TessarkIOError) as info:
        db.save()
    assert str(info.value).startswith(_library.load().status_text(2))
    db.close()


def test_package_library_and_project_versions_agree() -> None:
    pyproject = Path(__file__).resolve().parent.parent / "pyproject.toml"
    declared = next(
        line.split('"')[1]
        for line in pyproject.read_text().splitlines()
        if line.startswith("version =")
    )
    assert tessark.__version__ == declared == tessark.library_version()
    tessark.set_log_level(2)
    with pytest.raises(tessark.InvalidArgumentError):
        tessark.set_log_level(2**40)


def test_close_without_saving_keeps_the_saved_state(tmp_path: Path) -> None:
    db = tessark.open(tmp_path)
    fill(db)
    db.save()
    db.insert_text("written after the save")
    db.put_object("note", {"text": "unsaved"})
    db.close(save=False)
    assert db.closed
    with tessark.open(tmp_path) as again:
        texts = [row.text for row in again.query("written after the save", top_k=100)]
        assert len(texts) == len(PASSAGES) and "written after the save" not in texts
        assert again.query_objects("note") == []


def test_verify_and_repair_a_damaged_directory(tmp_path: Path) -> None:
    with tessark.open(tmp_path, format="classic") as db:
        fill(db)
        db.put_object("note", {"text": "kept"})
        db.add_relation("mentions", 1, 2)
        with pytest.raises(tessark.InvalidArgumentError, match="open on"):
            tessark.dir_repair(tmp_path)  # refused while this process has it open
    stats = tessark.dir_stats(tmp_path)
    assert stats["chunks"]["count"] == len(PASSAGES) and stats["problems"] == 0
    assert stats["objects"]["live"] == 1 and stats["relations"]["edges"] == 1
    assert tessark.dir_verify(tmp_path) == []

    page_file = tmp_path / "page.bin"
    page_file.write_bytes(page_file.read_bytes()[:-10])
    problems = tessark.dir_verify(tmp_path)
    assert problems and all(line.startswith("page.bin: ") for line in problems)
    assert tessark.dir_stats(tmp_path)["problems"] == len(problems)

    report = tessark.dir_repair(tmp_path)
    assert report.problems == 0
    assert any(line.startswith("page.bin: rebuilt") for line in report.lines)
    assert (tmp_path / "page.bin.before-repair").is_file()
    assert tessark.dir_verify(tmp_path) == []
    with tessark.open(tmp_path) as db:
        top = db.query("When was the observatory founded?", top_k=1)[0]
        assert (top.chunk_id, top.page) == (1, 1)
        assert db.query_objects("note")[0]["text"] == "kept"


def test_repair_embeds_a_damaged_embedding_again_or_says_it_is_lost(
    tmp_path: Path, embedder: tessark.Embedder
) -> None:
    with tessark.open(tmp_path, embedder=embedder, format="classic") as db:
        fill(db)
    chunks = tmp_path / "chunks.bin"
    damaged = bytearray(chunks.read_bytes())
    damaged[20 + 520 + 8] ^= 0x40  # an embedding byte of chunk 1
    chunks.write_bytes(damaged)
    assert any("embedding fails its seal: 1 (1)" in line for line in tessark.dir_verify(tmp_path))

    # Without the old vector index or an embedder nothing gives it back.
    (tmp_path / "hnsw.bin").unlink()
    report = tessark.dir_repair(tmp_path)
    assert report.problems == 1
    assert "could not restore:" in report.lines
    assert tessark.dir_stats(tmp_path)["chunks"]["count"] == len(PASSAGES) - 1

    chunks.write_bytes(damaged)
    (tmp_path / "hnsw.bin").unlink()
    report = tessark.dir_repair(tmp_path, embedder=embedder)
    assert report.problems == 0, report.lines
    assert any("1 embedded again from their text" in line for line in report.lines)
    assert tessark.dir_verify(tmp_path) == []
    with tessark.open(tmp_path, embedder=embedder) as db:
        top = db.query("When was the observatory founded?", top_k=1)[0]
        assert (top.chunk_id, top.page) == (1, 1)


@pytest.mark.parametrize("call", [tessark.dir_stats, tessark.dir_verify, tessark.dir_repair])
def test_maintenance_of_a_missing_directory(tmp_path: Path, call) -> None:
    with pytest.raises(tessark.NotFoundError):
        call(tmp_path / "missing")


def test_insert_document_splits_records_and_replaces(db: tessark.Database) -> None:
    text = "# Tides\nThe tide turns twice a day.\n\n## Tables\nRead the table by the hour.\f"
    info = db.insert_document(text, doc_id=4, path="notes/tides.md")
    assert (info.pages, info.chunks) == (2, 2) and info.object_id > 0
    doc = db.get_object(info.object_id)
    assert (doc["path"], doc["doc_id"], doc["chunks"]) == ("notes/tides.md", 4, 2)
    assert len(db.relation_targets("sourceDocument", info.object_id)) == 2
    # Not Markdown by its name: the headings stay on one page.
    assert db.insert_document(text, doc_id=5, path="tides.txt").pages == 1
    again = db.insert_document("The tide turns at noon.", doc_id=4, path="notes/tides.md")
    assert again.object_id == info.object_id and again.chunks == 1
    assert db.insert_document("   \n", doc_id=6) == tessark.DocumentInfo(0, 0, 0)
    with pytest.raises(tessark.InvalidArgumentError):
        db.insert_document("nul\0byte")


def test_copies_of_a_passage_rank_once_unless_kept(db: tessark.Database) -> None:
    for doc in (1, 2):
        db.insert_text("The licence allows copying the tide tables.", doc_id=doc)
    rows = db.query("licence tide tables", top_k=5)
    assert [(r.doc_id in (1, 2), r.copies) for r in rows] == [(True, 1)]
    every = db.query("licence tide tables", top_k=5, keep_copies=True)
    assert sorted(r.doc_id for r in every) == [1, 2] and all(r.copies == 0 for r in every)


def test_library_lines_go_to_logging(tmp_path: Path, caplog: pytest.LogCaptureFixture) -> None:
    (tmp_path / "objects.bin").write_bytes(b"TSRKOBJ")  # refused: an error line
    with caplog.at_level(logging.INFO, logger="tessark"):
        with tessark.open(tmp_path):
            pass
    records = [(r.levelno, r.getMessage()) for r in caplog.records if r.name == "tessark"]
    assert any(level == logging.ERROR and text.startswith("[Tessark ERROR] ObjectStore: ")
               for level, text in records)
    assert any(level == logging.INFO and "Tessark: Opened at" in text for level, text in records)
    assert all("\n" not in text for _, text in records)


def test_compact_keeps_the_answers(db: tessark.Database) -> None:
    keep = db.insert_text("The ferry leaves at noon.", doc_id=1)
    for i in range(5):
        db.remove(db.insert_text(f"A passage to remove, number {i}.", doc_id=2))
    db.compact()
    assert [r.chunk_id for r in db.query("ferry noon", top_k=1)] == [keep]


@pytest.mark.skipif(_library.load().object_types is None, reason="the library lacks the listings")
def test_listings_of_types_and_relations(db: tessark.Database) -> None:
    assert db.object_types() == {} and db.relation_list() == []
    a, b = db.put_object("note", {"n": 1}), db.put_object("note", {"n": 2})
    c = db.put_object("contract", {"n": 3})
    chunk = db.insert_text("a passage")
    db.add_relation("cites", b, a)
    db.add_relation("sourceDocument", c, chunk)
    db.add_relation("cites", a, c)
    assert db.object_types() == {"contract": 1, "note": 2}
    edge = lambda f, n, t: {"from_id": f, "relation_name": n, "to_id": t}  # noqa: E731
    assert db.relation_list("cites") == [edge(b, "cites", a), edge(a, "cites", c)]
    assert db.relation_list() == [
        edge(b, "cites", a), edge(a, "cites", c), edge(c, "sourceDocument", chunk)
    ]
    db.remove_object(c)  # takes its edges along
    assert db.object_types() == {"note": 2}
    assert db.relation_list() == [edge(b, "cites", a)]
    assert db.relation_list("unknown") == []
