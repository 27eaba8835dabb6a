"""Exchanging changes between devices."""

from __future__ import annotations

import os
import threading
from ctypes import byref, c_int32, c_void_p
from typing import TYPE_CHECKING, Any, NamedTuple, Optional, Union

from . import _convert
from ._guard import HandleGuard
from .embedder import Embedder
from .errors import TessarkIOError

if TYPE_CHECKING:  # pragma: no cover
    from .database import Database

PathLike = Union[str, "os.PathLike[str]"]


class MergeCounts(NamedTuple):
    """Object records a merge wrote and skipped (the copy here was newer)."""

    applied: int
    skipped: int


class Sync:
    """A device's sync handle over one database, made by
    :meth:`Database.sync`.

    Changes travel as JSON deltas that the application carries by its own
    means: :meth:`export_delta` on one device, :meth:`apply_delta` on the
    other (or the file calls). Per object the copy with the higher clock wins;
    on equal clocks the copy from the device with the greater id. Calls on
    one handle are serialised; the handle is closed by :meth:`close` or with
    its database.
    """

    def __init__(self, db: "Database", device_id: Optional[str] = None) -> None:
        self._lib = db._lib
        self._db = db
        # One call at a time (the clock is a plain counter); also held while
        # the embedder is set or let go of.
        self._lock = threading.Lock()
        self._embedder: Optional[Embedder] = None
        self.device_id: str = device_id if device_id is not None else "device-default"
        device = _convert.optional_text(device_id, "device_id")
        with db._guard.holding() as db_handle:
            handle = self._lib.sync_create(db_handle, device)
            if handle:
                self._guard = HandleGuard(
                    c_void_p(handle), "the sync handle", self._lib.status_texts[1]
                )
                # Registered while the database is held, so its close() sees it.
                db._syncs.add(self)
        if not handle:
            text = self._lib.status_texts[2]
            cause = self._lib.last_message()
            raise TessarkIOError(
                f"{text}: cannot make a sync handle" + (f": {cause}" if cause else ""),
                library_text=text,
            )

    @property
    def closed(self) -> bool:
        """True once the handle or its database was closed."""
        return not self._guard.open

    def _call(self, fn: Any, *args: Any) -> Any:
        # The database is held too: its close() waits for this call and then
        # closes this handle.
        with self._lock, self._db._guard.holding():
            return self._guard.call(fn, *args)

    def record_mutated(self, object_id: int) -> None:
        """Marks an object as changed on this device: the clock advances and
        the object is stamped with it, so the next delta carries it again.
        :meth:`Database.put_object` and :meth:`Database.remove_object` stamp
        by themselves."""
        oid = _convert.u64(object_id, "object_id")
        self._lib.check(self._call(self._lib.sync_record_mutated, oid), "marking an object")

    def set_embedder(self, embedder: Optional[Embedder]) -> None:
        """Indexes chunks that arrive in merges with ``embedder`` (so queries
        find them), or, with None, stores them without indexing. The embedder
        stays in use until replaced, this handle is closed or the embedder is
        closed."""
        if embedder is not None and not isinstance(embedder, Embedder):
            raise TypeError(f"embedder must be a tessark.Embedder, not {type(embedder).__name__}")
        with self._lock:
            if embedder is None:
                status = self._guard.call(self._lib.sync_set_embedder, None)
            else:
                with embedder._guard.holding() as embedder_handle:
                    # Registered while the embedder is held: its close() waits
                    # for this call and then finds this handle to let go of it.
                    embedder._syncs.add(self)
                    status = self._guard.call(self._lib.sync_set_embedder, embedder_handle)
                    if status:
                        embedder._syncs.discard(self)
            self._lib.check(status, "setting the embedder")
            if self._embedder is not None and self._embedder is not embedder:
                self._embedder._syncs.discard(self)
            self._embedder = embedder

    def _drop_embedder(self, embedder: Embedder) -> None:
        # Called by Embedder.close before it destroys its handle.
        with self._lock:
            if self._embedder is embedder:
                # Stable under the lock: the handle is retired under it too.
                if self._guard.open:
                    self._guard.call(self._lib.sync_set_embedder, None)
                self._embedder = None

    def export_delta(self, since_clock: int = 0) -> str:
        """Everything this device stored after ``since_clock`` as JSON text:
        objects (removals as tombstones), relations and chunks with their
        removals, its own changes and those it merged from others. Pass the
        ``to_clock`` of the last delta the peer received."""
        since = _convert.u64(since_clock, "since_clock")
        from .database import grow_until_fits

        lib = self._lib
        status, text = self._call(
            lambda handle: grow_until_fits(
                lib,
                lambda buffer, length: lib.sync_export_delta(handle, since, buffer, length),
                1 << 20,
            )
        )
        self._lib.check(status, "exporting a delta")
        return _convert.decode_text(text)

    def apply_delta(self, delta: str) -> MergeCounts:
        """Merges a delta exported by another device. A text that is no delta
        merges as far as it could be read (often nothing) and is no error."""
        data = _convert.encode_text(delta, "delta")
        applied, skipped = c_int32(0), c_int32(0)
        status = self._call(self._lib.sync_apply_delta, data, byref(applied), byref(skipped))
        self._lib.check(status, "applying a delta")
        return MergeCounts(applied.value, skipped.value)

    def export_to_file(self, path: PathLike, since_clock: int = 0) -> None:
        """Writes :meth:`export_delta` to ``path``, replacing it atomically."""
        data = _convert.encode_text(os.fsencode(path), "path")
        since = _convert.u64(since_clock, "since_clock")
        status = self._call(self._lib.sync_export_to_file, data, since)
        self._lib.check(status, f"writing a delta to {os.fsdecode(path)}")

    def import_from_file(self, path: PathLike) -> None:
        """Merges the delta in the file at ``path``."""
        data = _convert.encode_text(os.fsencode(path), "path")
        status = self._call(self._lib.sync_import_from_file, data)
        self._lib.check(status, f"reading a delta from {os.fsdecode(path)}")

    @property
    def clock(self) -> int:
        """The device's sequence: the number of the last change stored here,
        the ``to_clock`` an export now would carry."""
        clock: int = self._call(self._lib.sync_current_clock)
        return clock

    def close(self) -> None:
        """Destroys the handle; later calls raise ClosedError. Closing twice
        is harmless."""
        self._destroy()

    def _destroy(self) -> None:
        guard = getattr(self, "_guard", None)
        if guard is None:  # the constructor failed
            return
        with self._lock:
            handle = guard.retire()
            if handle is not None:
                self._lib.sync_destroy(handle)
            if self._embedder is not None:
                self._embedder._syncs.discard(self)
                self._embedder = None

    def __enter__(self) -> "Sync":
        return self

    def __exit__(self, *exc: Any) -> None:
        self.close()

    def __del__(self) -> None:
        try:
            self._destroy()
        except Exception:  # pragma: no cover - interpreter shutdown
            pass

    def __repr__(self) -> str:
        return f"<tessark.Sync {self.device_id!r}{' (closed)' if self.closed else ''}>"
