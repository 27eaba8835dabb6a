"""Checking and repairing a data directory from its files."""

from __future__ import annotations

import json
import os
from contextlib import nullcontext
from ctypes import byref, c_int32
from pathlib import Path
from typing import Any, Dict, List, NamedTuple, Optional, Union

from . import _convert, _library
from .database import grow_until_fits, make_config, open_on
from .embedder import Embedder

PathLike = Union[str, "os.PathLike[str]"]

__all__ = ["RepairReport", "dir_repair", "dir_stats", "dir_upgrade", "dir_verify"]


class RepairReport(NamedTuple):
    """What :func:`dir_repair` did, one line per action, followed by
    "could not restore:" and what was lost, then "still wrong:" and the
    remaining problems, if any; ``problems`` counts the lines under both."""

    lines: List[str]
    problems: int


def dir_stats(path: PathLike) -> Dict[str, Any]:
    """Figures of every file in the data directory as the library reports
    them: "files", "chunks", "hnsw", "page_index", "knowledge_graph",
    "objects", "relations" and "problems". Read from disk: an open
    database's unsaved changes are not seen. Raises NotFoundError when there
    is no directory at ``path``."""
    lib = _library.load()
    data = _convert.encode_text(os.fsencode(path), "path")
    status, text = grow_until_fits(lib, lambda buffer, length: lib.dir_stats(data, buffer, length))
    lib.check(status, f"reading {os.fsdecode(path)}")
    stats: Dict[str, Any] = json.loads(_convert.decode_text(text))
    return stats


def dir_verify(path: PathLike) -> List[str]:
    """Every problem found in the files of the data directory, one
    "file: what is wrong" line each; an empty list when it is clean. Raises
    NotFoundError when there is no directory at ``path``."""
    lib = _library.load()
    data = _convert.encode_text(os.fsencode(path), "path")
    count = c_int32(0)
    status, text = grow_until_fits(
        lib, lambda buffer, length: lib.dir_verify(data, buffer, length, byref(count))
    )
    lib.check(status, f"verifying {os.fsdecode(path)}")
    return _convert.decode_text(text).splitlines()


def dir_upgrade(path: PathLike) -> None:
    """Converts the data directory to the mapped format, whose files are read
    in place rather than loaded at open. The new files are checked in full
    before the old ones are removed; a kill at any moment leaves one complete
    directory. Nothing to do for a mapped directory. No database may be open
    on it: one opened by this process is refused with InvalidArgumentError.
    Raises NotFoundError when there is no directory at ``path``,
    TessarkIOError when the directory is damaged (repair it first) or a file
    could not be written."""
    lib = _library.load()
    directory = Path(path)
    if open_on(directory):
        raise _convert.invalid(f"a database of this process is open on {directory}")
    c_config = make_config(lib, directory, {})
    lib.check(lib.upgrade(byref(c_config)), f"upgrading {directory}")


def dir_repair(path: PathLike, embedder: Optional[Embedder] = None, **config: Any) -> RepairReport:
    """Rebuilds the indexes of the data directory from its chunk store and
    rewrites damaged stores from what can be read of them, keeping each
    replaced file as "<name>.before-repair". Nothing is rebuilt from bytes
    that failed their check: a chunk whose embedding was damaged gets it back
    from the old vector index or, with ``embedder`` (over the vocabulary the
    texts were embedded with), is embedded again from its text. ``config``
    takes the settings of :func:`tessark.open` (the HNSW parameters,
    ``enable_kg``). No database may be open on the directory: one opened by
    this process is refused with InvalidArgumentError. Raises NotFoundError
    when there is no directory at ``path``, TessarkIOError when a file could
    not be copied aside."""
    if embedder is not None and not isinstance(embedder, Embedder):
        raise TypeError(f"embedder must be a tessark.Embedder, not {type(embedder).__name__}")
    lib = _library.load()
    directory = Path(path)
    if open_on(directory):
        raise _convert.invalid(f"a database of this process is open on {directory}")
    c_config = make_config(lib, directory, config)
    count = c_int32(0)
    with nullcontext() if embedder is None else embedder._guard.holding() as handle:
        status, text = grow_until_fits(
            lib,
            lambda buffer, length: lib.dir_repair_with_embedder(
                byref(c_config), handle, buffer, length, byref(count)
            ),
        )
    lib.check(status, f"repairing {directory}")
    return RepairReport(_convert.decode_text(text).splitlines(), count.value)
