"""The database handle."""

from __future__ import annotations

import array
import ctypes
import enum
import json
import math
import os
import re
import threading
import weakref
from contextlib import nullcontext
from ctypes import byref, c_char_p, c_int32, c_uint64, c_void_p
from pathlib import Path
from typing import (
    TYPE_CHECKING,
    Any,
    Dict,
    Iterable,
    List,
    Mapping,
    NamedTuple,
    Optional,
    Tuple,
    Union,
)

from . import _convert, _library
from ._guard import HandleGuard
from .embedder import Embedder
from .errors import TessarkError, TessarkIOError, error_for_status
from .results import Results


class DocumentInfo(NamedTuple):
    """What :meth:`Database.insert_document` stored."""

    object_id: int  # the "document" object; 0 without a path
    pages: int
    chunks: int

if TYPE_CHECKING:  # pragma: no cover
    from .ingest import IngestReport
    from .sync import Sync

PathLike = Union[str, "os.PathLike[str]"]

__all__ = ["Database", "Ranking", "open"]


class Ranking(enum.IntEnum):
    """How a query ranks passages."""

    #: Vector similarity, page proximity and keyword overlap, weighted by the
    #: database's configuration.
    CLASSIC = 0
    #: BM25 fused with the vector search, plus the evidence of the whole page.
    HYBRID = 1


_RANKING_NAMES = {"classic": Ranking.CLASSIC, "hybrid": Ranking.HYBRID}
# The values every query passes, looked up without building an enum member.
_RANKING_FAST = {Ranking.CLASSIC: 0, Ranking.HYBRID: 1, "classic": 0, "hybrid": 1}

# Integer and float settings of tsrk_config a caller may give to open().
_CONFIG_INTS = ("hnsw_m", "hnsw_ef_construction", "hnsw_ef_search", "max_context_tokens")
_CONFIG_FLOATS = ("vector_weight", "page_weight", "keyword_weight")

# The limits tsrk_query_vector_ex checks, so a bad value is named here rather
# than reported as a failed query.
_UNIT_OPTIONS = (
    "bm25_weight",
    "vector_weight",
    "page_mix",
    "bm25_b",
    "phrase_weight",
    "prose_weight",
    "feedback_weight",
)
_DEPTH_OPTIONS = ("bm25_depth", "vector_depth", "page_depth")
_MAX_DEPTH = 10000
_MAX_K1 = 10.0
# The settings of query() after mode and use_kg, in the order they are keyed.
_EXTRA_NAMES = (
    "bm25_weight",
    "vector_weight",
    "page_mix",
    "bm25_depth",
    "vector_depth",
    "page_depth",
    "bm25_k1",
    "bm25_b",
    "object_type",
    "object_field",
    "object_value",
    "keep_copies",
    "phrase_weight",
    "prose_weight",
    "feedback_weight",
)

# A word: an ASCII letter or digit, or any byte of a character beyond ASCII.
_HAS_WORD = re.compile(rb"[0-9A-Za-z\x80-\xff]")

_Array = array.array
_DIM = _library.EMBEDDING_DIM
_U32_MAX = 2**32 - 1
_MAX_TEXT = _convert.MAX_CHUNK_TEXT_BYTES
_I32_MAX = 2**31 - 1
# An out parameter for a uint64_t; an array passes as a pointer without byref().
_U64Out = c_uint64 * 1
_NO_EXTRAS = (None,) * len(_EXTRA_NAMES)

# Items per call of a batch insert: bounds the ctypes arrays made per call,
# and keeps the count within the C call's int32_t.
_BATCH_SLICE = 8192
_EMBEDDING_BYTES = _DIM * 4

# Output buffers start here and grow by four until the answer fits.
_FIRST_BUFFER = 1 << 16
_MAX_BUFFER = 2**31 - 1
_STATUS_INVALID_ARGUMENT = 5

# Databases of this process, so that a repair can refuse a directory in use.
_open_databases: "weakref.WeakSet[Database]" = weakref.WeakSet()


def _ranking(mode: Union[str, int, Ranking]) -> Ranking:
    if isinstance(mode, str):
        try:
            return _RANKING_NAMES[mode.lower()]
        except KeyError:
            raise _convert.invalid(f"mode must be 'hybrid' or 'classic', not {mode!r}") from None
    try:
        return Ranking(_convert.i32(mode, "mode"))
    except ValueError:
        raise _convert.invalid(f"mode must be 'hybrid' or 'classic', not {mode!r}") from None


