"""Closing while other threads are inside the library.

ctypes lets other threads run during a call, so without the package's guards
a close from one thread frees a handle another thread is still using.
"""

from __future__ import annotations

import threading
import time
from pathlib import Path
from typing import Callable, List

import pytest

import tessark


def hammer(
    call: Callable[[int], None],
    errors: List[BaseException],
    counts: List[int],
    started: threading.Event,
) -> None:
    n = 0
    try:
        while True:
            call(n)
            n += 1
            if n == 3:
                started.set()
    except tessark.ClosedError:
        pass
    except BaseException as e:  # anything else is a failure of the test
        errors.append(e)
    finally:
        counts.append(n)
        started.set()


def test_close_waits_for_calls_in_progress(tmp_path: Path) -> None:
    db = tessark.open(tmp_path)
    for i in range(50):
        db.insert_text(
            f"passage {i} about tides, ferries and the observatory keeper number {i}", doc_id=i % 3
        )
    sync = db.sync("phone")
    kept = db.query("tides", top_k=20)

    def read_results(n: int) -> None:
        assert len(kept[n % len(kept)].text) > 0

    calls = [
        lambda n: db.query("ferries and tides", top_k=10).to_list(),
        lambda n: db.insert_text(f"new passage {n}", doc_id=9),
        lambda n: db.insert(f"vector passage {n}", [0.01 * (n % 7 + 1)] * 384),
        lambda n: db.insert_many([f"batch {n} first", f"batch {n} second"], doc_ids=n % 5),
        lambda n: db.put_object("note", {"n": n}) and sync.record_mutated(n),
        lambda n: sync.export_delta(),
        read_results,
    ]
    errors: List[BaseException] = []
    counts: List[int] = []
    threads = []
    for call in calls:
        started = threading.Event()
        thread = threading.Thread(target=hammer, args=(call, errors, counts, started))
        thread.start()
        started.wait(30)
        threads.append(thread)
    time.sleep(0.05)
    db.close()
    for thread in threads:
        thread.join(30)
        assert not thread.is_alive()
    assert errors == []
    assert min(counts) >= 3
    assert db.closed and sync.closed
    with tessark.open(tmp_path) as again:  # what close saved opens cleanly
        assert len(again.query("new passage", top_k=5)) == 5


def test_retiring_a_handle_waits_for_the_call_inside() -> None:
    from tessark._guard import HandleGuard

    guard = HandleGuard(42, "the thing", "Null handle")
    assert guard.enter() == 42  # a call is inside
    retired: List[object] = []
    closer = threading.Thread(target=lambda: retired.append(guard.retire()))
    closer.start()
    closer.join(0.2)
    assert closer.is_alive() and retired == []  # close waits ...
    with pytest.raises(tessark.ClosedError, match="^Null handle: the thing is closed$"):
        guard.enter()  # ... and lets no new call in
    with pytest.raises(tessark.ClosedError):
        guard.call(lambda handle: handle)
    guard.leave()
    closer.join(5)
    assert retired == [42]
    assert guard.retire() is None  # only one closer gets the handle


def test_guard_changes_its_count_only_under_its_lock() -> None:
    """Without the interpreter lock (a free-threaded build), a count changed
    outside the guard's lock loses updates: a close then waits forever or
    frees a handle still in use. Every path that enters or leaves must hold
    the lock while it writes the count."""
    from tessark._guard import HandleGuard

    unlocked: List[str] = []

    class Checked(HandleGuard):
        __slots__ = ("_count", "_step")

        @property  # type: ignore[override]
        def _calls(self) -> int:
            return self._count

        @_calls.setter
        def _calls(self, value: int) -> None:
            lock = getattr(self, "_lock", None)
            if lock is not None and not lock.locked():
                unlocked.append(self._step)
            self._count = value

    guard = Checked(7, "the thing", "Null handle")
    steps = [
        ("call", lambda: guard.call(lambda handle, x: handle + x, 1) == 8),
        ("call_with", lambda: guard.call_with(other, lambda a, b: (a, b)) == (7, 9)),
        ("enter/leave", lambda: (guard.enter(), guard.leave()) == (7, None)),
    ]
    other = Checked(9, "the other", "Null handle")
    for name, step in steps:
        guard._step = other._step = name
        assert step()
    guard._step = "holding"
    with guard.holding() as handle:
        assert handle == 7 and guard.busy == 1
    assert unlocked == []
    assert guard.busy == 0 and other.busy == 0
    assert guard.retire() == 7


def test_close_returns_after_a_long_call_finished(tmp_path: Path) -> None:
    db = tessark.open(tmp_path)
    for i in range(1500):  # ~6 MB of answer take far longer to write out than close takes to save
        db.put_object("page", {"body": "z" * 4000, "n": i})
    exported: List[object] = []
    calling = threading.Event()

    def read_all() -> None:
        calling.set()
        try:
            exported.append(len(db.query_objects("page")))
        except tessark.ClosedError as e:
            exported.append(e)

    thread = threading.Thread(target=read_all)
    thread.start()
    calling.wait(30)
    deadline = time.monotonic() + 30
    while not db._guard.busy and time.monotonic() < deadline:  # until the call is inside
        time.sleep(0.0005)
    db.close()
    assert exported == [1500]
    thread.join(30)
