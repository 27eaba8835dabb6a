"""Python values to C arguments and back.

ctypes converts silently where C would: a negative id becomes a huge one and
an over-long integer is cut to its low bits. Everything that crosses into the
library passes through here first, so such values are refused instead.
"""

from __future__ import annotations

import array
import operator
import struct
from typing import Any, List, Optional

from ._library import EMBEDDING_DIM, Embedding
from .errors import InvalidArgumentError

_U32_MAX = 2**32 - 1
_U64_MAX = 2**64 - 1
_I32_MIN = -(2**31)
_I32_MAX = 2**31 - 1
_FLOAT32_FORMATS = frozenset(("f", "<f", "=f", "@f"))
_PACK_EMBEDDING = struct.Struct(f"{EMBEDDING_DIM}f").pack
_NUMBER_FORMATS = frozenset("bBhHiIlLqQnNfde?")


def invalid(message: str) -> InvalidArgumentError:
    return InvalidArgumentError(
        f"Invalid argument: {message}", status=5, library_text="Invalid argument"
    )


def _integer(value: Any, name: str) -> int:
    try:
        return operator.index(value)
    except TypeError:
        raise TypeError(f"{name} must be an integer, not {type(value).__name__}") from None


def u32(value: Any, name: str) -> int:
    number = _integer(value, name)
    if not 0 <= number <= _U32_MAX:
        raise invalid(f"{name} must be in 0..{_U32_MAX}, not {number}")
    return number


def u64(value: Any, name: str) -> int:
    number = _integer(value, name)
    if not 0 <= number <= _U64_MAX:
        raise invalid(f"{name} must be in 0..2**64-1, not {number}")
    return number


def i32(value: Any, name: str) -> int:
    number = _integer(value, name)
    if not _I32_MIN <= number <= _I32_MAX:
        raise invalid(f"{name} must be in {_I32_MIN}..{_I32_MAX}, not {number}")
    return number


def clamped_i32(value: Any, name: str) -> int:
    """A count where more than C can hold means as many as there are."""
    number = _integer(value, name)
    return max(_I32_MIN, min(_I32_MAX, number))


def real(value: Any, name: str) -> float:
    if isinstance(value, (str, bytes)):
        raise TypeError(f"{name} must be a number, not {type(value).__name__}")
    try:
        return float(value)
    except (TypeError, ValueError):
        raise TypeError(f"{name} must be a number, not {type(value).__name__}") from None


def encode_text(value: Any, name: str) -> bytes:
    """UTF-8 bytes for a text argument; a NUL would silently end it in C."""
    if isinstance(value, str):
        try:
            data = value.encode("utf-8")
        except UnicodeEncodeError as e:
            raise invalid(f"{name} cannot be encoded as UTF-8 ({e.reason})") from None
    elif isinstance(value, (bytes, bytearray)):
        data = bytes(value)
    else:
        raise TypeError(f"{name} must be str, not {type(value).__name__}")
    if b"\0" in data:
        raise invalid(f"{name} holds a NUL character")
    return data


def optional_text(value: Any, name: str) -> Optional[bytes]:
    return None if value is None else encode_text(value, name)


def decode_text(data: Optional[bytes]) -> str:
    """Text from the library. Stored passages are cut at 511 bytes, which can
    split a character: a split last character is dropped rather than shown as
    a replacement character."""
    if not data:
        return ""
    try:
        return data.decode("utf-8")
    except UnicodeDecodeError as e:
        if e.reason == "unexpected end of data":
            return data[: e.start].decode("utf-8", "replace")
        return data.decode("utf-8", "replace")


def _flatten(values: Any) -> List[Any]:
    if isinstance(values, list) and values and isinstance(values[0], list):
        return [x for row in values for x in _flatten(row)]
    return values if isinstance(values, list) else [values]


def embedding(value: Any, name: str = "embedding") -> Any:
    """A float[384] the library can read, sharing the caller's memory when it
    already is 384 contiguous native float32 values that may be written to
    (a float32 numpy array, an array.array('f')); copied otherwise."""
    if type(value) is array.array and value.typecode == "f" and len(value) == EMBEDDING_DIM:
        return Embedding.from_buffer(value)  # what Embedder.embed returns
    if isinstance(value, (str, bytes, bytearray)):
        raise TypeError(f"{name} must be a sequence of {EMBEDDING_DIM} numbers or a float buffer")
    try:
        view = memoryview(value)
    except TypeError:
        view = None
    if view is not None:
        with view:
            if view.format in _FLOAT32_FORMATS and view.c_contiguous:
                if view.nbytes != EMBEDDING_DIM * 4:
                    raise invalid(f"{name} has {view.nbytes // 4} values, not {EMBEDDING_DIM}")
                if not view.readonly:
                    return Embedding.from_buffer(value)
                return Embedding.from_buffer_copy(view)
            if view.format.lstrip("<>=@!") not in _NUMBER_FORMATS:
                raise TypeError(f"{name} buffer holds {view.format!r} items, not numbers")
            try:
                values = _flatten(view.tolist())
            except NotImplementedError:
                # memoryview reads only native byte order; struct reads any.
                values = [item for (item,) in struct.iter_unpack(view.format, view.tobytes())]
    else:
        values = value
    try:
        floats = array.array("f", values)
    except TypeError:
        raise TypeError(
            f"{name} must be a sequence of {EMBEDDING_DIM} numbers or a float buffer"
        ) from None
    except OverflowError:
        raise invalid(f"{name} holds a value too large for a float32") from None
    if len(floats) != EMBEDDING_DIM:
        raise invalid(f"{name} has {len(floats)} values, not {EMBEDDING_DIM}")
    return Embedding.from_buffer(floats)


