"""Query results."""

from __future__ import annotations

from typing import TYPE_CHECKING, Iterator, List, NamedTuple, Optional, Sequence, Union, overload

from ctypes import c_void_p

from . import _convert

if TYPE_CHECKING:  # pragma: no cover
    from .database import Database


class Result(NamedTuple):
    """One ranked passage.

    Hybrid ranking: ``score = (1 - page_mix) * fused_score + page_mix *
    page_score``, with ``bm25_score`` the passage's unnormalised BM25 and
    ``vector_score`` its embedding similarity. Classic ranking: ``fused_score``
    equals ``score``, ``bm25_score`` is 0 and ``page_score`` is the proximity
    to the best hit's page. Rows added by knowledge-graph expansion have
    ``is_expansion`` set and every score 0.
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


class Results(Sequence[Result]):
    """The ranked passages of one query, best first, and the context string.

    Rows are read from the library when first used. A result set belongs to
    the database that made it: once that database is closed, reading it
    raises :class:`~tessark.ClosedError` (rows already taken out as
    :class:`Result` values stay valid).
    """

    __slots__ = ("_lib", "_ptr", "_db", "_count", "_rows", "_context")

    def __init__(self, db: "Database", ptr: int) -> None:
        self._lib = db._lib
        self._ptr: Optional[c_void_p] = c_void_p(ptr)
        self._db = db
        self._count: int = db._lib.result_count(self._ptr)
        self._rows: List[Optional[Result]] = [None] * self._count
        self._context: Optional[str] = None

    def _check(self) -> Optional[c_void_p]:
        # The library would still answer after its database is closed; this
        # package ties a result set to its database instead, so that a set
        # kept past close() fails here rather than later in the caller's code.
        if not self._db._guard.open:
            raise self._lib.closed("the database these results came from is closed")
        return self._ptr

    def _row(self, i: int) -> Result:
        row = self._rows[i]
        if row is None:
            lib, ptr = self._lib, self._ptr
            row = Result(
                lib.result_chunk_id(ptr, i),
                lib.result_doc_id(ptr, i),
                lib.result_page(ptr, i),
                _convert.decode_text(lib.result_text(ptr, i)),
                lib.result_score(ptr, i),
                lib.result_vector_score(ptr, i),
                lib.result_bm25_score(ptr, i),
                lib.result_page_score(ptr, i),
                lib.result_fused_score(ptr, i),
                bool(lib.result_is_expansion(ptr, i)),
            )
            self._rows[i] = row
        return row

    def __len__(self) -> int:
        self._check()
        return self._count

    @overload
    def __getitem__(self, index: int) -> Result:
        ...

    @overload
    def __getitem__(self, index: slice) -> List[Result]:
        ...

    def __getitem__(self, index: Union[int, slice]) -> Union[Result, List[Result]]:
        self._check()
        if isinstance(index, slice):
            return [self._row(i) for i in range(*index.indices(self._count))]
        i = _convert._integer(index, "index")
        if i < 0:
            i += self._count
        if not 0 <= i < self._count:
            raise IndexError("result index out of range")
        return self._row(i)

    def __iter__(self) -> Iterator[Result]:
        self._check()
        for i in range(self._count):
            yield self._row(i)

    @property
    def context(self) -> str:
        """Page-labelled blocks of the passages cut to the database's
        max_context_tokens: the text to hand to a language model."""
        ptr = self._check()
        if self._context is None:
            self._context = _convert.decode_text(self._lib.result_context_string(ptr))
        return self._context

    def to_list(self) -> List[Result]:
        """Every row as a plain list."""
        return list(self)

    def __del__(self) -> None:
        ptr, self._ptr = getattr(self, "_ptr", None), None
        if ptr:
            try:
                self._lib.query_free(ptr)
            except Exception:  # pragma: no cover - interpreter shutdown
                pass

    def __repr__(self) -> str:
        if not self._db._guard.open:
            return "<tessark.Results (database closed)>"
        return f"<tessark.Results {self._count} rows>"
