"""Keeps a C handle alive while calls use it.

ctypes lets other Python threads run during a call, so one thread could close
a handle while another is inside the library with it. Every call that uses a
handle goes through its guard: the guard counts the calls inside; closing
takes the handle away first (later calls are refused with ClosedError) and
then waits until the calls already inside have left.

The count and the handle change only under the guard's lock, so this holds
without the interpreter lock too (a free-threaded build): a call either finds
no handle or is counted before the closer looks at the count. The lock is
held only to read the handle and change the count, never during the C call.
"""

from __future__ import annotations

import threading
from typing import Any, Callable, Optional

from .errors import ClosedError


class HandleGuard:
    __slots__ = ("_handle", "_calls", "_lock", "_idle", "_what", "_status_text")

    def __init__(self, handle: Any, what: str, status_text: str) -> None:
        """``what`` names the handle in the ClosedError ("the database");
        ``status_text`` is the library's text for the null-handle status."""
        self._handle: Optional[Any] = handle
        self._calls = 0
        self._lock = threading.Lock()
        self._idle = threading.Condition(self._lock)
        self._what = what
        self._status_text = status_text

    @property
    def open(self) -> bool:
        """Whether the handle is still there. A snapshot: only a call made
        through the guard is sure to find it."""
        return self._handle is not None

    @property
    def busy(self) -> int:
        """How many calls are inside."""
        with self._lock:
            return self._calls

    def closed_error(self, what: Optional[str] = None) -> ClosedError:
        text = self._status_text
        return ClosedError(f"{text}: {what or self._what} is closed", library_text=text)

    def enter(self) -> Any:
        """The handle, counted as in use until leave(). Raises ClosedError
        once retired (and then counts nothing). Prefer call(), call_with()
        or holding(), which cannot forget the leave()."""
        with self._lock:
            handle = self._handle
            if handle is None:
                raise self.closed_error()
            self._calls += 1
            return handle

    def leave(self) -> None:
        with self._lock:
            self._calls -= 1
            if not self._calls and self._handle is None:
                self._idle.notify_all()

    def call(self, fn: Callable[..., Any], *args: Any) -> Any:
        """``fn(handle, *args)`` with the handle held for the call."""
        # enter() and leave() written out: this is the path of every query
        # and insert, where each Python frame shows.
        lock = self._lock
        with lock:
            handle = self._handle
            if handle is None:
                raise self.closed_error()
            self._calls += 1
        try:
            return fn(handle, *args)
        finally:
            with lock:
                self._calls -= 1
                if not self._calls and self._handle is None:
                    self._idle.notify_all()

    def call_with(self, other: "HandleGuard", fn: Callable[..., Any], *args: Any) -> Any:
        """``fn(handle, other_handle, *args)`` with both handles held: a call
        on this handle that also uses another (a database and its embedder)."""
        handle = self.enter()
        try:
            other_handle = other.enter()
            try:
                return fn(handle, other_handle, *args)
            finally:
                other.leave()
        finally:
            self.leave()

    def holding(self) -> "HandleGuard":
        """``with guard.holding() as handle:`` holds the handle for the
        block: for several calls in a row, or a call whose arguments need
        the handle first."""
        return self

    def __enter__(self) -> Any:
        return self.enter()

    def __exit__(self, *exc: Any) -> None:
        self.leave()

    def retire(self) -> Optional[Any]:
        """Takes the handle away and returns it once no call uses it any more;
        None when it was already retired. The caller frees it."""
        with self._lock:
            handle = self._handle
            self._handle = None
            while self._calls:
                self._idle.wait()
            return handle