def embedding_bytes(value: Any, name: str = "embedding") -> bytes:
    """The 384 float32 values the library reads, as bytes: what the calls
    without argtypes take for a ``const float*``. Always a copy, so that
    nothing the caller does to its array while the call runs (another thread
    may resize it) can reach the library; 1.5 kB cost less to copy than the
    alternatives cost to set up (a pinned view and the address behind it).

    A float32 buffer in one piece (a numpy array, an ``array.array('f')``)
    is copied as it is; everything else goes through :func:`embedding`.
    """
    if type(value) is array.array and value.typecode == "f" and len(value) == EMBEDDING_DIM:
        return value.tobytes()
    if type(value) is list or type(value) is tuple:
        # Packed straight to float32: a list offers no buffer (asking for one
        # raises), and struct converts 384 numbers about three times faster
        # than array.array does, to the same bytes.
        if len(value) == EMBEDDING_DIM:
            try:
                return _PACK_EMBEDDING(*value)
            except (struct.error, TypeError, OverflowError):
                pass  # embedding() below names the problem
    elif not isinstance(value, (str, bytes, bytearray)):
        try:
            view = memoryview(value)
        except TypeError:
            view = None
        if view is not None and view.format in _FLOAT32_FORMATS and view.c_contiguous:
            if view.nbytes != EMBEDDING_DIM * 4:
                raise invalid(f"{name} has {view.nbytes // 4} values, not {EMBEDDING_DIM}")
            return view.tobytes()
    return bytes(embedding(value, name))


# ---- batches -------------------------------------------------------------

# The array type code of a C uint32_t ('I' is 4 bytes wherever CPython runs
# today; 'L' is the fallback the standard allows).
_U32_CODE = "I" if array.array("I").itemsize == 4 else "L"
_EMBEDDING_BYTES = EMBEDDING_DIM * 4


# Longest passage a chunk holds, in UTF-8 bytes. The library refuses longer
# ones; this package only names the limit in its messages.
MAX_CHUNK_TEXT_BYTES = 511


def text_batch(texts: Any) -> List[bytes]:
    """UTF-8 bytes of every text of a batch, each checked as
    :func:`encode_text` checks one (the message names the item), so that an
    item C would misread stores nothing."""
    if isinstance(texts, (str, bytes, bytearray)):
        raise TypeError("texts must be a sequence of texts, not one text")
    if not isinstance(texts, (list, tuple)):
        try:
            texts = list(texts)
        except TypeError:
            raise TypeError(
                f"texts must be a sequence of texts, not {type(texts).__name__}"
            ) from None
    if all(type(text) is str for text in texts):
        try:
            encoded = [text.encode() for text in texts]
        except UnicodeEncodeError:
            encoded = None
        if encoded is not None and not any(b"\0" in data for data in encoded):
            return encoded
    return [encode_text(text, f"texts[{i}]") for i, text in enumerate(texts)]


def u32_batch(values: Any, count: int, name: str) -> bytes:
    """``count`` uint32_t values as the library reads them: one number for
    every item, or one number per item."""
    if type(values) is int and 0 <= values <= _U32_MAX:
        return array.array(_U32_CODE, (values,)).tobytes() * count
    if isinstance(values, (str, bytes, bytearray)):
        raise TypeError(f"{name} must be an integer or a sequence of integers")
    if not isinstance(values, (list, tuple, array.array)):
        try:
            values = list(values)
        except TypeError:  # one number of another type (a bool, a numpy integer)
            return array.array(_U32_CODE, (u32(values, name),)).tobytes() * count
    if len(values) != count:
        raise invalid(f"{name} has {len(values)} values for {count} texts")
    try:
        return array.array(_U32_CODE, values).tobytes()
    except (TypeError, OverflowError):
        pass
    # Name the item that array() refused.
    return array.array(_U32_CODE, [u32(v, f"{name}[{i}]") for i, v in enumerate(values)]).tobytes()


def embedding_batch(embeddings: Any, count: int) -> bytes:
    """``count`` embeddings as one run of float32 values: a 2-D float32
    buffer in one piece (a numpy array of shape (count, 384)) is copied as
    it is, anything else row by row as :func:`embedding_bytes` takes one."""
    if isinstance(embeddings, (str, bytes, bytearray)):
        raise TypeError("embeddings must be a sequence of embeddings or a 2-D float32 buffer")
    try:
        view = memoryview(embeddings)
    except TypeError:
        view = None
    if view is not None:
        with view:
            shape = view.shape or ()
            if len(shape) == 2 and view.format in _FLOAT32_FORMATS and view.c_contiguous:
                if shape[1] != EMBEDDING_DIM:
                    raise invalid(f"embeddings rows have {shape[1]} values, not {EMBEDDING_DIM}")
                if shape[0] != count:
                    raise invalid(f"embeddings has {shape[0]} rows for {count} texts")
                return view.tobytes()
    if not isinstance(embeddings, (list, tuple)):
        try:
            embeddings = list(embeddings)
        except (TypeError, NotImplementedError):
            raise TypeError(
                "embeddings must be a sequence of embeddings or a 2-D float32 buffer"
            ) from None
    if len(embeddings) != count:
        raise invalid(f"embeddings has {len(embeddings)} rows for {count} texts")
    rows: List[bytes] = []
    append = rows.append
    for i, row in enumerate(embeddings):
        if type(row) is array.array and row.typecode == "f" and len(row) == EMBEDDING_DIM:
            append(row.tobytes())
        else:
            append(embedding_bytes(row, f"embeddings[{i}]"))
    return b"".join(rows)
