"""Finding, loading and declaring the C library.

The library is looked for, in this order:

1. the file named by the environment variable ``TESSARK_LIBRARY``;
2. the copy bundled into the package when it was installed from the source
   tree (``tessark/_native/``);
3. when the package is imported straight from a source checkout, the tree's
   own builds (``build/release``, ``build``, ``python/build/cmake``);
4. the ``libdir`` of an installed prefix as pkg-config reports it;
5. the dynamic loader's usual search path (``LD_LIBRARY_PATH``, the loader
   cache, the system library directories).

The first one that loads and carries every call this package uses wins.
"""

from __future__ import annotations

import ctypes
import ctypes.util
import logging
import os
import shutil
import subprocess
import sys
import threading
from ctypes import (
    POINTER,
    c_char_p,
    c_float,
    c_int,
    c_int32,
    c_uint32,
    c_uint64,
    c_void_p,
)
from pathlib import Path
from typing import TYPE_CHECKING, Any, Callable, Dict, Iterator, List, Optional, Tuple

from .errors import LibraryNotFoundError, error_for_status

EMBEDDING_DIM = 384
# The library's major version this package speaks to; a different major may
# have changed a layout or a call.
SUPPORTED_MAJOR = 1

_LIBRARY_NAMES = ("libtessark_shared.so.1", "libtessark_shared.so", "libtessark_shared.dylib")

_PACKAGE_DIR = Path(__file__).resolve().parent


class Config(ctypes.Structure):
    """tsrk_config (56 bytes on 64-bit targets)."""

    _fields_ = [
        ("data_dir", c_char_p),
        ("hnsw_m", c_int32),
        ("hnsw_ef_construction", c_int32),
        ("hnsw_ef_search", c_int32),
        ("vector_weight", c_float),
        ("page_weight", c_float),
        ("keyword_weight", c_float),
        ("max_context_tokens", c_int32),
        ("reserved_int", c_int32),
        ("enable_kg", c_int32),
        ("reserved_ptr", c_void_p),
    ]


class OpenOptions(ctypes.Structure):
    """tsrk_open_options (8 bytes)."""

    _fields_ = [("struct_size", c_uint32), ("format", c_int32)]


#: The storage formats of a data directory (tsrk_format).
FORMATS = {"classic": 1, "mapped": 2}


class QueryOptions(ctypes.Structure):
    """tsrk_query_options (88 bytes on 64-bit targets)."""

    _fields_ = [
        ("struct_size", c_uint32),
        ("top_k", c_int32),
        ("use_kg", c_int32),
        ("ranking", c_int32),
        ("bm25_weight", c_float),
        ("vector_weight", c_float),
        ("page_mix", c_float),
        ("bm25_depth", c_int32),
        ("vector_depth", c_int32),
        ("page_depth", c_int32),
        ("bm25_k1", c_float),
        ("bm25_b", c_float),
        ("object_type", c_char_p),
        ("object_field", c_char_p),
        ("object_value", c_char_p),
        ("keep_copies", c_int32),
        ("phrase_weight", c_float),
        ("prose_weight", c_float),
        ("feedback_weight", c_float),
    ]


class ResultRow(ctypes.Structure):
    """tsrk_result_row (56 bytes on 64-bit targets)."""

    _fields_ = [
        ("struct_size", c_uint32),
        ("doc_id", c_uint32),
        ("chunk_id", c_uint64),
        ("text", c_char_p),
        ("page", c_uint32),
        ("score", c_float),
        ("vector_score", c_float),
        ("bm25_score", c_float),
        ("page_score", c_float),
        ("fused_score", c_float),
        ("is_expansion", c_int32),
        ("copies", c_int32),
    ]


class DocumentInfo(ctypes.Structure):
    """tsrk_document_info (16 bytes)."""

    _fields_ = [("object_id", c_uint64), ("pages", c_uint32), ("chunks", c_uint32)]


