"""Every C call the package makes is declared, and declared as the header has it.

A call without argtypes passes a Python int as a C int (an out-of-range
uint64_t id is cut to 32 bits) and a missing restype reads a pointer as an
int; both fail silently. So every call is declared, and each declaration is
checked against include/tessark.h: the number of parameters, and for each
parameter and the result a ctypes type of the same kind and width.
"""

from __future__ import annotations

import ctypes
import re
from pathlib import Path
from typing import Dict, List, Tuple

import pytest

from tessark import _library

from conftest import TREE

HEADER = TREE / "include" / "tessark.h"
PACKAGE = Path(_library.__file__).resolve().parent

SCALARS = {
    "int": ctypes.c_int,
    "int32_t": ctypes.c_int32,
    "uint32_t": ctypes.c_uint32,
    "int64_t": ctypes.c_int64,
    "uint64_t": ctypes.c_uint64,
    "size_t": ctypes.c_size_t,
    "float": ctypes.c_float,
    "tsrk_status": ctypes.c_int,
}
POINTERS = (
    ctypes.c_void_p,
    ctypes.c_char_p,
    ctypes._Pointer,  # type: ignore[attr-defined]
    ctypes.Array,
)


def header_prototypes() -> Dict[str, Tuple[str, List[str]]]:
    """name -> (result type, parameter types) of every exported call."""
    text = re.sub(r"/\*.*?\*/", "", HEADER.read_text(encoding="utf-8"), flags=re.S)
    text = re.sub(r"//[^\n]*", "", text)
    found = {}
    for m in re.finditer(r"TSRK_API\s+([\w\s\*]*?)\b(tsrk_\w+)\s*\(([^;]*?)\)\s*;", text):
        params = [" ".join(p.split()) for p in m.group(3).split(",")]
        if params == ["void"]:
            params = []
        # Drop the parameter name: what is left is the type.
        types = [re.sub(r"\s*\b\w+$", "", p) if not p.endswith("*") else p for p in params]
        found[m.group(2)] = (" ".join(m.group(1).split()), types)
    return found


def matches(c_type: str, declared: object) -> bool:
    c_type = c_type.replace("const ", "").strip()
    if c_type == "void":
        return declared is None
    if c_type.endswith("*") or c_type == "tsrk_log_callback":
        return isinstance(declared, type) and issubclass(declared, POINTERS)
    expected = SCALARS.get(c_type)
    return (
        expected is not None
        and isinstance(declared, type)
        and ctypes.sizeof(declared) == ctypes.sizeof(expected)
        and (declared in (ctypes.c_float,)) == (expected in (ctypes.c_float,))
        and declared(-1).value == expected(-1).value  # same signedness
    )


TABLES = {
    **_library._WORK_CALLS,
    **_library._QUICK_CALLS,
    **_library._OPTIONAL_WORK_CALLS,
    **_library._OPTIONAL_QUICK_CALLS,
}
OPTIONAL = set(_library._OPTIONAL_WORK_CALLS) | set(_library._OPTIONAL_QUICK_CALLS)


def test_the_header_parses_into_every_exported_call() -> None:
    prototypes = header_prototypes()
    assert len(prototypes) == HEADER.read_text(encoding="utf-8").count("\nTSRK_API ")
    assert prototypes["tsrk_insert_chunk"] == (
        "tsrk_status",
        ["tsrk_db*", "const char*", "const float*", "uint32_t", "uint32_t", "uint64_t*"],
    )


@pytest.mark.parametrize("name", sorted(TABLES))
def test_each_declaration_agrees_with_the_header(name: str) -> None:
    prototypes = header_prototypes()
    if name not in prototypes:
        assert name in OPTIONAL, f"{name} is declared but not in {HEADER.name}"
        pytest.skip(f"{name} is not in this tree's header yet")
    result, params = prototypes[name]
    restype, argtypes = TABLES[name]
    assert argtypes is not None, f"{name} has no argtypes"
    assert len(argtypes) == len(params), f"{name}: {len(argtypes)} argtypes for {params}"
    for i, (c_type, declared) in enumerate(zip(params, argtypes)):
        assert matches(c_type, declared), f"{name} parameter {i}: {declared} for {c_type}"
    assert matches(result, restype), f"{name} returns {result}, declared {restype}"


def test_every_call_the_package_makes_is_declared() -> None:
    """Each ``lib.<name>`` the package's sources use is a declared C call or
    something Library itself keeps, and the loaded function carries the
    declaration."""
    lib = _library.load()
    own = {name for name in vars(_library.Library) if not name.startswith("__")}
    own |= {name for name, value in vars(lib).items() if not hasattr(value, "argtypes")}
    used = set()
    for source in PACKAGE.glob("*.py"):
        used |= set(re.findall(r"\b_?lib\.([a-z_]+)\b", source.read_text(encoding="utf-8")))
    assert {"query_text_ex", "insert_document", "result_row_get"} <= used  # the scan sees them
    calls = used - own - {"load", "Library"}  # the module itself, named _library
    assert sorted(name for name in calls if f"tsrk_{name}" not in TABLES) == []
    for name in sorted(calls):
        fn = getattr(lib, name)
        if fn is None:  # an optional call this library lacks
            continue
        restype, argtypes = TABLES[f"tsrk_{name}"]
        assert fn.argtypes == argtypes and fn.restype is restype, name
