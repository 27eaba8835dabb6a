"""Exceptions raised by the tessark package.

Every status code of the C interface has its own subclass of
:class:`TessarkError`; the message starts with the library's own text for the
code (``tsrk_error_string``) and may add what the call was doing.
"""

from __future__ import annotations

from typing import Dict, List, Optional, Type

__all__ = [
    "TessarkError",
    "NullHandleError",
    "ClosedError",
    "TessarkIOError",
    "OutOfMemoryError",
    "NotFoundError",
    "InvalidArgumentError",
    "EmbeddingError",
    "SyncError",
    "LibraryNotFoundError",
    "error_for_status",
]


class TessarkError(Exception):
    """Base of every error the package raises on behalf of the library.

    Attributes:
        status: the library's status code (``tsrk_status``), or ``None`` for
            errors that do not come from a status code.
        library_text: the library's text for the code, "" when there is none.
        inserted: for an error of :meth:`Database.insert_many` that the
            library reported part-way, the ids of the chunks stored before the
            item that failed (they stay stored); ``None`` for every other error.
    """

    #: The status code this class stands for; None for the base class.
    code: Optional[int] = None
    inserted: Optional[List[int]] = None

    def __init__(self, message: str, status: Optional[int] = None, library_text: str = "") -> None:
        super().__init__(message)
        self.status = status if status is not None else self.code
        self.library_text = library_text


class NullHandleError(TessarkError):
    """Status 1: the call was given no handle."""

    code = 1


class ClosedError(NullHandleError):
    """A database, embedder, sync handle or result set was used after it was closed.

    The handle behind it is gone, so this is the null-handle status as the
    library would report it, raised before the library is called.
    """


class TessarkIOError(TessarkError, OSError):
    """Status 2: a file could not be written or read, or the call failed
    unexpectedly. Also an OSError, so that code catching the failures of
    file operations catches these too (``errno`` is None: the library does
    not say which system call failed)."""

    code = 2


class OutOfMemoryError(TessarkError):
    """Status 3: the library ran out of memory."""

    code = 3


class NotFoundError(TessarkError, LookupError):
    """Status 4: no live object has the id."""

    code = 4


class InvalidArgumentError(TessarkError, ValueError):
    """Status 5: an argument was refused (also raised before a call for values
    the library would refuse, such as an embedding of the wrong length)."""

    code = 5


class EmbeddingError(TessarkError):
    """Status 6: the embedder could not embed the text."""

    code = 6


class SyncError(TessarkError):
    """Status 7: exporting or merging a delta failed unexpectedly."""

    code = 7


class LibraryNotFoundError(TessarkError, OSError):
    """The shared library libtessark_shared could not be found or loaded."""


_BY_STATUS: Dict[int, Type[TessarkError]] = {
    cls.code: cls
    for cls in (
        NullHandleError,
        TessarkIOError,
        OutOfMemoryError,
        NotFoundError,
        InvalidArgumentError,
        EmbeddingError,
        SyncError,
    )
    if cls.code is not None
}


def error_for_status(status: int, library_text: str, detail: str = "") -> TessarkError:
    """The exception for a non-zero status code: its class, with the library's
    text first and ``detail`` after a colon when given."""
    cls = _BY_STATUS.get(status, TessarkError)
    message = f"{library_text}: {detail}" if detail else library_text
    return cls(message, status=status, library_text=library_text)