class ResultsPointer(c_void_p):
    """What the query calls return. A subclass, so that ctypes hands back the
    pointer object itself rather than an int that would have to be wrapped
    again for every later call on the set."""


Embedding = c_float * EMBEDDING_DIM
_u64p = POINTER(c_uint64)
_u32p = POINTER(c_uint32)
_i32p = POINTER(c_int32)
_size_t = ctypes.c_size_t
_options_p = POINTER(QueryOptions)
_row_p = POINTER(ResultRow)
_config_p = POINTER(Config)
# What the package passes for the pointer parameters: handles as c_void_p
# objects, texts as bytes (c_char_p), caller buffers from
# create_string_buffer and float or uint32_t runs as bytes (c_void_p, which
# takes either), out parameters as (c_uint64 * n) arrays or byref().
_text = c_char_p
_buffer = c_void_p
_floats = c_void_p

Signature = Tuple[Any, List[Any]]

# name -> (restype, argtypes), for every call the package makes. Calls that
# do real work go through CDLL, which lets other Python threads run meanwhile.
_WORK_CALLS: Dict[str, Signature] = {
    "tsrk_default_config": (None, [_buffer]),  # given a larger scratch buffer
    "tsrk_open": (c_void_p, [_config_p]),
    "tsrk_open_ex": (c_void_p, [_config_p, POINTER(OpenOptions)]),
    "tsrk_db_format": (c_int32, [c_void_p]),
    "tsrk_upgrade": (c_int, [_config_p]),
    "tsrk_save": (c_int, [c_void_p]),
    "tsrk_compact": (c_int, [c_void_p]),
    "tsrk_close": (None, [c_void_p]),
    "tsrk_close_unsaved": (None, [c_void_p]),
    "tsrk_set_log_level": (None, [c_int]),
    "tsrk_set_log_callback": (None, [c_void_p, c_void_p]),
    "tsrk_insert_chunk": (c_int, [c_void_p, _text, _floats, c_uint32, c_uint32, _u64p]),
    "tsrk_insert_chunk_batch": (
        c_int,
        [c_void_p, c_int32, POINTER(c_char_p), _floats, _buffer, _buffer, _u64p, _i32p],
    ),
    "tsrk_remove_chunk": (c_int, [c_void_p, c_uint64]),
    "tsrk_embedder_create": (c_void_p, [_text, _text, c_int32]),
    "tsrk_embedder_destroy": (None, [c_void_p]),
    "tsrk_embed_text": (c_int, [c_void_p, _text, Embedding]),
    "tsrk_insert_text": (c_int, [c_void_p, c_void_p, _text, c_uint32, c_uint32, _u64p]),
    "tsrk_insert_text_batch": (
        c_int,
        [c_void_p, c_void_p, c_int32, POINTER(c_char_p), _buffer, _buffer, _u64p, _i32p],
    ),
    "tsrk_insert_document": (
        c_int,
        [c_void_p, c_void_p, _text, _size_t, c_uint32, _text, c_int32, POINTER(DocumentInfo)],
    ),
    "tsrk_default_query_options_sized": (None, [_buffer, c_uint32]),
    "tsrk_query_vector_ex": (ResultsPointer, [c_void_p, _floats, _text, _options_p]),
    "tsrk_query_text_ex": (ResultsPointer, [c_void_p, c_void_p, _text, _options_p]),
    "tsrk_object_put": (c_int, [c_void_p, _text, _text, _u64p]),
    "tsrk_object_get": (c_int, [c_void_p, c_uint64, _buffer, c_int32]),
    "tsrk_object_remove": (c_int, [c_void_p, c_uint64]),
    "tsrk_object_query": (c_int, [c_void_p, _text, _text, _text, _buffer, c_int32, c_int32]),
    "tsrk_relation_add": (c_int, [c_void_p, _text, c_uint64, c_uint64]),
    "tsrk_relation_remove": (c_int, [c_void_p, _text, c_uint64, c_uint64]),
    "tsrk_relation_get_targets": (c_int, [c_void_p, _text, c_uint64, _u64p, _i32p]),
    "tsrk_relation_get_sources": (c_int, [c_void_p, _text, c_uint64, _u64p, _i32p]),
    "tsrk_sync_create": (c_void_p, [c_void_p, _text]),
    "tsrk_sync_destroy": (None, [c_void_p]),
    "tsrk_sync_record_mutated": (c_int, [c_void_p, c_uint64]),
    "tsrk_sync_set_embedder": (c_int, [c_void_p, c_void_p]),
    "tsrk_sync_export_delta": (c_int, [c_void_p, c_uint64, _buffer, c_int32]),
    "tsrk_sync_apply_delta": (c_int, [c_void_p, _text, _i32p, _i32p]),
    "tsrk_sync_export_to_file": (c_int, [c_void_p, _text, c_uint64]),
    "tsrk_sync_import_from_file": (c_int, [c_void_p, _text]),
    "tsrk_sync_current_clock": (c_uint64, [c_void_p]),
    "tsrk_dir_stats": (c_int, [_text, _buffer, c_int32]),
    "tsrk_dir_verify": (c_int, [_text, _buffer, c_int32, _i32p]),
    "tsrk_dir_repair_with_embedder": (c_int, [_config_p, c_void_p, _buffer, c_int32, _i32p]),
}

