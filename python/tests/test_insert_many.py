"""Database.insert_many: one library call for many chunks."""

from __future__ import annotations

import array
from pathlib import Path
from typing import Any, Callable, List

import pytest

import tessark
from tessark import database

try:
    import numpy as np
except ImportError:  # the numpy cases skip
    np = None

needs_numpy = pytest.mark.skipif(np is None, reason="numpy is not installed")

# (doc, page, text): shared pages, entities for the knowledge graph, text
# beyond ASCII, an empty text and one of the 511 bytes a passage holds.
ITEMS = [
    (1, 1, "The Lindqvist Tide Observatory was founded in 1911 by Edda Lindqvist."),
    (1, 1, "Ferries from Port Malden wait for the crest of the Varrow seiche."),
    (1, 2, "Tomas Ferreira ran the station from 1961 to 1989."),
    (2, 7, "Größe and café: text beyond ASCII survives the round trip ☂."),
    (2, 7, ""),
    (2**32 - 1, 2**31, "Edda Lindqvist " + "surveyed the cape " * 27 + "x" * 10),
    (3, 0, "Tomas Ferreira kept tables of storms at Port Malden."),
]
TEXTS = [text for _, _, text in ITEMS]
DOCS = [doc for doc, _, _ in ITEMS]
PAGES = [page for _, page, _ in ITEMS]
QUESTIONS = ["Who ran the station?", "Tomas Ferreira storms", "café", "cape survey"]


def answers(db: tessark.Database) -> list:
    return [
        [tuple(row) for row in db.query(q, mode=mode, use_kg=True)] + [db.query(q).context]
        for q in QUESTIONS
        for mode in ("hybrid", "classic")
    ]


def everything(db: tessark.Database) -> list:
    """(id, doc, page, text) of every stored chunk."""
    rows = db.query([0.05] * 384, top_k=1000, mode="classic")
    return sorted((row.chunk_id, row.doc_id, row.page, row.text) for row in rows)


def rows_as(form: str, vectors: List[Any]) -> Any:
    if form == "array.array rows":
        return vectors
    if form == "list rows":
        return [list(v) for v in vectors]
    if form == "numpy 2-D float32":
        return np.array([list(v) for v in vectors], dtype=np.float32)
    if form == "numpy 2-D float64":
        return np.array([list(v) for v in vectors], dtype=np.float64)
    raise AssertionError(form)


@pytest.mark.parametrize(
    "form",
    [
        "texts",
        "array.array rows",
        "list rows",
        pytest.param("numpy 2-D float32", marks=needs_numpy),
        pytest.param("numpy 2-D float64", marks=needs_numpy),
    ],
)
def test_equals_a_loop_of_single_inserts(
    tmp_path: Path, embedder: tessark.Embedder, form: str
) -> None:
    (tmp_path / "loop").mkdir()
    (tmp_path / "many").mkdir()
    vectors = [embedder.embed(text) for text in TEXTS]
    with tessark.open(tmp_path / "loop", embedder=embedder) as loop, tessark.open(
        tmp_path / "many", embedder=embedder
    ) as many:
        if form == "texts":
            expected = [loop.insert_text(t, d, p) for d, p, t in ITEMS]
            got = many.insert_many(TEXTS, DOCS, PAGES)
        else:
            expected = [loop.insert(t, v, d, p) for (d, p, t), v in zip(ITEMS, vectors)]
            got = many.insert_many(TEXTS, DOCS, PAGES, embeddings=rows_as(form, vectors))
        assert got == expected == list(range(1, len(ITEMS) + 1))
        assert everything(many) == everything(loop)
        assert answers(many) == answers(loop)


def test_numbers_for_every_item_and_any_iterable(db: tessark.Database) -> None:
    first = db.insert_many((t for t in TEXTS[:3]), doc_ids=9, pages=range(3))
    second = db.insert_many(TEXTS[3:5], doc_ids=True, pages=array.array("I", [5, 6]))
    assert db.insert_many([]) == [] and db.insert_many([], embeddings=[]) == []
    assert first + second == [1, 2, 3, 4, 5]
    assert [(doc, page) for _, doc, page, _ in everything(db)] == [
        (9, 0),
        (9, 1),
        (9, 2),
        (1, 5),
        (1, 6),
    ]


def test_batches_larger_than_one_call(
    db: tessark.Database, embedder: tessark.Embedder, monkeypatch: pytest.MonkeyPatch
) -> None:
    monkeypatch.setattr(database, "_BATCH_SLICE", 3)
    texts = [f"passage {i} about the harbour" for i in range(8)]
    assert db.insert_many(texts, pages=range(8)) == list(range(1, 9))
    # A failure in the second call: the ids of both calls' stored items.
    vectors = [embedder.embed(t) for t in texts]
    vectors[4] = array.array("f", [float("inf")] * 384)
    with pytest.raises(tessark.InvalidArgumentError, match="item 4 of 8") as info:
        db.insert_many(texts, embeddings=vectors)
    assert info.value.inserted == [9, 10, 11, 12]
    assert [cid for cid, *_ in everything(db)] == list(range(1, 13))


