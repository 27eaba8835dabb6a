"""Status codes become exceptions; bad input is refused without reaching C."""

from __future__ import annotations

import array
import json
import subprocess
import sys
import threading
from pathlib import Path

import pytest

import tessark
from tessark import _library
from tessark.errors import error_for_status

STATUS_TABLE = [
    (1, tessark.NullHandleError),
    (2, tessark.TessarkIOError),
    (3, tessark.OutOfMemoryError),
    (4, tessark.NotFoundError),
    (5, tessark.InvalidArgumentError),
    (6, tessark.EmbeddingError),
    (7, tessark.SyncError),
]


@pytest.mark.parametrize("status, cls", STATUS_TABLE)
def test_each_status_code_has_its_exception_with_the_library_text(status: int, cls: type) -> None:
    lib = _library.load()
    text = lib.error_string(status).decode()
    error = error_for_status(status, lib.status_text(status), "while testing")
    assert type(error) is cls and isinstance(error, tessark.TessarkError)
    assert error.status == status and error.library_text == text
    assert str(error) == f"{text}: while testing"
    with pytest.raises(cls, match=f"^{text}"):
        lib.check(status)


def test_unknown_status_is_the_base_error() -> None:
    lib = _library.load()
    error = error_for_status(99, lib.status_text(99))
    assert type(error) is tessark.TessarkError and str(error) == lib.error_string(99).decode()
    lib.check(0)  # success raises nothing


def test_exceptions_fit_python_hierarchies(tmp_path: Path) -> None:
    assert issubclass(tessark.TessarkIOError, OSError)
    assert issubclass(tessark.TessarkIOError, tessark.TessarkError)
    # Code that handles failed file operations handles the library's too.
    with pytest.raises(OSError) as info:
        tessark.open(tmp_path / "no-such-dir")
    assert type(info.value) is tessark.TessarkIOError and info.value.status == 2
    assert info.value.errno is None and str(info.value).endswith("must exist)")
    assert issubclass(tessark.InvalidArgumentError, ValueError)
    assert issubclass(tessark.NotFoundError, LookupError)
    assert issubclass(tessark.ClosedError, tessark.NullHandleError)
    assert issubclass(tessark.LibraryNotFoundError, OSError)


def test_library_refusals_raise_their_exception(db: tessark.Database, tmp_path: Path) -> None:
    nan_embedding = [0.0] * 383 + [float("nan")]
    cases = [
        (tessark.NotFoundError, lambda: db.get_object(12345)),
        (tessark.NotFoundError, lambda: db.remove_object(12345)),
        (tessark.InvalidArgumentError, lambda: db.put_object("t", {"text": "z" * 5000})),
        (tessark.InvalidArgumentError, lambda: db.put_object("t", {"id": 2**64 - 1})),
        (tessark.InvalidArgumentError, lambda: db.insert("t", nan_embedding)),
        (tessark.InvalidArgumentError, lambda: db.insert("t", [float("inf")] * 384)),
        (tessark.InvalidArgumentError, lambda: db.query(nan_embedding)),
        (tessark.TessarkIOError, lambda: db.sync().export_to_file(tmp_path / "missing" / "d.json")),
        (tessark.TessarkIOError, lambda: db.sync().import_from_file(tmp_path / "missing.json")),
        (tessark.TessarkIOError, lambda: tessark.Embedder(tmp_path / "no-vocab.txt")),
        (tessark.TessarkIOError, lambda: tessark.open(tmp_path / "no-such-dir")),
    ]
    for cls, call in cases:
        with pytest.raises(cls) as info:
            call()
        assert str(info.value).startswith(_library.load().status_text(cls.code))
    assert db.query_objects("t") == []  # nothing refused was stored


