"""Keeps a C handle alive while calls use it.

ctypes lets other Python threads run during a call, so one thread could close
a handle while another is inside the library with it. Every call enters the
guard, which counts it; closing takes the handle away first (later calls are
refused) and then waits until the calls already inside have left.
"""

from __future__ import annotations

import threading
from typing import Optional


class HandleGuard:
    __slots__ = ("_handle", "_busy", "_lock", "_idle")

    def __init__(self, handle: int) -> None:
        self._handle: Optional[int] = handle
        self._busy = 0
        self._lock = threading.Lock()
        self._idle = threading.Condition(self._lock)

    @property
    def open(self) -> bool:
        return self._handle is not None

    @property
    def handle(self) -> Optional[int]:
        """The handle, or None once retired. For calls that need no guard
        (reading whether it is still open)."""
        return self._handle

    def enter(self) -> Optional[int]:
        """The handle, counted as in use until leave(); None when retired."""
        with self._lock:
            handle = self._handle
            if handle is not None:
                self._busy += 1
            return handle

    def leave(self) -> None:
        with self._lock:
            self._busy -= 1
            # Only a retire() waits, and it takes the handle away first.
            if self._busy == 0 and self._handle is None:
                self._idle.notify_all()

    def retire(self) -> Optional[int]:
        """Takes the handle away and returns it once no call uses it any more;
        None when it was already retired. The caller frees it."""
        with self._lock:
            handle = self._handle
            self._handle = None
            while self._busy:
                self._idle.wait()
            return handle
