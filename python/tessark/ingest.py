"""Ingesting files and directories as the ``tessark ingest`` tool does.

Each file becomes a document through :meth:`Database.insert_document`, which
splits it into pages and chunks and records a "document" object; this module
picks the files, reads them (gzip'd, Latin-1, byte-order mark) and adds what
tells an unchanged file next time: its size, modification time and a hash of
its text, the same values the tool records, so that a directory ingested by
one is passed over by the other where nothing changed.
"""

from __future__ import annotations

import fnmatch
import gzip
import logging
import os
import zlib
from typing import TYPE_CHECKING, Dict, Iterable, List, NamedTuple, Sequence, Union

from . import _convert
from .errors import InvalidArgumentError

if TYPE_CHECKING:  # pragma: no cover
    from .database import Database

PathLike = Union[str, "os.PathLike[str]"]
Patterns = Union[None, str, Iterable[str]]

__all__ = ["IngestReport", "ingest"]

logger = logging.getLogger("tessark")

DOCUMENT_TYPE = "document"
SOURCE_RELATION = "sourceDocument"

#: Why files were passed over, the keys of :attr:`IngestReport.skipped`.
SKIP_REASONS = ("unchanged", "binary", "empty", "unreadable", "excluded", "broken_links")

# A file may unpack to at most this many bytes; a .gz that inflates past it is
# refused rather than filling memory.
MAX_SOURCE_BYTES = 256 << 20

# Extensions taken from directories when no include pattern is given (a file
# named explicitly is always taken).
_TEXT_EXTENSIONS = ("", ".txt", ".text", ".md", ".markdown", ".rst")
_MARKDOWN_EXTENSIONS = (".md", ".markdown", ".MD")
_BLANK = b" \t\r\n\f\v"
_BOM = b"\xef\xbb\xbf"

class IngestReport(NamedTuple):
    """What :meth:`Database.ingest` did."""

    #: Paths of the files stored (new or replaced), absolute, in order.
    files: List[str]
    #: How many of them replaced a document recorded before.
    replaced: int
    pages: int
    chunks: int
    #: Files passed over, by reason (every reason of SKIP_REASONS, 0 when none).
    skipped: Dict[str, int]
    #: Paths of the files that were not UTF-8 and were read as Latin-1.
    latin1: List[str]
    #: Documents dropped because their files are gone (with ``prune``).
    pruned: int


def text_hash(data: bytes) -> int:
    """The 64-bit hash the tool records for a text: CRC-32 above Adler-32."""
    return (zlib.crc32(data) << 32) | zlib.adler32(data)


def _patterns(value: Patterns, name: str) -> List[str]:
    """Comma-separated shell patterns, or a sequence of patterns."""
    if value is None:
        return []
    items = value.split(",") if isinstance(value, str) else list(value)
    for item in items:
        if not isinstance(item, str):
            raise TypeError(f"{name} must be a string of patterns or a sequence of strings")
    return [item for item in items if item]


def _matches(patterns: Sequence[str], name: str) -> bool:
    return any(fnmatch.fnmatchcase(name, pattern) for pattern in patterns)


def _inner_name(name: str) -> str:
    return name[:-3] if name.endswith(".gz") else name


def has_text_extension(name: str) -> bool:
    if name.endswith(".gz"):
        name = name[:-3]
        # Debian's own docs end in ".Debian" (README.Debian.gz, changelog.Debian.gz).
        if os.path.splitext(name)[1] == ".Debian":
            return True
    return os.path.splitext(name)[1].lower() in _TEXT_EXTENSIONS


def is_markdown(name: str) -> bool:
    return os.path.splitext(_inner_name(name))[1] in _MARKDOWN_EXTENSIONS


def _absolute(path: str) -> str:
    return os.path.normpath(os.path.abspath(path))


def collect_files(
    paths: Sequence[str], include: List[str], exclude: List[str], skipped: Dict[str, int]
) -> List[str]:
    """The files to read, in a stable order: each path as given, a directory's
    files (recursively, hidden ones left out) sorted. Every path must exist
    before anything is read, so that a typo changes nothing."""
    files: List[str] = []
    for arg in paths:
        if not os.path.exists(arg):
            raise FileNotFoundError(2, "No such file or directory", arg)
        if os.path.isfile(arg):
            files.append(_absolute(arg))
            continue
        if not os.path.isdir(arg):
            raise _convert.invalid(f"{arg} is neither a file nor a directory")
        found: List[str] = []
        for top, dirs, names in os.walk(arg):
            dirs[:] = [d for d in dirs if not d.startswith(".")]
            for name in names:
                if name.startswith("."):
                    continue  # hidden files (.gitignore and the like)
                path = os.path.join(top, name)
                if os.path.islink(path) and not os.path.exists(path):
                    logger.warning("ingest: skipping %s: a broken symbolic link", path)
                    skipped["broken_links"] += 1
                    continue
                if not os.path.isfile(path):
                    continue
                wanted = _matches(include, name) if include else has_text_extension(name)
                if not wanted or _matches(exclude, name):
                    skipped["excluded"] += 1
                    continue
                found.append(_absolute(path))
        files.extend(sorted(found))
    # The same file named twice is ingested once, where it was first named.
    return list(dict.fromkeys(files))