BAD_INPUT = [
    ("insert_text None", TypeError, lambda db: db.insert_text(None)),
    ("insert_text number", TypeError, lambda db: db.insert_text(123)),
    ("insert_text NUL", tessark.InvalidArgumentError, lambda db: db.insert_text("a\0b")),
    (
        "insert_text lone surrogate",
        tessark.InvalidArgumentError,
        lambda db: db.insert_text("\ud800"),
    ),
    ("doc_id negative", tessark.InvalidArgumentError, lambda db: db.insert_text("a", doc_id=-1)),
    (
        "doc_id too big",
        tessark.InvalidArgumentError,
        lambda db: db.insert_text("a", doc_id=2**32),
    ),
    ("page float", TypeError, lambda db: db.insert_text("a", page=1.5)),
    ("embedding None", TypeError, lambda db: db.insert("a", None)),
    ("embedding short", tessark.InvalidArgumentError, lambda db: db.insert("a", [0.1] * 383)),
    ("embedding long", tessark.InvalidArgumentError, lambda db: db.insert("a", [0.1] * 385)),
    ("embedding strings", TypeError, lambda db: db.insert("a", ["x"] * 384)),
    ("embedding text", TypeError, lambda db: db.insert("a", "0.1 " * 384)),
    ("embedding bytes", TypeError, lambda db: db.insert("a", b"\0" * 1536)),
    ("embedding overflow", tessark.InvalidArgumentError, lambda db: db.insert("a", [1e300] * 384)),
    ("remove negative", tessark.InvalidArgumentError, lambda db: db.remove(-1)),
    ("remove text", TypeError, lambda db: db.remove("1")),
    ("query None", TypeError, lambda db: db.query(None)),
    ("query number", TypeError, lambda db: db.query(3.5)),
    ("query top_k text", TypeError, lambda db: db.query("a", top_k="5")),
    ("query mode unknown", tessark.InvalidArgumentError, lambda db: db.query("a", mode="fancy")),
    ("query mode number", tessark.InvalidArgumentError, lambda db: db.query("a", mode=7)),
    ("query weight high", tessark.InvalidArgumentError, lambda db: db.query("a", bm25_weight=1.5)),
    (
        "query weight NaN",
        tessark.InvalidArgumentError,
        lambda db: db.query("a", page_mix=float("nan")),
    ),
    (
        "query prose weight low",
        tessark.InvalidArgumentError,
        lambda db: db.query("a", prose_weight=-0.1),
    ),
    (
        "query feedback weight high",
        tessark.InvalidArgumentError,
        lambda db: db.query("a", feedback_weight=1.5),
    ),
    ("query k1 high", tessark.InvalidArgumentError, lambda db: db.query("a", bm25_k1=11)),
    ("query depth", tessark.InvalidArgumentError, lambda db: db.query("a", vector_depth=10001)),
    (
        "query depth huge",
        tessark.InvalidArgumentError,
        lambda db: db.query("a", page_depth=2**40),
    ),
    (
        "query field without type",
        tessark.InvalidArgumentError,
        lambda db: db.query("a", object_field="f"),
    ),
    ("query text with text", TypeError, lambda db: db.query("a", text="b")),
    ("query words not text", TypeError, lambda db: db.query([0.1] * 384, text=5)),
    ("query words NUL", tessark.InvalidArgumentError, lambda db: db.query([0.1] * 384, text="a\0")),
    # Options are kept per argument combination; an equal float must not
    # find the ones an int made.
    (
        "query top_k float after int",
        TypeError,
        lambda db: (db.query("a", top_k=5), db.query("a", top_k=5.0)),
    ),
    ("query mode unhashable", TypeError, lambda db: db.query("a", mode=["hybrid"])),
    (
        "query depth float after int",
        TypeError,
        lambda db: (db.query("a", bm25_depth=5), db.query("a", bm25_depth=5.0)),
    ),
    (
        "query weight complex after float",
        TypeError,
        lambda db: (db.query("a", page_mix=1.0), db.query("a", page_mix=1 + 0j)),
    ),
    (
        "query weight out of range after a kept one",
        tessark.InvalidArgumentError,
        lambda db: (db.query("a", bm25_weight=0.5), db.query("a", bm25_weight=1.5)),
    ),
    ("query weight unhashable", TypeError, lambda db: db.query("a", bm25_weight=[0.5])),
    # Longer than a passage holds: 512 bytes of UTF-8 in 256 characters.
    ("insert_text too long", tessark.InvalidArgumentError, lambda db: db.insert_text("é" * 256)),
    (
        "insert too long",
        tessark.InvalidArgumentError,
        lambda db: db.insert("w" * 512, [0.1] * 384),
    ),
    (
        "embedding array.array short",
        tessark.InvalidArgumentError,
        lambda db: db.insert("a", array.array("f", [0.1] * 383)),
    ),
    ("put_object list", TypeError, lambda db: db.put_object("t", ["x"])),
    ("put_object None type", TypeError, lambda db: db.put_object(None, {})),
    (
        "put_object NaN",
        tessark.InvalidArgumentError,
        lambda db: db.put_object("t", {"x": float("nan")}),
    ),
    ("put_object unserialisable", TypeError, lambda db: db.put_object("t", {"x": object()})),
    ("get_object too big", tessark.InvalidArgumentError, lambda db: db.get_object(2**64)),
    (
        "query_objects field only",
        tessark.InvalidArgumentError,
        lambda db: db.query_objects("t", "f"),
    ),
    ("query_objects bool", TypeError, lambda db: db.query_objects("t", "f", True)),
    ("query_objects list", TypeError, lambda db: db.query_objects("t", "f", [1])),
    ("relation None name", TypeError, lambda db: db.add_relation(None, 1, 2)),
    ("relation negative", tessark.InvalidArgumentError, lambda db: db.add_relation("r", 1, -2)),
    ("targets None", TypeError, lambda db: db.relation_targets(None, 1)),
    ("sync device number", TypeError, lambda db: db.sync(5)),
    ("apply None", TypeError, lambda db: db.sync().apply_delta(None)),
    ("export clock negative", tessark.InvalidArgumentError, lambda db: db.sync().export_delta(-1)),
    ("set_embedder wrong", TypeError, lambda db: db.sync().set_embedder("vocab.txt")),
    ("dir_stats None", TypeError, lambda db: tessark.dir_stats(None)),
    ("dir_verify NUL", tessark.InvalidArgumentError, lambda db: tessark.dir_verify("a\0b")),
    ("dir_repair bad setting", TypeError, lambda db: tessark.dir_repair(db.path / "x", bogus=1)),
]


