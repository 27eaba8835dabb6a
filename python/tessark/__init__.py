"""Tessark from Python: an embedded retrieval database over its C library.

    import tessark

    with tessark.open("/path/to/existing/dir") as db:
        db.insert_text("The observatory was founded in 1911.", doc_id=1, page=1)
        results = db.query("When was it founded?", top_k=5)
        for row in results:
            print(f"{row.score:.3f} doc {row.doc_id} page {row.page}: {row.text}")
        print(results.context)

The library (libtessark_shared) is loaded on first use; see
:mod:`tessark._library` for where it is looked for.
"""

from __future__ import annotations

from . import _library
from .database import Database, DocumentInfo, Ranking, open
from .embedder import Embedder, default_vocabulary
from .errors import (
    ClosedError,
    EmbeddingError,
    InvalidArgumentError,
    LibraryNotFoundError,
    NotFoundError,
    NullHandleError,
    OutOfMemoryError,
    SyncError,
    TessarkError,
    TessarkIOError,
)
from .ingest import IngestReport
from .maintenance import RepairReport, dir_repair, dir_stats, dir_upgrade, dir_verify
from .results import Result, Results
from .sync import MergeCounts, Sync

__version__ = "1.0.0"

#: Floats in every embedding.
EMBEDDING_DIM = _library.EMBEDDING_DIM

__all__ = [
    "ClosedError",
    "Database",
    "DocumentInfo",
    "EMBEDDING_DIM",
    "Embedder",
    "EmbeddingError",
    "IngestReport",
    "InvalidArgumentError",
    "LibraryNotFoundError",
    "MergeCounts",
    "NotFoundError",
    "NullHandleError",
    "OutOfMemoryError",
    "Ranking",
    "RepairReport",
    "Result",
    "Results",
    "Sync",
    "SyncError",
    "TessarkError",
    "TessarkIOError",
    "default_vocabulary",
    "dir_repair",
    "dir_stats",
    "dir_upgrade",
    "dir_verify",
    "library_path",
    "library_version",
    "open",
    "set_log_level",
]


def library_version() -> str:
    """The loaded library's version, "major.minor.patch"."""
    return _library.load().version


def library_path() -> str:
    """The file the library was loaded from (or the name the loader resolved)."""
    return _library.load().path


def set_log_level(level: int) -> None:
    """The library's process-wide log level: 0 silences it, 1 keeps errors,
    2 (the default) every line. The lines go to the ``logging`` logger
    "tessark" (errors at ERROR, the rest at INFO), whose own level filters
    them further. Call it before other threads use the library."""
    from . import _convert

    _library.load().set_log_level(_convert.i32(level, "level"))