def make_config(lib: _library.Library, path: Path, config: Mapping[str, Any]) -> _library.Config:
    """tsrk_config for ``path`` from the library's defaults and the caller's settings."""
    c_config = _library.Config.from_buffer_copy(lib.default_config_bytes)
    for name, value in config.items():
        if name in _CONFIG_INTS:
            setattr(c_config, name, _convert.i32(value, name))
        elif name in _CONFIG_FLOATS:
            setattr(c_config, name, _convert.real(value, name))
        elif name == "enable_kg":
            c_config.enable_kg = 1 if value else 0
        else:
            raise TypeError(f"unexpected setting {name!r}")
    c_config.data_dir = _convert.encode_text(os.fsencode(path), "path")
    return c_config


def open_on(path: Path) -> bool:
    """Whether a database of this process is open on the directory."""
    target = path.resolve()
    return any(not db.closed and db.path.resolve() == target for db in list(_open_databases))


def grow_until_fits(
    lib: _library.Library, call: Any, first: int = _FIRST_BUFFER
) -> Tuple[int, bytes]:
    """Runs ``call(buffer, length) -> status`` again with a larger buffer
    while the library says the answer did not fit; the bytes before the NUL.
    A library that reports the size it needed is asked once more with that
    size; an older one, with four times the room each time."""
    length = first
    while True:
        buffer = ctypes.create_string_buffer(length)
        status = call(buffer, length)
        if status != _STATUS_INVALID_ARGUMENT or length >= _MAX_BUFFER:
            return status, buffer.value
        needed = lib.needed_size()
        if needed is None:
            length = min(_MAX_BUFFER, length * 4)
        elif length < needed <= _MAX_BUFFER:
            length = needed
        else:  # refused for another reason than the room
            return status, buffer.value