def read_source(path: str) -> bytes:
    """The file's bytes, inflated when its name ends in .gz. Raises OSError
    (or ValueError for a file too large) when it cannot be read whole."""
    if path.endswith(".gz"):
        with gzip.open(path, "rb") as f:
            data = f.read(MAX_SOURCE_BYTES + 1)
        if len(data) > MAX_SOURCE_BYTES:
            raise ValueError("inflates to more than 256 MB")
        return data
    if os.path.getsize(path) > MAX_SOURCE_BYTES:
        raise ValueError("larger than 256 MB")
    with open(path, "rb") as f:
        return f.read()


class _Recorded(NamedTuple):
    object_id: int
    doc_id: int
    size: int
    mtime: int
    hash: int


def _recorded(db: "Database") -> Dict[str, _Recorded]:
    known = {}
    for doc in db.query_objects(DOCUMENT_TYPE):
        path = doc.get("path")
        if not isinstance(path, str):
            continue
        known[path] = _Recorded(
            int(doc.get("id", 0)),
            int(doc.get("doc_id", 0)),
            int(doc.get("size", -1)),
            int(doc.get("mtime", 0)),
            int(doc.get("hash", -1)),
        )
    return known


def ingest(
    db: "Database",
    path: Union[PathLike, Iterable[PathLike]],
    include: Patterns = None,
    exclude: Patterns = None,
    prune: bool = False,
) -> IngestReport:
    """See :meth:`Database.ingest`."""
    if isinstance(path, (str, bytes, os.PathLike)):
        paths = [os.fsdecode(path)]
    else:
        paths = [os.fsdecode(p) for p in path]
    include_patterns = _patterns(include, "include")
    exclude_patterns = _patterns(exclude, "exclude")
    skipped = dict.fromkeys(SKIP_REASONS, 0)
    files = collect_files(paths, include_patterns, exclude_patterns, skipped)

    known = _recorded(db)
    next_doc = max((r.doc_id for r in known.values()), default=0) + 1
    stored: List[str] = []
    latin1: List[str] = []
    replaced = pages = chunks = 0
    for file in files:
        try:
            stat = os.stat(file)
        except OSError as e:
            logger.warning("ingest: skipping %s: %s", file, e.strerror or e)
            skipped["unreadable"] += 1
            continue
        mtime = stat.st_mtime_ns
        recorded = known.get(file)
        if recorded is not None and (recorded.size, recorded.mtime) == (stat.st_size, mtime):
            skipped["unchanged"] += 1
            continue
        try:
            data = read_source(file)
        except (OSError, EOFError, ValueError) as e:
            reason = e.strerror if isinstance(e, OSError) and e.strerror else str(e)
            logger.warning("ingest: skipping %s: %s", file, reason)
            skipped["unreadable"] += 1
            continue
        if data.startswith(_BOM):
            data = data[len(_BOM) :]
        # Files plainly without text are passed over before they take a
        # document number.
        if b"\0" in data:
            logger.warning("ingest: skipping %s: binary", file)
            skipped["binary"] += 1
            continue
        if not data.strip(_BLANK):
            logger.warning("ingest: skipping %s: no text in it", file)
            skipped["empty"] += 1
            continue
        digest = text_hash(data)
        if recorded is not None and recorded.hash == digest:
            skipped["unchanged"] += 1  # touched, not changed
            continue
        if recorded is not None:
            doc_id = recorded.doc_id
        else:
            doc_id, next_doc = next_doc, next_doc + 1
        markdown = is_markdown(os.path.basename(file))
        try:
            info = db.insert_document(data, doc_id, file, markdown=markdown)
            read_as_latin1 = False
        except InvalidArgumentError:
            # Not UTF-8: most often Latin-1, which every byte string is.
            info = db.insert_document(
                data.decode("latin-1").encode("utf-8"), doc_id, file, markdown=markdown
            )
            read_as_latin1 = True
        if info.chunks == 0:
            logger.warning("ingest: skipping %s: no text in it", file)
            skipped["empty"] += 1
            continue
        if read_as_latin1:
            logger.warning("ingest: %s is not UTF-8: read as Latin-1", file)
            latin1.append(file)
        db.put_object(
            DOCUMENT_TYPE,
            {
                "id": info.object_id,
                "path": file,
                "doc_id": doc_id,
                "pages": info.pages,
                "chunks": info.chunks,
                "size": stat.st_size,
                "mtime": mtime,
                "hash": digest,
            },
        )
        stored.append(file)
        replaced += recorded is not None
        pages += info.pages
        chunks += info.chunks

    pruned = _prune(db, paths, known) if prune else 0
    return IngestReport(stored, replaced, pages, chunks, skipped, latin1, pruned)


def _prune(db: "Database", paths: Sequence[str], known: Dict[str, _Recorded]) -> int:
    # Only under the directories named: a document elsewhere is not this
    # ingest's to judge.
    roots = [_absolute(p) + os.sep for p in paths if os.path.isdir(p)]
    pruned = 0
    for file, recorded in known.items():
        if not any(file.startswith(root) for root in roots) or os.path.exists(file):
            continue
        for chunk in db.relation_targets(SOURCE_RELATION, recorded.object_id):
            db.remove(chunk)
        db.remove_object(recorded.object_id)
        pruned += 1
    return pruned