@pytest.mark.parametrize("name, cls, call", BAD_INPUT, ids=[case[0] for case in BAD_INPUT])
def test_bad_input_is_refused(db: tessark.Database, name: str, cls: type, call) -> None:
    db.insert_text("a stored passage")
    with pytest.raises(cls):
        call(db)
    # The database is unharmed.
    assert [row.text for row in db.query("stored passage", top_k=5)] == ["a stored passage"]


@pytest.mark.parametrize(
    "settings, cls",
    [
        ({"bogus": 1}, TypeError),
        ({"hnsw_m": 2**40}, tessark.InvalidArgumentError),
        ({"page_weight": "high"}, TypeError),
    ],
)
def test_bad_settings_are_refused(tmp_path: Path, settings: dict, cls: type) -> None:
    with pytest.raises(cls):
        tessark.open(tmp_path, **settings)


def test_settings_reach_the_library(tmp_path: Path) -> None:
    with tessark.open(tmp_path, enable_kg=False, max_context_tokens=8) as db:
        db.insert_text(
            "Tomas Ferreira ran the station from 1961 to 1989 and kept tables of storms."
        )
        db.insert_text("Tomas Ferreira started a winter school at the cape.")
        results = db.query("Tomas Ferreira", top_k=1, use_kg=True)
        assert [row.is_expansion for row in results] == [False]  # no graph to expand through
        assert len(results.context) < 60  # cut to the small token budget


def closed_calls(db: tessark.Database, sync: tessark.Sync) -> list:
    return [
        lambda: db.save(),
        lambda: db.insert_text("a"),
        lambda: db.insert("a", [0.1] * 384),
        lambda: db.insert_many(["a", "b"]),
        lambda: db.insert_many([]),
        lambda: db.insert_many(["a"], embeddings=[[0.1] * 384]),
        lambda: db.remove(1),
        lambda: db.query("a"),
        lambda: db.query([0.1] * 384, text="a"),
        lambda: db.put_object("t", {}),
        lambda: db.get_object(1),
        lambda: db.remove_object(1),
        lambda: db.query_objects("t"),
        lambda: db.add_relation("r", 1, 2),
        lambda: db.relation_targets("r", 1),
        lambda: db.sync(),
        lambda: sync.record_mutated(1),
        lambda: sync.export_delta(),
        lambda: sync.apply_delta("{}"),
        lambda: sync.export_to_file("x.json"),
        lambda: sync.import_from_file("x.json"),
        lambda: sync.clock,
        lambda: sync.set_embedder(None),
    ]


def test_closed_database_refuses_every_call(tmp_path: Path) -> None:
    db = tessark.open(tmp_path)
    db.insert_text("The observatory was founded in 1911.")
    sync = db.sync("phone")
    results = db.query("observatory")
    first = results[0]
    db.close()
    db.close()  # twice is harmless
    assert db.closed and sync.closed
    for call in closed_calls(db, sync):
        with pytest.raises(tessark.ClosedError) as info:
            call()
        assert info.value.status == 1
    # Results that outlive their database are refused; rows taken out stay.
    for read in (
        lambda: len(results),
        lambda: results[0],
        lambda: list(results),
        lambda: results.context,
    ):
        with pytest.raises(tessark.ClosedError, match="database these results came from is closed"):
            read()
    assert first.text == "The observatory was founded in 1911."


