"""Sync between several devices through the package: ids that do not
collide, changes relayed by a device that merged them, removals that
travel."""

import json
from pathlib import Path
from typing import List

import tessark


def _devices(tmp_path: Path, names: List[str]) -> List[tessark.Database]:
    dbs = []
    for name in names:
        (tmp_path / name).mkdir()
        dbs.append(tessark.open(tmp_path / name))
    return dbs


def _notes(db: tessark.Database) -> List[str]:
    return sorted(o["text"] for o in db.query_objects("note", limit=100))


def test_objects_created_on_two_devices_are_both_kept(tmp_path: Path) -> None:
    c, d = _devices(tmp_path, ["c", "d"])
    with c, d, c.sync("C") as c_sync, d.sync("D") as d_sync:
        c_id = c.put_object("note", {"text": "from C"})
        d_id = d.put_object("note", {"text": "from D"})
        assert c_id != d_id
        c_delta, d_delta = c_sync.export_delta(0), d_sync.export_delta(0)
        d_sync.apply_delta(c_delta)
        c_sync.apply_delta(d_delta)
        assert _notes(c) == _notes(d) == ["from C", "from D"]


def test_a_device_relays_what_it_merged(tmp_path: Path) -> None:
    a, b, c = _devices(tmp_path, ["a", "b", "c"])
    with a, b, c, a.sync("A") as a_sync, b.sync("B") as b_sync, c.sync("C") as c_sync:
        for i in range(5):
            b.put_object("note", {"text": f"B{i}"})
        to_c = b_sync.export_delta(0)
        c_sync.apply_delta(to_c)
        mark_for_c = json.loads(to_c)["to_clock"]

        a.put_object("note", {"text": "A0"})
        b_sync.apply_delta(a_sync.export_delta(0))

        relayed = b_sync.export_delta(mark_for_c)
        assert "A0" in relayed and "B0" not in relayed
        c_sync.apply_delta(relayed)
        assert _notes(c) == ["A0", "B0", "B1", "B2", "B3", "B4"]


def test_removals_travel_and_old_deltas_apply(
    tmp_path: Path, embedder: tessark.Embedder
) -> None:
    a, b = _devices(tmp_path, ["a", "b"])
    with a, b, a.sync("A") as a_sync, b.sync("B") as b_sync:
        b_sync.set_embedder(embedder)  # arriving chunks are indexed for queries
        doc = a.put_object("document", {"path": "tides.md"})
        for cited in (7, 8):  # an edge needs both ends stored
            a.put_object("page", {"id": cited})
            a.add_relation("cites", doc, cited)
        chunk = a.insert_text("The tide turns at noon.", doc_id=1, page=1)
        b_sync.apply_delta(a_sync.export_delta(0))
        assert b.relation_targets("cites", doc) == [7, 8]
        tide = "The tide turns at noon."
        assert [r.text for r in b.query("tide noon", top_k=3)] == [tide]
        mark = a_sync.clock

        a.remove_relation("cites", doc, 7)
        a.remove(chunk)
        delta = a_sync.export_delta(mark)
        assert json.loads(delta)["records"] == []  # only the two removals
        b_sync.apply_delta(delta)
        assert b.relation_targets("cites", doc) == [8]
        assert b.relation_sources("cites", 8) == [doc]
        assert tide not in [r.text for r in b.query("tide noon", top_k=3)]

        # A delta as the library wrote it before versions were kept.
        old = (
            '{"chunks":[],"edges":[{"created_at":0,"from_id":1,"relation_name":"cites",'
            '"to_id":2}],"from_clock":0,"records":[{"created_at":1,"data":"{\\"text\\":'
            '\\"old\\"}","id":42,"is_deleted":false,"sync_vector_clock":3,"type_name":"note",'
            '"updated_at":1}],"source_device_id":"old-phone","to_clock":3}'
        )
        assert b_sync.apply_delta(old) == tessark.MergeCounts(applied=1, skipped=0)
        assert b.get_object(42)["text"] == "old"
        assert b.relation_targets("cites", 1) == [2]
