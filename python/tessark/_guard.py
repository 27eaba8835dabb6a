"""Keeps a C handle alive while calls use it.

ctypes lets other Python threads run during a call, so one thread could close
a handle while another is inside the library with it. Every call enters the
guard, which counts it; closing takes the handle away first (later calls are
refused) and then waits until the calls already inside have left.

The count is a list with one entry per call inside: appending and popping are
single operations that no other thread can split, so entering and leaving
take no lock. A call registers itself before it reads the handle, and a
closer clears the handle before it looks at the count, so either the call
sees no handle or the closer sees the call. The hot paths of the package
spell enter() and leave() out inline; they follow the same order.
"""

from __future__ import annotations

import threading
from typing import Any, List, Optional


class HandleGuard:
    __slots__ = ("_handle", "_calls", "_lock", "_idle")

    def __init__(self, handle: Any) -> None:
        self._handle: Optional[Any] = handle
        self._calls: List[None] = []
        self._lock = threading.Lock()
        self._idle = threading.Condition(self._lock)

    @property
    def open(self) -> bool:
        return self._handle is not None

    @property
    def handle(self) -> Optional[Any]:
        """The handle, or None once retired. For calls that need no guard
        (reading whether it is still open)."""
        return self._handle

    @property
    def busy(self) -> int:
        """How many calls are inside."""
        return len(self._calls)

    def enter(self) -> Optional[Any]:
        """The handle, counted as in use until leave(); None when retired
        (and then not counted)."""
        self._calls.append(None)
        handle = self._handle
        if handle is None:
            self.leave()
        return handle

    def leave(self) -> None:
        self._calls.pop()
        if self._handle is None:
            self.wake()

    def wake(self) -> None:
        """Lets a retire() waiting for the calls inside look again."""
        with self._lock:
            self._idle.notify_all()

    def retire(self) -> Optional[Any]:
        """Takes the handle away and returns it once no call uses it any more;
        None when it was already retired. The caller frees it."""
        with self._lock:
            handle = self._handle
            self._handle = None
            while self._calls:
                self._idle.wait()
            return handle