def test_closed_embedder_and_sync_refuse_calls(tmp_path: Path) -> None:
    embedder = tessark.Embedder()
    with tessark.open(tmp_path, embedder=embedder) as db:
        sync = db.sync()
        sync.set_embedder(embedder)
        embedder.close()
        with pytest.raises(tessark.ClosedError):
            embedder.embed("a")
        with pytest.raises(tessark.ClosedError):
            db.insert_text("needs the closed embedder")
        with pytest.raises(tessark.ClosedError):
            db.insert_many(["needs the closed embedder"])
        assert db.insert_many(["brings its embedding"], embeddings=[[0.05] * 384]) == [1]
        with pytest.raises(tessark.ClosedError):
            sync.set_embedder(embedder)
        # The sync handle let go of the embedder: arriving chunks are stored only.
        db.insert("still works by embedding", [0.05] * 384)
        sync.apply_delta(sync.export_delta())
        sync.close()
        with pytest.raises(tessark.ClosedError):
            sync.export_delta()
        db.insert("and the database lives on", [0.05] * 384)


def run_python(code: str, env: dict) -> subprocess.CompletedProcess:
    import os

    return subprocess.run(
        [sys.executable, "-c", code],
        capture_output=True,
        text=True,
        env={**os.environ, **env},
        timeout=120,
    )


def test_missing_library_says_how_to_install(tmp_path: Path) -> None:
    code = "import tessark\ntry:\n tessark.open('.')\nexcept tessark.LibraryNotFoundError as e:\n print(e)\n"
    missing = run_python(code, {"TESSARK_LIBRARY": str(tmp_path / "libtessark_shared.so")})
    assert "TESSARK_LIBRARY" in missing.stdout and "pip install ./python" in missing.stdout
    assert "cmake --install" in missing.stdout
    # A library that is not Tessark names the calls it lacks.
    libc = _library.ctypes.util.find_library("c")
    other = run_python(code, {"TESSARK_LIBRARY": libc})
    assert "lacks tsrk_" in other.stdout


needs_errmsg = pytest.mark.skipif(
    _library.load().errmsg is None, reason="the library keeps no message of a failure"
)


@needs_errmsg
def test_errors_carry_the_librarys_reason(db: tessark.Database, tmp_path: Path) -> None:
    cases = [
        (tessark.InvalidArgumentError, "4094", lambda: db.put_object("t", {"t": "z" * 5000})),
        (tessark.NotFoundError, "12345", lambda: db.get_object(12345)),
        (tessark.InvalidArgumentError, "511", lambda: db.insert_text("é" * 256)),
        (tessark.InvalidArgumentError, "511", lambda: db.insert("w" * 512, [0.1] * 384)),
        (tessark.InvalidArgumentError, "1 of 2: .*511", lambda: db.insert_many(["a", "w" * 600])),
        (tessark.TessarkIOError, "no-vocab", lambda: tessark.Embedder(tmp_path / "no-vocab.txt")),
    ]
    for cls, reason, call in cases:
        with pytest.raises(cls, match=reason) as info:
            call()
        # The package's words first, then the library's reason.
        assert str(info.value).startswith(_library.load().status_text(cls.code) + ": ")
    # A failure on one thread is not reported on another.
    seen = []
    thread = threading.Thread(target=lambda: seen.append(_library.load().last_message()))
    thread.start()
    thread.join()
    assert seen == [""]


@pytest.mark.skipif(_library.load().errsize is None, reason="the library reports no sizes")
def test_a_buffer_too_small_is_grown_once_to_the_size_reported(
    db: tessark.Database, monkeypatch: pytest.MonkeyPatch
) -> None:
    for i in range(40):  # ~160 kB of JSON: more than the first 64 kB buffer
        db.put_object("page", {"body": "x" * 4000, "n": i})
    lib = _library.load()
    lengths = []
    real = lib.object_query

    def counting(*args):
        lengths.append(args[5])
        return real(*args)

    monkeypatch.setattr(lib, "object_query", counting)
    assert len(db.query_objects("page")) == 40
    assert len(lengths) == 2 and lengths[1] > lengths[0]
    assert lengths[1] == len(json.dumps(db.query_objects("page"), separators=(",", ":"))) + 1