# Calls that only read a result set or a static or per-thread string. They go
# through PyDLL, which keeps the interpreter lock for the call: cheaper for
# calls this short. A result set is freed only once no Python object refers
# to it, so no read can be running on it then.
_QUICK_CALLS: Dict[str, Signature] = {
    "tsrk_version_string": (c_char_p, []),
    "tsrk_error_string": (c_char_p, [c_int]),
    "tsrk_result_count": (c_int32, [c_void_p]),
    "tsrk_result_context_string": (c_char_p, [c_void_p]),
    "tsrk_result_row_get": (c_int, [c_void_p, c_int32, _row_p]),
    "tsrk_query_free": (None, [c_void_p]),
}

# Calls of later library versions: bound when the library has them, None
# otherwise, so that the package still loads an older library.
_OPTIONAL_WORK_CALLS: Dict[str, Signature] = {
    "tsrk_object_types": (c_int, [c_void_p, _buffer, c_int32]),
    "tsrk_relation_list": (c_int, [c_void_p, _text, _buffer, c_int32]),
}
_OPTIONAL_QUICK_CALLS: Dict[str, Signature] = {
    "tsrk_errmsg": (c_char_p, []),
    "tsrk_errsize": (ctypes.c_int64, []),
}

INSTALL_HINT = (
    "Install this package from the Tessark source tree with 'pip install ./python', which "
    "builds the library into it; or build and install the library (cmake -S . -B build "
    "-DCMAKE_BUILD_TYPE=Release && cmake --build build && cmake --install build), which is "
    "then found through pkg-config (tessark.pc, see PKG_CONFIG_PATH) or the loader's search "
    "path (LD_LIBRARY_PATH); or name the file with TESSARK_LIBRARY=/path/to/libtessark_shared.so."
)


