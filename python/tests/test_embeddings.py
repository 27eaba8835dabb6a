"""Embeddings given as sequences or through the buffer protocol."""

from __future__ import annotations

import array
import ctypes
from typing import Any, Callable, List

import pytest

import tessark
from tessark import _convert

try:
    import numpy as np
except ImportError:  # the numpy cases skip
    np = None

needs_numpy = pytest.mark.skipif(np is None, reason="numpy is not installed")

TEXTS = [
    "The observatory was founded in 1911 on the northern cape.",
    "Ferries wait for the crest of the seiche at the harbour bar.",
    "The trust opens the museum to visitors in summer.",
]


def as_list(values: List[float]) -> Any:
    return list(values)


FORMS: List[Any] = [
    pytest.param(as_list, id="list"),
    pytest.param(tuple, id="tuple"),
    pytest.param(lambda v: array.array("f", v), id="array-f"),
    pytest.param(lambda v: array.array("d", v), id="array-d"),
    pytest.param(
        lambda v: memoryview(array.array("f", v).tobytes()).cast("f"), id="readonly-memoryview"
    ),
    pytest.param(lambda v: np.asarray(v, dtype=np.float32), id="numpy-float32", marks=needs_numpy),
    pytest.param(lambda v: np.asarray(v, dtype=np.float64), id="numpy-float64", marks=needs_numpy),
    pytest.param(
        lambda v: np.asarray(v, dtype=np.float32).reshape(1, -1), id="numpy-row", marks=needs_numpy
    ),
    pytest.param(
        lambda v: np.repeat(np.asarray(v, dtype=np.float32), 2)[::2],
        id="numpy-strided",
        marks=needs_numpy,
    ),
    pytest.param(lambda v: np.asarray(v, dtype=">f4"), id="numpy-big-endian", marks=needs_numpy),
    pytest.param(
        lambda v: readonly(np.asarray(v, dtype=np.float32)), id="numpy-readonly", marks=needs_numpy
    ),
]


def readonly(a: Any) -> Any:
    a.flags.writeable = False
    return a


def snapshot(db: tessark.Database, embedding: Any) -> list:
    return [tuple(row) for row in db.query(embedding, top_k=3, text="observatory")]


@pytest.mark.parametrize("form", FORMS)
def test_every_form_stores_and_queries_alike(
    tmp_path, embedder: tessark.Embedder, form: Callable
) -> None:
    vectors = [list(embedder.embed(text)) for text in TEXTS]
    (tmp_path / "ref").mkdir()
    (tmp_path / "form").mkdir()
    with tessark.open(tmp_path / "ref") as ref, tessark.open(tmp_path / "form") as other:
        for text, vector in zip(TEXTS, vectors):
            ref.insert(text, vector, doc_id=1)
            other.insert(text, form(vector), doc_id=1)
        for vector in vectors:
            expected = snapshot(ref, vector)
            assert snapshot(other, form(vector)) == expected
            assert snapshot(ref, form(vector)) == expected


@needs_numpy
def test_float32_arrays_are_read_in_place() -> None:
    a = np.linspace(-1, 1, tessark.EMBEDDING_DIM, dtype=np.float32)
    c_array = _convert.embedding(a)
    assert ctypes.addressof(c_array) == a.ctypes.data
    b = np.linspace(-1, 1, tessark.EMBEDDING_DIM, dtype=np.float64)
    assert ctypes.addressof(_convert.embedding(b)) != b.ctypes.data
    assert list(_convert.embedding(b)) == list(c_array)


def test_embedder_output_is_float32_buffer(embedder: tessark.Embedder) -> None:
    e = embedder.embed("tide gauge")
    view = memoryview(e)
    assert view.format == "f" and view.nbytes == 4 * tessark.EMBEDDING_DIM
    assert ctypes.addressof(_convert.embedding(e)) == e.buffer_info()[0]
    if np is not None:
        assert np.array_equal(
            np.frombuffer(e, dtype=np.float32), np.asarray(list(e), dtype=np.float32)
        )


@needs_numpy
@pytest.mark.parametrize(
    "make, cls",
    [
        (lambda: np.zeros(383, dtype=np.float32), tessark.InvalidArgumentError),
        (lambda: np.zeros((2, 384), dtype=np.float32), tessark.InvalidArgumentError),
        (lambda: np.zeros(384, dtype=np.complex64), TypeError),
        (lambda: np.array(["0.5"] * 384), TypeError),
        (lambda: np.full(384, np.nan, dtype=np.float32), tessark.InvalidArgumentError),
    ],
)
def test_unusable_arrays_are_refused(db: tessark.Database, make: Callable, cls: type) -> None:
    with pytest.raises(cls):
        db.insert("text", make())
    with pytest.raises(cls):
        db.query(make())


@needs_numpy
def test_integer_arrays_are_converted(db: tessark.Database) -> None:
    ints = np.zeros(384, dtype=np.int32)
    ints[3] = 1
    floats = np.zeros(384, dtype=np.float32)
    floats[3] = 1.0
    first = db.insert("one-hot", ints)
    assert [row.chunk_id for row in db.query(floats, top_k=1)] == [first]


def test_sequences_of_any_numbers_pack_as_float32() -> None:
    # Lists and tuples take a faster road than other sequences; it must give
    # the bytes and the refusals of the general one.
    from decimal import Decimal
    from fractions import Fraction

    numbers: List[Any] = [0.1, 3, True, Decimal("0.25"), Fraction(1, 3), 1e300, -1e39]
    if np is not None:
        numbers += [np.float32(0.7), np.float64(0.9), np.int64(-4)]
    values = (numbers * 384)[:384]
    expected = array.array("f", values).tobytes()
    assert _convert.embedding_bytes(values) == expected
    assert _convert.embedding_bytes(tuple(values)) == expected
    for bad, cls in [
        (values[:383], tessark.InvalidArgumentError),
        (values + [0.0], tessark.InvalidArgumentError),
        (values[:383] + [2**2000], tessark.InvalidArgumentError),
        (values[:383] + ["0.5"], TypeError),
        (values[:383] + [None], TypeError),
        (values[:383] + [[0.5]], TypeError),
    ]:
        with pytest.raises(cls):
            _convert.embedding_bytes(bad)
