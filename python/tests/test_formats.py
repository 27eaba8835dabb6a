"""The two storage formats from Python: choosing one, upgrading, same answers."""

import os

import pytest

import tessark

TEXTS = [
    "The tide gauge records the water level at dawn.",
    "A harbour pilot reports storm warnings to boats.",
    "The lighthouse signals fog over the estuary.",
    "Each buoy measures currents near the pier.",
]


def fill(path, **kwargs):
    with tessark.open(path, **kwargs) as db:
        for i, text in enumerate(TEXTS):
            db.insert_text(text, doc_id=1, page=i + 1)
        return db.format


def answers(path):
    with tessark.open(path) as db:
        return [
            [(row.chunk_id, row.text, round(row.score, 5)) for row in db.query(q, top_k=3)]
            for q in ("water level", "storm warnings", "fog")
        ]


def test_new_directories_take_the_asked_format_and_keep_it(tmp_path):
    classic, mapped = tmp_path / "classic", tmp_path / "mapped"
    classic.mkdir()
    mapped.mkdir()
    assert fill(classic, format="classic") == "classic"
    assert fill(mapped) == "mapped"  # what a new directory gets
    assert (mapped / "records.bin").exists() and not (mapped / "chunks.bin").exists()
    # An existing directory keeps its format whatever is asked.
    with tessark.open(classic, format="mapped") as db:
        assert db.format == "classic"
    assert answers(classic) == answers(mapped)
    with pytest.raises(tessark.InvalidArgumentError):
        tessark.open(classic, format="flat")


def test_upgrade_keeps_the_answers(tmp_path):
    path = tmp_path / "db"
    path.mkdir()
    fill(path, format="classic")
    before = answers(path)
    with tessark.open(path) as db:
        with pytest.raises(tessark.InvalidArgumentError):
            tessark.dir_upgrade(path)
    tessark.dir_upgrade(path)
    assert sorted(os.listdir(path)) == sorted(
        ["records.bin", "texts.bin", "vectors.bin", "graph.bin", "keywords.bin", "entities.bin",
         "objects.bin", "relations.bin", "sync.bin"]
    )
    assert answers(path) == before
    assert tessark.dir_verify(path) == []
    tessark.dir_upgrade(path)
    with pytest.raises(tessark.NotFoundError):
        tessark.dir_upgrade(tmp_path / "missing")