class Library:
    """The loaded library: every call as an attribute, plus what was learnt at load."""

    def __init__(self, path: str) -> None:
        work = ctypes.CDLL(path)
        quick = ctypes.PyDLL(path)
        self.path = path
        missing = []
        tables: Tuple[Tuple[Dict[str, Signature], ctypes.CDLL, bool], ...] = (
            (_WORK_CALLS, work, True),
            (_QUICK_CALLS, quick, True),
            (_OPTIONAL_WORK_CALLS, work, False),
            (_OPTIONAL_QUICK_CALLS, quick, False),
        )
        for table, dll, required in tables:
            for name, (restype, argtypes) in table.items():
                try:
                    fn = getattr(dll, name)
                except AttributeError:
                    if required:
                        missing.append(name)
                    else:
                        setattr(self, name[len("tsrk_") :], None)
                    continue
                fn.restype = restype
                fn.argtypes = argtypes
                setattr(self, name[len("tsrk_") :], fn)
        if missing:
            raise LibraryNotFoundError(
                f"{path} lacks {', '.join(missing)}: it is older than this package. " + INSTALL_HINT
            )
        self.version: str = self.version_string().decode("ascii", "replace")
        major = self.version.split(".", 1)[0]
        if major != str(SUPPORTED_MAJOR):
            raise LibraryNotFoundError(
                f"{path} is version {self.version}; this package needs {SUPPORTED_MAJOR}.x. "
                + INSTALL_HINT
            )
        self.status_texts: List[str] = [
            self.error_string(code).decode("utf-8", "replace") for code in range(8)
        ]
        self.default_config_bytes = self._defaults(self.default_config, ctypes.sizeof(Config))
        options = self._defaults(
            lambda buffer: self.default_query_options_sized(buffer, ctypes.sizeof(QueryOptions)),
            ctypes.sizeof(QueryOptions),
        )
        # The library stamps the size it was compiled with; any other size
        # means the two sides disagree on the layout.
        if QueryOptions.from_buffer_copy(options).struct_size != ctypes.sizeof(QueryOptions):
            raise LibraryNotFoundError(
                f"{path} lays out tsrk_query_options differently from this package. " + INSTALL_HINT
            )
        self.default_options_bytes = options

    if TYPE_CHECKING:  # pragma: no cover
        # The C calls are set as attributes in __init__, named without "tsrk_".
        def __getattr__(self, name: str) -> Any:
            ...

    @staticmethod
    def _defaults(fill: Callable[[Any], None], size: int) -> bytes:
        # A library with fields appended to the struct writes past our size;
        # give it room and keep the part this package knows.
        scratch = ctypes.create_string_buffer(4096)
        fill(scratch)
        return scratch.raw[:size]

    def status_text(self, status: int) -> str:
        if 0 <= status < len(self.status_texts):
            return self.status_texts[status]
        text: bytes = self.error_string(status)
        return text.decode("utf-8", "replace")

    def last_message(self) -> str:
        """Why the last call of this thread failed, as the library put it;
        "" when the library keeps no message (an older one) or has none.
        Read it right after the failed call: the next failing call on the
        thread replaces it."""
        if self.errmsg is None:
            return ""
        text: Optional[bytes] = self.errmsg()
        return text.decode("utf-8", "replace") if text else ""

    def needed_size(self) -> Optional[int]:
        """The bytes (NUL included) the last call of this thread needed when
        it failed for a buffer too small; 0 when that was not why; None when
        the library cannot tell (an older one)."""
        if self.errsize is None:
            return None
        size: int = self.errsize()
        return size

    def check(self, status: int, detail: str = "") -> None:
        """Raises the exception for a non-zero status code, with the
        library's message for the failure after ``detail``. Call it right
        after the failed call, on the same thread."""
        if status:
            cause = self.last_message()
            if cause:
                detail = f"{detail}: {cause}" if detail else cause
            raise error_for_status(status, self.status_text(status), detail)


def _source_tree() -> Optional[Path]:
    """The checkout the package is imported from, if it is one."""
    root = _PACKAGE_DIR.parent.parent
    if (root / "include" / "tessark.h").is_file() and (root / "CMakeLists.txt").is_file():
        return root
    return None


def _pkg_config_libdir() -> Optional[Path]:
    if shutil.which("pkg-config") is None:
        return None
    try:
        out = subprocess.run(
            ["pkg-config", "--variable=libdir", "tessark"],
            capture_output=True,
            text=True,
            timeout=10,
            check=False,
        )
    except (OSError, subprocess.SubprocessError):
        return None
    libdir = out.stdout.strip()
    return Path(os.path.normpath(libdir)) if out.returncode == 0 and libdir else None


