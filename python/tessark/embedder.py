"""The hashed text embedder."""

from __future__ import annotations

import array
import os
import weakref
from ctypes import c_void_p
from pathlib import Path
from typing import TYPE_CHECKING, Any, Optional, Union

from . import _convert, _library
from ._guard import HandleGuard
from .errors import TessarkIOError

if TYPE_CHECKING:  # pragma: no cover
    from .sync import Sync

PathLike = Union[str, "os.PathLike[str]"]


def default_vocabulary() -> Path:
    """The vocabulary shipped with Tessark: the copy bundled into the package,
    else the source tree's, else an installed prefix's share/tessark/vocab.txt.
    Raises TessarkIOError when there is none."""
    lib = _library.load()
    tried = []
    for path in _library.vocabulary_candidates(lib):
        if path.is_file():
            return path
        tried.append(str(path))
    raise TessarkIOError(
        f"{lib.status_texts[2]}: no vocabulary found (tried {', '.join(tried)}); "
        "pass vocab_path or install Tessark, which puts it in share/tessark/vocab.txt",
        library_text=lib.status_texts[2],
    )


class Embedder:
    """Turns text into deterministic unit-length embeddings of 384 floats by
    hashing the WordPiece ids of a vocabulary (one token per line).

    With no ``vocab_path`` the vocabulary shipped with Tessark is used. One
    embedder may serve several databases and threads at once. Close it with
    :meth:`close` or use it as a context manager; it is closed when collected.
    """

    def __init__(self, vocab_path: Optional[PathLike] = None) -> None:
        lib = _library.load()
        self._lib = lib
        path = Path(vocab_path) if vocab_path is not None else default_vocabulary()
        encoded = _convert.encode_text(os.fsencode(path), "vocab_path")
        # The model path is only ever reported by the library.
        handle = lib.embedder_create(b"hashed", encoded, 0)
        if not handle:
            cause = lib.last_message()
            raise TessarkIOError(
                f"{lib.status_texts[2]}: cannot load the vocabulary at {path}"
                + (f": {cause}" if cause else ""),
                library_text=lib.status_texts[2],
            )
        self._guard = HandleGuard(c_void_p(handle), "the embedder", lib.status_texts[1])
        self.vocab_path: Path = path
        # Sync handles that index arriving chunks with this embedder; they let
        # go of it before it is destroyed.
        self._syncs: "weakref.WeakSet[Sync]" = weakref.WeakSet()

    @property
    def closed(self) -> bool:
        """True once :meth:`close` ran."""
        return not self._guard.open

    def embed(self, text: str) -> "array.array[float]":
        """The embedding of ``text`` as an ``array.array('f')`` of 384 floats
        (it has the buffer protocol: ``numpy.frombuffer(e, numpy.float32)``
        wraps it without copying)."""
        data = _convert.encode_text(text, "text")
        out = _library.Embedding()
        status = self._guard.call(self._lib.embed_text, data, out)
        self._lib.check(status, "embedding the text")
        result = array.array("f")
        result.frombytes(bytes(out))
        return result

    def close(self) -> None:
        """Destroys the embedder; later calls raise ClosedError. Sync handles
        that use it go back to storing arriving chunks without indexing them.
        Closing twice is harmless."""
        handle = self._guard.retire()
        if handle is None:
            return
        # No set_embedder is in progress any more, and each one that took
        # this embedder has registered its sync handle.
        for sync in list(self._syncs):
            sync._drop_embedder(self)
        self._lib.embedder_destroy(handle)

    def __enter__(self) -> "Embedder":
        return self

    def __exit__(self, *exc: Any) -> None:
        self.close()

    def __del__(self) -> None:
        try:
            self.close()
        except Exception:  # pragma: no cover - interpreter shutdown
            pass

    def __repr__(self) -> str:
        state = "closed" if self.closed else str(self.vocab_path)
        return f"<tessark.Embedder {state}>"