@pytest.mark.parametrize(
    "spoil, cause",
    [
        ("nan", "item 2 of 4: .*NaN"),
        # 512 bytes of UTF-8 in 256 characters: the library's limit, checked there only.
        ("long", "item 2 of 4: .*(511|long)"),
    ],
)
def test_library_failure_keeps_what_came_before(
    db: tessark.Database, spoil: str, cause: str
) -> None:
    db.insert_text("a stored passage")
    texts = ["first", "second", "spoilt", "never tried"]
    vectors = [[0.05] * 384 for _ in range(4)]
    if spoil == "nan":
        vectors[2][100] = float("nan")
    else:
        texts[2] = "é" * 256
    with pytest.raises(tessark.InvalidArgumentError, match=cause) as info:
        db.insert_many(texts, [1, 2, 3, 4], 0, embeddings=vectors)
    assert info.value.inserted == [2, 3]
    assert [text for *_, text in everything(db)] == ["a stored passage", "first", "second"]
    assert db.insert_text("next") == 4  # the spoilt item used no id


def make_numpy(shape: tuple) -> Callable[[], Any]:
    return lambda: np.zeros(shape, dtype=np.float32)


# Refused before the library is called: nothing of the batch is stored, even
# the good items before the bad one.
REFUSED = [
    ("one text", TypeError, "sequence of texts", lambda: ("one text",), {}),
    ("texts not iterable", TypeError, "texts must be", lambda: (5,), {}),
    ("None among the texts", TypeError, r"texts\[2\]", lambda: (["a", "b", None],), {}),
    ("NUL in a text", tessark.InvalidArgumentError, r"texts\[1\]", lambda: (["a", "b\0"],), {}),
    ("lone surrogate", tessark.InvalidArgumentError, r"texts\[1\]", lambda: (["a", "\ud800"],), {}),
    ("bytes text with NUL", tessark.InvalidArgumentError, r"texts\[0\]", lambda: ([b"\0"],), {}),
    (
        "doc_ids short",
        tessark.InvalidArgumentError,
        "2 values for 3",
        lambda: (["a"] * 3, [1, 2]),
        {},
    ),
    (
        "doc_ids negative",
        tessark.InvalidArgumentError,
        r"doc_ids\[1\]",
        lambda: (["a"] * 2, [1, -1]),
        {},
    ),
    ("doc_id too big", tessark.InvalidArgumentError, "doc_ids", lambda: (["a"], 2**32), {}),
    ("doc_ids text", TypeError, "doc_ids", lambda: (["a"], "1"), {}),
    ("pages float item", TypeError, r"pages\[0\]", lambda: (["a"], 0, [1.5]), {}),
    ("pages float", TypeError, "pages", lambda: (["a"], 0, 1.0), {}),
    (
        "embeddings short",
        tessark.InvalidArgumentError,
        "1 rows for 2",
        lambda: (["a", "b"],),
        {"embeddings": [[0.1] * 384]},
    ),
    (
        "embedding row short",
        tessark.InvalidArgumentError,
        r"embeddings\[1\]",
        lambda: (["a", "b"],),
        {"embeddings": [[0.1] * 384, [0.1] * 383]},
    ),
    (
        "embedding row text",
        TypeError,
        r"embeddings\[0\]",
        lambda: (["a"],),
        {"embeddings": ["0.1" * 384]},
    ),
    ("embeddings text", TypeError, "embeddings must be", lambda: (["a"],), {"embeddings": "0.1"}),
    ("embeddings number", TypeError, "embeddings must be", lambda: (["a"],), {"embeddings": 0.1}),
]


@pytest.mark.parametrize("name, cls, match, args, kwargs", REFUSED, ids=[c[0] for c in REFUSED])
def test_bad_items_are_refused_before_anything_is_stored(
    db: tessark.Database, name: str, cls: type, match: str, args: Callable, kwargs: dict
) -> None:
    with pytest.raises(cls, match=match) as info:
        db.insert_many(*args(), **kwargs)
    assert getattr(info.value, "inserted", None) is None
    assert everything(db) == []
    assert db.insert_text("next") == 1


@needs_numpy
@pytest.mark.parametrize(
    "shape, match", [((2, 383), "383 values, not 384"), ((3, 384), "3 rows for 2")]
)
def test_numpy_batches_of_the_wrong_shape(db: tessark.Database, shape: tuple, match: str) -> None:
    with pytest.raises(tessark.InvalidArgumentError, match=match):
        db.insert_many(["a", "b"], embeddings=np.zeros(shape, dtype=np.float32))
    assert everything(db) == []
