"""Query results."""

from __future__ import annotations

from typing import TYPE_CHECKING, Iterator, List, NamedTuple, Optional, Sequence, Union, overload

import ctypes
from ctypes import byref

from . import _convert
from ._library import ResultRow, ResultsPointer

if TYPE_CHECKING:  # pragma: no cover
    from .database import Database


class Result(NamedTuple):
    """One ranked passage.

    Hybrid ranking: ``mixed = (1 - page_mix) * fused_score + page_mix *
    page_score``, then ``phrase_weight * phrase`` and ``prose_weight *
    prose`` are added and the sum divided by ``1 + phrase_weight +
    prose_weight``, and last ``feedback_weight * feedback`` is added and the
    sum divided by ``1 + feedback_weight``: ``phrase`` is the share of the
    question's adjacent word pairs the passage holds (no phrase term for a
    one-word question), ``prose`` how much of it reads as sentences (common
    words, up to a quarter of its words), ``feedback`` its BM25 over the best
    passage's most telling words relative to the best; with ``bm25_score`` the passage's unnormalised BM25 and ``vector_score``
    its embedding similarity. Classic ranking: ``fused_score``
    equals ``score``, ``bm25_score`` is 0 and ``page_score`` is the proximity
    to the best hit's page. Rows added by knowledge-graph expansion have
    ``is_expansion`` set and every score 0. ``copies`` counts the other
    candidates of the same text the hybrid ranking left out for this row.
    """

    chunk_id: int
    doc_id: int
    page: int
    text: str
    score: float
    vector_score: float
    bm25_score: float
    page_score: float
    fused_score: float
    is_expansion: bool
    copies: int = 0


# The row struct as tsrk_result_row_get expects it; each read fills a fresh
# copy, so threads reading the same set never share one.
_ROW_SIZE = ctypes.sizeof(ResultRow)
_new_tuple = tuple.__new__


class Results(Sequence[Result]):
    """The ranked passages of one query, best first, and the context string.

    Rows are read from the library when first used. A result set belongs to
    the database that made it: once that database is closed, reading it
    raises :class:`~tessark.ClosedError` (rows already taken out as
    :class:`Result` values stay valid).
    """

    __slots__ = ("_db", "_ptr", "_rows", "_context")

    def __init__(self, db: "Database", ptr: ResultsPointer) -> None:
        # Nothing is read here: the row count comes with the first look at
        # the rows, as it does for a C caller.
        self._db = db
        self._ptr: Optional[ResultsPointer] = ptr
        self._rows: Optional[List[Optional[Result]]] = None
        self._context: Optional[str] = None

    def _check(self) -> List[Optional[Result]]:
        # The library would still answer after its database is closed; this
        # package ties a result set to its database instead, so that a set
        # kept past close() fails here rather than later in the caller's code.
        db = self._db
        if not db._guard.open:
            raise db._guard.closed_error("the database these results came from")
        rows = self._rows
        if rows is None:
            rows = self._rows = [None] * db._lib.result_count(self._ptr)
        return rows

    def _read(self, rows: List[Optional[Result]], i: int) -> Result:
        self._fill(rows, i, i + 1)
        return rows[i]  # type: ignore[return-value]

    def _fill(self, rows: List[Optional[Result]], start: int, stop: int) -> None:
        """Reads the rows start..stop-1 not read yet, one C call each."""
        read = self._db._lib.result_row_get
        ptr = self._ptr
        for i in range(start, stop):
            if rows[i] is not None:
                continue
            row = ResultRow()
            row.struct_size = _ROW_SIZE
            status = read(ptr, i, byref(row))
            if status:
                self._db._lib.check(status, f"reading result row {i}")
            text = row.text
            try:
                decoded = text.decode()
            except UnicodeDecodeError:
                decoded = _convert.decode_text(text)
            rows[i] = _new_tuple(
                Result,
                (
                    row.chunk_id,
                    row.doc_id,
                    row.page,
                    decoded,
                    row.score,
                    row.vector_score,
                    row.bm25_score,
                    row.page_score,
                    row.fused_score,
                    row.is_expansion != 0,
                    row.copies,
                ),
            )

    def __len__(self) -> int:
        return len(self._check())

    @overload
    def __getitem__(self, index: int) -> Result:
        ...

    @overload
    def __getitem__(self, index: slice) -> List[Result]:
        ...

    def __getitem__(self, index: Union[int, slice]) -> Union[Result, List[Result]]:
        rows = self._check()
        count = len(rows)
        if isinstance(index, slice):
            wanted = range(*index.indices(count))
            if wanted:
                self._fill(rows, min(wanted), max(wanted) + 1)
            return [rows[i] for i in wanted]  # type: ignore[misc]
        i = _convert._integer(index, "index")
        if i < 0:
            i += count
        if not 0 <= i < count:
            raise IndexError("result index out of range")
        row = rows[i]
        if row is None:
            row = self._read(rows, i)
        return row

    def __iter__(self) -> Iterator[Result]:
        # A set is small and immutable: reading it whole on the first step
        # costs less than a step of Python per row.
        return iter(self.to_list())

    @property
    def context(self) -> str:
        """Page-labelled blocks of the passages cut to the database's
        max_context_tokens: the text to hand to a language model."""
        self._check()
        if self._context is None:
            self._context = _convert.decode_text(self._db._lib.result_context_string(self._ptr))
        return self._context

    def to_list(self) -> List[Result]:
        """Every row as a plain list."""
        rows = self._check()
        if None in rows:
            self._fill(rows, 0, len(rows))
        return list(rows)  # type: ignore[arg-type]

    def __del__(self) -> None:
        ptr, self._ptr = getattr(self, "_ptr", None), None
        if ptr:
            try:
                self._db._lib.query_free(ptr)
            except Exception:  # pragma: no cover - interpreter shutdown
                pass

    def __repr__(self) -> str:
        if not self._db._guard.open:
            return "<tessark.Results (database closed)>"
        return f"<tessark.Results {len(self._check())} rows>"