def candidates() -> Iterator[Tuple[str, str]]:
    """(where it came from, path or loader name) in the order they are tried;
    the later, slower look-ups run only when the earlier ones did not load."""
    env = os.environ.get("TESSARK_LIBRARY")
    if env:
        yield ("TESSARK_LIBRARY", env)
    for name in _LIBRARY_NAMES:
        path = _PACKAGE_DIR / "_native" / name
        if path.exists():
            yield ("package", str(path))
    tree = _source_tree()
    if tree is not None:
        for build in (
            tree / "build" / "release",
            tree / "build",
            tree / "python" / "build" / "cmake",
        ):
            for name in _LIBRARY_NAMES:
                if (build / name).exists():
                    yield ("source tree", str(build / name))
                    break
    libdir = _pkg_config_libdir()
    if libdir is not None:
        for name in _LIBRARY_NAMES:
            if (libdir / name).exists():
                yield ("pkg-config", str(libdir / name))
                break
    for name in _LIBRARY_NAMES[:2]:
        yield ("loader search path", name)
    located = ctypes.util.find_library("tessark_shared")
    if located:
        yield ("loader search path", located)


_lock = threading.Lock()
_library: Optional[Library] = None

#: The library's log lines go to this logger: errors at ERROR, the lines of
#: what it opened and saved at INFO (hidden by logging's default level).
logger = logging.getLogger("tessark")

_LogCallback = ctypes.CFUNCTYPE(None, ctypes.c_int32, c_char_p, c_void_p)


def _log_line(level: int, line: bytes, _user: Any) -> None:
    try:
        text = line.decode("utf-8", "replace")
        logger.log(logging.ERROR if level == 1 else logging.INFO, "%s", text)
    except Exception:  # a log line must never fail the library call
        pass


# Kept for as long as the library may call it: the process's life.
_log_callback = _LogCallback(_log_line)


def load() -> Library:
    """The library, loaded on first use. Raises LibraryNotFoundError with what
    was tried and how to install it when no candidate loads."""
    global _library
    if _library is not None:
        return _library
    with _lock:
        if _library is not None:
            return _library
        failures: List[str] = []
        explicit = os.environ.get("TESSARK_LIBRARY")
        for origin, path in candidates():
            try:
                library = Library(path)
                library.set_log_callback(ctypes.cast(_log_callback, c_void_p), None)
                _library = library
                return _library
            except LibraryNotFoundError as e:
                failures.append(f"  {origin}: {e}")
            except OSError as e:
                failures.append(f"  {origin}: {e}")
            if origin == "TESSARK_LIBRARY":
                # A library named explicitly is not silently replaced by another.
                break
        tried = "\n".join(failures) if failures else "  (nothing found)"
        where = "the library named by TESSARK_LIBRARY" if explicit else "libtessark_shared"
        raise LibraryNotFoundError(f"cannot load {where}; tried:\n{tried}\n{INSTALL_HINT}")


def vocabulary_candidates(library: Optional[Library] = None) -> Iterator[Path]:
    """Where the shipped vocabulary may be, most specific first."""
    yield _PACKAGE_DIR / "data" / "vocab.txt"
    tree = _source_tree()
    if tree is not None:
        yield tree / "data" / "vocab.txt"
    if library is not None and os.path.isabs(library.path):
        # An installed prefix keeps it in share/tessark beside lib/ (or lib/<arch>/).
        loaded_from = Path(library.path).resolve().parent
        yield loaded_from.parent / "share" / "tessark" / "vocab.txt"
        yield loaded_from.parent.parent / "share" / "tessark" / "vocab.txt"
    libdir = _pkg_config_libdir()
    if libdir is not None:
        yield libdir.parent / "share" / "tessark" / "vocab.txt"
    yield Path(sys.prefix) / "share" / "tessark" / "vocab.txt"
    yield Path("/usr/local/share/tessark/vocab.txt")
    yield Path("/usr/share/tessark/vocab.txt")