class Database:
    """An open Tessark database: chunks with their embeddings and indexes,
    objects and relations, in one data directory.

    Made by :func:`tessark.open`. A context manager: leaving the ``with``
    block saves and closes it. One database may be used from several threads
    at once; :meth:`close` waits for calls in progress.
    """

    def __init__(
        self,
        path: PathLike,
        embedder: Optional[Embedder] = None,
        format: Optional[str] = None,
        **config: Any,
    ) -> None:
        lib = _library.load()
        self._lib = lib
        self.path: Path = Path(path)
        if not self.path.is_dir():
            raise TessarkIOError(
                f"{lib.status_texts[2]}: {self.path} is not a directory (the data directory must exist)",
                library_text=lib.status_texts[2],
            )
        if embedder is not None and not isinstance(embedder, Embedder):
            raise TypeError(f"embedder must be a tessark.Embedder, not {type(embedder).__name__}")
        if format is not None and format not in _library.FORMATS:
            raise _convert.invalid(
                f"format must be one of {', '.join(_library.FORMATS)}, not {format!r}"
            )
        c_config = make_config(lib, self.path, config)
        options = _library.OpenOptions(
            ctypes.sizeof(_library.OpenOptions), _library.FORMATS.get(format or "", 0)
        )
        handle = lib.open_ex(byref(c_config), byref(options))
        if not handle:
            cause = lib.last_message()
            raise TessarkIOError(
                f"{lib.status_texts[2]}: cannot open the database at {self.path}"
                + (f": {cause}" if cause else ""),
                library_text=lib.status_texts[2],
            )
        # Kept as a c_void_p object, which ctypes passes without converting.
        self._guard = HandleGuard(c_void_p(handle), "the database", lib.status_texts[1])
        self._embedder = embedder
        self._owns_embedder = False
        self._embedder_lock = threading.Lock()
        self._syncs: "weakref.WeakSet[Sync]" = weakref.WeakSet()
        self._options = lib.default_options_bytes
        # byref() of ready options, by the (top_k, use_kg, mode) a caller gave,
        # followed by the tuple of the other settings when any was given.
        self._option_refs: Dict[Tuple[Any, ...], Any] = {}
        self.enable_kg: bool = bool(c_config.enable_kg)
        _open_databases.add(self)

    # ---- lifecycle -------------------------------------------------------

    @property
    def format(self) -> str:
        """How the directory keeps its files: "classic" (read whole at open)
        or "mapped" (read in place)."""
        code = self._guard.call(self._lib.db_format)
        return next(name for name, value in _library.FORMATS.items() if value == code)

    @property
    def closed(self) -> bool:
        """True once :meth:`close` ran."""
        return not self._guard.open

    def save(self) -> None:
        """Writes every file of the database, each replaced atomically.
        Raises TessarkIOError when a file could not be written (its previous
        version stays intact)."""
        status = self._guard.call(self._lib.save)
        self._lib.check(status, f"saving {self.path}")

    def compact(self) -> None:
        """Rebuilds the vector index without the slots removed and replaced
        chunks left behind, then saves (a save does it by itself once they
        pass half of an index of up to 10,000 chunks)."""
        status = self._guard.call(self._lib.compact)
        self._lib.check(status, f"compacting {self.path}")

    def close(self, save: bool = True) -> None:
        """Saves and closes the database; a failed save is not reported (call
        :meth:`save` first to know). With ``save=False`` nothing is written:
        what changed since the last save is dropped. Waits for calls in
        progress, closes the database's sync handles, and refuses every later
        call, including reading result sets it made. Closing twice is
        harmless."""
        handle = self._guard.retire()
        if handle is None:
            return
        for sync in list(self._syncs):
            sync._destroy()
        if save:
            self._lib.close(handle)
        else:
            self._lib.close_unsaved(handle)
        if self._owns_embedder and self._embedder is not None:
            self._embedder.close()

    def __enter__(self) -> "Database":
        return self

    def __exit__(self, *exc: Any) -> None:
        self.close()

    def __del__(self) -> None:
        try:
            self.close()
        except Exception:  # pragma: no cover - interpreter shutdown
            pass

    def __repr__(self) -> str:
        return f"<tessark.Database {self.path}{' (closed)' if self.closed else ''}>"

    # ---- embedder --------------------------------------------------------

    @property
    def embedder(self) -> Embedder:
        """The embedder used for text: the one given to :func:`open`, else one
        over the shipped vocabulary made on first use and closed with the
        database."""
        embedder = self._embedder
        if embedder is None:
            if self.closed:
                raise self._guard.closed_error()
            with self._embedder_lock:
                if self._embedder is None:
                    self._embedder = Embedder()
                    self._owns_embedder = True
                embedder = self._embedder
        return embedder

    # ---- chunks ----------------------------------------------------------

    # The hot paths below (insert_text, insert, query) spell out the common
    # cases of the _convert helpers: after a library call has gone through the
    # caches, each extra Python frame, attribute lookup or ctypes object costs
    # the caller a visible share of the call.

    def insert_text(self, text: str, doc_id: int = 0, page: int = 0) -> int:
        """Embeds ``text`` and stores it as a chunk of page ``page`` of
        document ``doc_id``; returns the new chunk id. A text longer than
        511 bytes of UTF-8 raises InvalidArgumentError: nothing is cut, so
        split longer texts into passages first (or store the whole text with
        :meth:`insert_document`)."""
        if type(text) is str:
            try:
                data = text.encode()
            except UnicodeEncodeError:
                data = b"\0"  # encode_text below names the problem
            if b"\0" in data:
                data = _convert.encode_text(text, "text")
        else:
            data = _convert.encode_text(text, "text")
        if type(doc_id) is not int or not 0 <= doc_id <= _U32_MAX:
            doc_id = _convert.u32(doc_id, "doc_id")
        if type(page) is not int or not 0 <= page <= _U32_MAX:
            page = _convert.u32(page, "page")
        out = _U64Out()
        status = self._guard.call_with(
            (self._embedder or self.embedder)._guard,
            self._lib.insert_text,
            data,
            doc_id,
            page,
            out,
        )
        if status:
            self._insert_failed(status, data)
        chunk_id: int = out[0]
        return chunk_id

    def insert(self, text: str, embedding: Any, doc_id: int = 0, page: int = 0) -> int:
        """Stores ``text`` with the caller's embedding: 384 numbers as a
        sequence, or any object with the buffer protocol (a float32 numpy
        array or ``array.array('f')`` is copied as it is, other layouts are
        converted). Returns the new chunk id. Raises InvalidArgumentError for
        a text longer than 511 bytes of UTF-8, or an embedding of the wrong
        length or holding NaN or an infinity."""
        if type(text) is str:
            try:
                data = text.encode()
            except UnicodeEncodeError:
                data = b"\0"  # encode_text below names the problem
            if b"\0" in data:
                data = _convert.encode_text(text, "text")
        else:
            data = _convert.encode_text(text, "text")
        if type(embedding) is _Array and embedding.typecode == "f" and len(embedding) == _DIM:
            vector = embedding.tobytes()  # embedding_bytes' first case, inline
        else:
            vector = _convert.embedding_bytes(embedding)
        if type(doc_id) is not int or not 0 <= doc_id <= _U32_MAX:
            doc_id = _convert.u32(doc_id, "doc_id")
        if type(page) is not int or not 0 <= page <= _U32_MAX:
            page = _convert.u32(page, "page")
        out = _U64Out()
        status = self._guard.call(self._lib.insert_chunk, data, vector, doc_id, page, out)
        if status:
            self._insert_failed(status, data, with_embedding=True)
        chunk_id: int = out[0]
        return chunk_id

    def insert_document(
        self,
        text: Union[str, bytes],
        doc_id: int = 0,
        path: Optional[str] = None,
        *,
        markdown: Optional[bool] = None,
    ) -> DocumentInfo:
        """Splits a whole text of any length into pages and chunks of at
        most 511 bytes (a form feed starts a page; in Markdown a level-1 or
        level-2 heading too) and stores each chunk as :meth:`insert_text`
        does, under ``doc_id``. With ``path`` the document is recorded as a
        "document" object with a "sourceDocument" relation to each chunk,
        and a document already recorded under that path is replaced.
        ``markdown`` defaults to whether ``path`` ends in .md or .markdown.
        Returns the object id (0 without a path), the pages and the chunks
        stored. ``text`` may also be bytes, which must be UTF-8. Raises
        InvalidArgumentError for a text holding a NUL character or bytes
        that are not UTF-8."""
        data = _convert.encode_text(text, "text")
        doc = _convert.u32(doc_id, "doc_id")
        path_data = None if path is None else _convert.encode_text(os.fsencode(path), "path")
        if markdown is None:
            markdown = path is not None and str(path).lower().endswith((".md", ".markdown"))
        info = _library.DocumentInfo()
        status = self._guard.call_with(
            self.embedder._guard,
            self._lib.insert_document,
            data,
            len(data),
            doc,
            path_data,
            1 if markdown else 0,
            byref(info),
        )
        self._lib.check(status, "inserting a document")
        return DocumentInfo(info.object_id, info.pages, info.chunks)

    def ingest(
        self,
        path: Union[PathLike, Iterable[PathLike]],
        *,
        include: Union[None, str, Iterable[str]] = None,
        exclude: Union[None, str, Iterable[str]] = None,
        prune: bool = False,
    ) -> "IngestReport":
        """Stores files as the ``tessark ingest`` tool does: ``path`` is a
        file or a directory (read recursively), or a list of them. Each file
        goes through :meth:`insert_document` under its absolute path, so one
        ingested before is replaced and keeps its document number.

        From directories come the files ending in .txt, .text, .md,
        .markdown or .rst and those without an extension, each also gzip'd as
        .gz, leaving out hidden ones; ``include`` takes only the files whose
        name matches one of its shell patterns instead, ``exclude`` drops
        those matching one of its patterns (each a comma-separated string,
        like the tool's options, or a list of patterns). A file named
        directly is always read. Text that is not UTF-8 is read as Latin-1,
        a byte-order mark is dropped, Markdown is told by the extension.
        Binary (holding a NUL), empty and unreadable files and broken
        symbolic links are passed over with a warning on the "tessark"
        logger. A file whose size and modification time, or whose text, are
        as recorded by an earlier ingest (by this package or the tool) is
        passed over as unchanged. With ``prune``, documents recorded under
        the directories given whose files are gone are removed.

        Nothing is saved: :meth:`save` or :meth:`close` does that. A missing
        path raises FileNotFoundError before anything is read; a failure of
        the library raises as :meth:`insert_document` does, with the files
        before it stored. Returns an :class:`IngestReport`.
        """
        from .ingest import ingest

        return ingest(self, path, include, exclude, prune)

    def insert_many(
        self,
        texts: Iterable[str],
        doc_ids: Union[int, Iterable[int]] = 0,
        pages: Union[int, Iterable[int]] = 0,
        *,
        embeddings: Any = None,
    ) -> List[int]:
        """Stores many chunks in one library call and returns their ids, in
        order: what a loop of :meth:`insert_text` (or, with ``embeddings``,
        of :meth:`insert`) would store and return, without paying the
        interpreter's share of a call for every item.

        ``doc_ids`` and ``pages`` are one number for every text or one number
        per text. ``embeddings``, when given, holds one embedding per text,
        each as :meth:`insert` takes it, or is a 2-D float32 buffer of shape
        (len(texts), 384) such as a numpy array (copied in one piece); the
        embedder is then not used.

        What Python checks (types, NUL characters, numbers that do not fit,
        embedding lengths) is checked for every item before anything is
        stored: a bad item raises and nothing is stored. What the library
        refuses (a text longer than 511 bytes, an embedding holding NaN or
        an infinity, a text the embedder cannot embed, a failure while
        indexing) stops the batch at that item: the error raised has the ids
        of the chunks stored before it in its ``inserted`` attribute; those
        stay stored and nothing after the item is tried.
        """
        data = _convert.text_batch(texts)
        count = len(data)
        docs = _convert.u32_batch(doc_ids, count, "doc_ids")
        page_numbers = _convert.u32_batch(pages, count, "pages")
        vectors = None if embeddings is None else _convert.embedding_batch(embeddings, count)
        lib = self._lib
        ids: List[int] = []
        status = 0
        embedder_hold = self.embedder._guard.holding() if vectors is None else nullcontext()
        with self._guard.holding() as handle, embedder_hold as embedder_handle:
            # One call per slice; an empty batch still makes one, so that
            # it answers as a batch of any size would.
            for start in range(0, max(count, 1), _BATCH_SLICE):
                end = min(count, start + _BATCH_SLICE)
                n = end - start
                items = (c_char_p * n)(*data[start:end])
                out = (c_uint64 * n)()
                done = c_int32()
                u32_slice = slice(4 * start, 4 * end)
                if vectors is None:
                    status = lib.insert_text_batch(
                        handle,
                        embedder_handle,
                        n,
                        items,
                        docs[u32_slice],
                        page_numbers[u32_slice],
                        out,
                        byref(done),
                    )
                else:
                    status = lib.insert_chunk_batch(
                        handle,
                        n,
                        items,
                        vectors[start * _EMBEDDING_BYTES : end * _EMBEDDING_BYTES],
                        docs[u32_slice],
                        page_numbers[u32_slice],
                        out,
                        byref(done),
                    )
                ids += out[: done.value]
                if status:
                    break
        if status:
            what = f"item {len(ids)} of {count}"
            cause = lib.last_message()
            if cause:
                what += f": {cause}"
            elif status == _STATUS_INVALID_ARGUMENT:
                what += (
                    ": its text is longer than 511 bytes"
                    if len(ids) < count and len(data[len(ids)]) > _MAX_TEXT
                    else ": its embedding holds NaN or an infinity"
                )
            error = error_for_status(status, lib.status_text(status), what)
            error.inserted = ids
            raise error
        return ids

    def remove(self, chunk_id: int) -> None:
        """Removes the chunk from every index; an unknown id is not an error."""
        cid = _convert.u64(chunk_id, "chunk_id")
        status = self._guard.call(self._lib.remove_chunk, cid)
        self._lib.check(status, "removing a chunk")

    def query(
        self,
        query: Any,
        top_k: int = 10,
        *,
        text: Optional[str] = None,
        mode: Union[str, Ranking] = Ranking.HYBRID,
        use_kg: bool = False,
        bm25_weight: Optional[float] = None,
        vector_weight: Optional[float] = None,
        page_mix: Optional[float] = None,
        bm25_depth: Optional[int] = None,
        vector_depth: Optional[int] = None,
        page_depth: Optional[int] = None,
        bm25_k1: Optional[float] = None,
        bm25_b: Optional[float] = None,
        object_type: Optional[str] = None,
        object_field: Optional[str] = None,
        object_value: Optional[str] = None,
        keep_copies: Optional[bool] = None,
        phrase_weight: Optional[float] = None,
        prose_weight: Optional[float] = None,
        feedback_weight: Optional[float] = None,
    ) -> Results:
        """The ``top_k`` best passages for ``query``.

        ``query`` is either a question as text (embedded with
        :attr:`embedder`, and its words matched by the keyword index) or an
        embedding as :meth:`insert` takes it; with an embedding, ``text``
        gives the words to match (none when omitted).

        ``mode`` is ``"hybrid"`` (the default: BM25 fused with the vector
        search, plus page evidence) or ``"classic"`` (vector similarity, page
        proximity and keyword overlap with the database's weights; it ignores
        the hybrid settings). ``use_kg`` appends up to five passages found
        through the knowledge graph when the database has it enabled.
        The hybrid settings default to the library's: ``bm25_weight`` 0.8,
        ``vector_weight`` 0.2, ``page_mix`` 0.6 (each in [0, 1]), depths 50,
        50 and 3 (0 to 10000), ``bm25_k1`` 1.1 (in [0, 10]), ``bm25_b`` 0.9
        (in [0, 1]), ``phrase_weight`` 0.1 (in [0, 1]: what a passage gains
        for holding all the question's pairs of adjacent words in order),
        ``prose_weight`` 0.3 (what it gains for reading as sentences rather
        than a list of names) and ``feedback_weight`` 0.05 (what it gains for
        holding the best passage's most telling words), both in [0, 1].
        ``object_type`` (with ``object_field`` and
        ``object_value``) keeps only passages linked to matching objects by
        "sourceDocument" relations. The hybrid ranking lists passages of the
        same text once (each row's ``copies`` counts the others left out)
        unless ``keep_copies`` is true.

        The defaults are the ``tessark query`` tool's: ``top_k`` 10, hybrid
        ranking, no knowledge-graph rows. A ``top_k`` below 1, like a question
        with no word in it (no letter or digit), raises InvalidArgumentError;
        one beyond what the database holds gives every row. Returns a
        :class:`Results`.
        """
        extras = (
            bm25_weight,
            vector_weight,
            page_mix,
            bm25_depth,
            vector_depth,
            page_depth,
            bm25_k1,
            bm25_b,
            object_type,
            object_field,
            object_value,
            keep_copies,
            phrase_weight,
            prose_weight,
            feedback_weight,
        )
        # The library only reads the options during the call, so one struct
        # per combination of settings serves every query and thread; most
        # programs use a handful of combinations. Equal values of different
        # types never share one: 5.0 equals 5 but is refused as a depth (and
        # as top_k, which must be an int to be looked up at all).
        if type(top_k) is not int:
            options = byref(self._new_options(top_k, use_kg, mode, extras))
        elif extras == _NO_EXTRAS:
            try:
                options = self._option_refs[top_k, use_kg, mode]
            except (KeyError, TypeError):  # new, or unhashable: checked there
                options = self._cached_options((top_k, use_kg, mode), extras)
        else:
            key = (top_k, use_kg, mode, extras, tuple(map(type, extras)))
            try:
                options = self._option_refs[key]
            except (KeyError, TypeError):
                options = self._cached_options(key, extras)
        if isinstance(query, str):
            if text is not None:
                raise TypeError("text is only for queries by embedding")
            try:
                data = query.encode()
            except UnicodeEncodeError:
                data = b"\0"  # encode_text below names the problem
            if b"\0" in data:
                data = _convert.encode_text(query, "query")
            if not _HAS_WORD.search(data):
                # The library answers it with no result set and no status
                # (nothing to match by words, every passage alike by the
                # embedding); the tool refuses it as a bad argument too.
                raise _convert.invalid(f"the question {query!r} has no word in it")
            ptr = self._guard.call_with(
                (self._embedder or self.embedder)._guard, self._lib.query_text_ex, data, options
            )
            if not ptr:
                self._query_failed(query_text=query)
        else:
            if query is None:
                raise TypeError("query must be a text or an embedding, not None")
            if type(query) is _Array and query.typecode == "f" and len(query) == _DIM:
                vector = query.tobytes()  # embedding_bytes' first case, inline
            else:
                vector = _convert.embedding_bytes(query, "query")
            if text is None:
                words = None
            else:
                try:
                    words = text.encode()
                except (AttributeError, UnicodeEncodeError):
                    words = b"\0"  # encode_text below names the problem
                if b"\0" in words:
                    words = _convert.encode_text(text, "text")
            ptr = self._guard.call(self._lib.query_vector_ex, vector, words, options)
            if not ptr:
                self._query_failed(vector=query)
        return Results(self, ptr)

    def _cached_options(self, key: Tuple[Any, ...], extras: Tuple[Any, ...]) -> Any:
        """byref() of options for the arguments, checked, and kept under
        ``key`` for the next query that gives the same ones."""
        options = byref(self._new_options(key[0], key[1], key[2], extras))
        try:
            hash(key)
        except TypeError:
            return options
        if len(self._option_refs) >= 64:
            self._option_refs.clear()
        self._option_refs[key] = options
        return options

    def _new_options(
        self, top_k: Any, use_kg: Any, mode: Any, extras: Tuple[Any, ...]
    ) -> _library.QueryOptions:
        if type(top_k) is int and 1 <= top_k <= _I32_MAX:
            k = top_k
        else:
            k = _convert.clamped_i32(top_k, "top_k")
            if k < 1:
                raise _convert.invalid(f"top_k must be 1 or more, not {top_k}")
        try:
            ranking = _RANKING_FAST.get(mode)
        except TypeError:  # unhashable: _ranking names the problem
            ranking = None
        if ranking is None:
            ranking = int(_ranking(mode))
        options = _library.QueryOptions.from_buffer_copy(self._options)
        options.top_k = k
        options.use_kg = 1 if use_kg else 0
        options.ranking = ranking
        if extras != _NO_EXTRAS:
            self._set_options(options, dict(zip(_EXTRA_NAMES, extras)))
        return options

    @staticmethod
    def _set_options(options: _library.QueryOptions, values: Dict[str, Any]) -> None:
        for name, value in values.items():
            if value is None:
                continue
            if name in _UNIT_OPTIONS or name == "bm25_k1":
                number = _convert.real(value, name)
                high = _MAX_K1 if name == "bm25_k1" else 1.0
                if not 0.0 <= number <= high:  # NaN fails too
                    raise _convert.invalid(f"{name} must be in [0, {high:g}], not {number!r}")
                setattr(options, name, number)
            elif name == "keep_copies":
                setattr(options, name, 1 if value else 0)
            elif name in _DEPTH_OPTIONS:
                depth = _convert.i32(value, name)
                if not 0 <= depth <= _MAX_DEPTH:
                    raise _convert.invalid(f"{name} must be in 0..{_MAX_DEPTH}, not {depth}")
                setattr(options, name, depth)
            else:
                setattr(options, name, _convert.encode_text(value, name))
        if options.object_type is None and (
            values["object_field"] is not None or values["object_value"] is not None
        ):
            raise _convert.invalid("object_field and object_value need object_type")

    def _insert_failed(self, status: int, data: bytes, with_embedding: bool = False) -> None:
        lib = self._lib
        cause = lib.last_message()
        if not cause and status == _STATUS_INVALID_ARGUMENT:
            if len(data) > _MAX_TEXT:
                cause = (
                    f"the text is {len(data)} bytes of UTF-8, longer than the {_MAX_TEXT} a"
                    " passage holds; split it first or use insert_document"
                )
            elif with_embedding:
                cause = "the embedding holds NaN or an infinity"
        lib.check(status, cause or "inserting a chunk")

    def _query_failed(self, vector: Any = None, query_text: Optional[str] = None) -> None:
        # The library answers a failed query with NULL alone; find the cause
        # the caller can act on, on this slow path only.
        lib = self._lib
        cause = lib.last_message()
        if vector is not None and not all(math.isfinite(x) for x in _convert.embedding(vector)):
            raise _convert.invalid("the query embedding holds NaN or an infinity")
        if query_text is not None:
            self.embedder.embed(query_text)  # raises EmbeddingError when that was the cause
        raise TessarkIOError(
            f"{lib.status_texts[2]}: the query failed" + (f": {cause}" if cause else ""),
            library_text=lib.status_texts[2],
        )

    # ---- objects and relations ------------------------------------------

    def put_object(self, type_name: str, obj: Mapping[str, Any]) -> int:
        """Stores ``obj`` (a JSON-serialisable mapping) under ``type_name``
        (cut to 63 bytes) and returns its id. A numeric ``"id"`` member
        chooses the id, replacing the object stored under it. Raises
        InvalidArgumentError for an object longer than 4094 bytes as compact
        JSON, an id of 2**64-1, or a value JSON cannot hold (NaN)."""
        type_data = _convert.encode_text(type_name, "type_name")
        if not isinstance(obj, Mapping):
            raise TypeError(f"obj must be a mapping, not {type(obj).__name__}")
        try:
            text = json.dumps(obj, ensure_ascii=False, allow_nan=False, separators=(",", ":"))
        except ValueError as e:
            raise _convert.invalid(f"obj cannot be written as JSON ({e})") from None
        data = _convert.encode_text(text, "obj")
        out = c_uint64()
        status = self._guard.call(self._lib.object_put, type_data, data, byref(out))
        self._lib.check(status, f"storing a {type_name!r} object")
        return out.value

    def get_object(self, object_id: int) -> Dict[str, Any]:
        """The object with ``"id"`` and ``"_type"`` members added. Raises
        NotFoundError for an unknown or removed id."""
        oid = _convert.u64(object_id, "object_id")
        lib = self._lib
        with self._guard.holding() as handle:
            status, text = grow_until_fits(
                lib, lambda buffer, length: lib.object_get(handle, oid, buffer, length), 8192
            )
        self._lib.check(status, f"object {oid}")
        obj: Dict[str, Any] = json.loads(_convert.decode_text(text))
        return obj

    def remove_object(self, object_id: int) -> None:
        """Removes the object and every relation from or to its id (it stays
        as a tombstone so that the removal reaches other devices). Raises
        NotFoundError for an id never stored."""
        oid = _convert.u64(object_id, "object_id")
        status = self._guard.call(self._lib.object_remove, oid)
        self._lib.check(status, f"object {oid}")

    def query_objects(
        self,
        type_name: str,
        field: Optional[str] = None,
        value: Union[str, int, float, None] = None,
        *,
        limit: Optional[int] = None,
    ) -> List[Dict[str, Any]]:
        """The objects of the type, each with its ``"id"`` member: all of
        them, or with ``field`` and ``value`` those whose top-level member
        ``field`` equals ``value`` (a string, or a number compared by its
        compact text as the library writes it). At most ``limit`` objects
        (all when None)."""
        type_data = _convert.encode_text(type_name, "type_name")
        if (field is None) != (value is None):
            raise _convert.invalid("field and value go together")
        field_data = _convert.optional_text(field, "field")
        if value is None or isinstance(value, str):
            value_data = _convert.optional_text(value, "value")
        elif isinstance(value, bool):
            raise TypeError("value must be a string or a number (booleans are not indexed)")
        elif isinstance(value, int):
            value_data = str(value).encode("ascii")
        elif isinstance(value, float):
            value_data = ("%g" % value).encode("ascii")
        else:
            raise TypeError(f"value must be a string or a number, not {type(value).__name__}")
        count = 2**31 - 1 if limit is None else _convert.clamped_i32(limit, "limit")
        lib = self._lib
        with self._guard.holding() as handle:
            status, text = grow_until_fits(
                lib,
                lambda buffer, length: lib.object_query(
                    handle, type_data, field_data, value_data, buffer, length, count
                ),
            )
        self._lib.check(status, f"querying {type_name!r} objects")
        objects: List[Dict[str, Any]] = json.loads(_convert.decode_text(text))
        return objects

    def object_types(self) -> Dict[str, int]:
        """How many live objects each type has, types in byte order (a type
        whose objects were all removed is left out)."""
        lib = self._lib
        call = self._optional(lib.object_types, "tsrk_object_types")
        with self._guard.holding() as handle:
            status, text = grow_until_fits(
                lib, lambda buffer, length: call(handle, buffer, length), 4096
            )
        lib.check(status, "listing object types")
        types: Dict[str, int] = json.loads(_convert.decode_text(text))
        return types

    def relation_list(self, name: Optional[str] = None) -> List[Dict[str, Any]]:
        """The edges named ``name`` (cut to 63 bytes), or every edge when
        None, as ``{"from_id", "relation_name", "to_id"}`` dicts: names in
        byte order, each name's edges in the order they were added."""
        lib = self._lib
        call = self._optional(lib.relation_list, "tsrk_relation_list")
        name_data = _convert.optional_text(name, "name")
        with self._guard.holding() as handle:
            status, text = grow_until_fits(
                lib, lambda buffer, length: call(handle, name_data, buffer, length)
            )
        lib.check(status, "listing relations")
        edges: List[Dict[str, Any]] = json.loads(_convert.decode_text(text))
        return edges

    def _optional(self, call: Any, name: str) -> Any:
        if call is None:
            raise TessarkError(f"{self._lib.path} is older than this package: it lacks {name}")
        return call

    def add_relation(self, name: str, from_id: int, to_id: int) -> None:
        """Adds the edge ``from_id -name-> to_id`` (name cut to 63 bytes) once.
        Raises NotFoundError unless both ends are stored (objects or chunks)."""
        name_data = _convert.encode_text(name, "name")
        source = _convert.u64(from_id, "from_id")
        target = _convert.u64(to_id, "to_id")
        status = self._guard.call(self._lib.relation_add, name_data, source, target)
        self._lib.check(status, f"adding a {name!r} relation")

    def remove_relation(self, name: str, from_id: int, to_id: int) -> None:
        """Removes the edge ``from_id -name-> to_id``; the removal travels
        with the next delta. Raises NotFoundError when there is no such edge."""
        name_data = _convert.encode_text(name, "name")
        source = _convert.u64(from_id, "from_id")
        target = _convert.u64(to_id, "to_id")
        status = self._guard.call(self._lib.relation_remove, name_data, source, target)
        self._lib.check(status, f"removing a {name!r} relation")

    def relation_targets(self, name: str, from_id: int) -> List[int]:
        """Every target of ``from_id`` under ``name``, in the order the edges
        were added."""
        return self._relation_ends(self._lib.relation_get_targets, name, from_id, "from_id")

    def relation_sources(self, name: str, to_id: int) -> List[int]:
        """Every source pointing at ``to_id`` under ``name``, in the order the
        edges were added."""
        return self._relation_ends(self._lib.relation_get_sources, name, to_id, "to_id")

    def _relation_ends(self, call: Any, name: str, object_id: int, what: str) -> List[int]:
        name_data = _convert.encode_text(name, "name")
        end = _convert.u64(object_id, what)
        capacity = 64
        with self._guard.holding() as handle:
            while True:
                ids = (c_uint64 * capacity)()
                count = c_int32(capacity)
                status = call(handle, name_data, end, ids, byref(count))
                if status or count.value < capacity:
                    break
                # A full buffer may have cut the list: a capacity of 0 asks
                # for the size that holds it (more edges may come meanwhile).
                needed = c_int32(0)
                status = call(handle, name_data, end, None, byref(needed))
                if status or needed.value <= capacity:
                    break
                capacity = needed.value
        self._lib.check(status, f"reading {name!r} relations")
        return list(ids[: count.value])

    # ---- sync ------------------------------------------------------------

    def sync(self, device_id: Optional[str] = None) -> "Sync":
        """A sync handle for exchanging changes with other devices, under this
        device's id ("device-default" when None). It is closed with the
        database at the latest."""
        from .sync import Sync

        return Sync(self, device_id)


def open(
    path: PathLike,
    *,
    embedder: Optional[Embedder] = None,
    format: Optional[str] = None,
    **config: Any,
) -> Database:
    """Opens the database in the existing directory ``path``.

    Settings (all optional, read once): ``hnsw_m`` (16), ``hnsw_ef_construction``
    (200), ``hnsw_ef_search`` (64), ``vector_weight`` (0.7), ``page_weight``
    (0.2), ``keyword_weight`` (0.1) for the classic ranking,
    ``max_context_tokens`` (3200) and ``enable_kg`` (True). ``embedder`` is
    used for text; by default one over the shipped vocabulary is made when
    first needed. Missing files mean empty parts; damaged ones are reported on
    stderr and the open goes on. ``format`` ("classic" or "mapped") is how a
    directory without chunk files yet keeps them (default "mapped"); a
    directory that has some keeps its own (see :func:`tessark.dir_upgrade`).
    """
    return Database(path, embedder=embedder, format=format, **config)
