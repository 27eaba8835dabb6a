"""The package answers exactly what the C calls answer for the same input.

c_parity.c runs each query straight through the C interface against the same
saved database; both sides print every row with every score part and the
context string, and the texts must agree to the last bit of every float.
"""

from __future__ import annotations

import os
import shutil
import subprocess
from pathlib import Path
from typing import List, Optional

import pytest

import tessark

from conftest import TREE, observatory_passages

HERE = Path(__file__).resolve().parent
CC = os.environ.get("CC") or shutil.which("cc") or shutil.which("gcc")

# (call, options as the package takes them, question)
QUERIES = [
    ("text", {"mode": "classic", "top_k": 5}, "When was the observatory founded?"),
    ("text", {"mode": "classic", "top_k": 3, "use_kg": True}, "Tomas Ferreira storm tables"),
    ("text_ex", {"top_k": 5}, "When was the observatory founded?"),
    ("text_ex", {"top_k": 4, "use_kg": True}, "Tomas Ferreira storm tables"),
    ("text_ex", {"mode": "classic", "top_k": 6, "use_kg": True}, "seiche ferries Port Malden"),
    (
        "text_ex",
        {
            "top_k": 7,
            "bm25_weight": 0.5,
            "vector_weight": 0.5,
            "page_mix": 0.3,
            "bm25_depth": 20,
            "vector_depth": 30,
            "page_depth": 2,
            "bm25_k1": 1.5,
            "bm25_b": 0.7,
        },
        "ledgers handwriting keepers island library",
    ),
    ("text_ex", {"top_k": 2**31 - 1}, "museum visitors"),
    (
        "text_ex",
        {"top_k": 5, "object_type": "document", "object_field": "part", "object_value": "late"},
        "observatory",
    ),
    ("text_ex", {"top_k": 5, "mode": "classic", "object_type": "document"}, "observatory"),
    ("vector", {"mode": "classic", "top_k": 4, "use_kg": True}, "float gauge shaft"),
    ("vector_ex", {"top_k": 5}, "float gauge shaft"),
    (
        "vector_ex",
        {"top_k": 5, "page_mix": 0.0, "bm25_weight": 1.0, "vector_weight": 0.0},
        "pressure sensor cable",
    ),
]

OPTION_ORDER = [
    "top_k",
    "use_kg",
    "mode",
    "bm25_weight",
    "vector_weight",
    "page_mix",
    "bm25_depth",
    "vector_depth",
    "page_depth",
    "bm25_k1",
    "bm25_b",
    "object_type",
    "object_field",
    "object_value",
]


def c_line(call: str, options: dict, question: str) -> str:
    fields = []
    for name in OPTION_ORDER:
        value = options.get(name)
        if value is None:
            fields.append("")
        elif name == "mode":
            fields.append("0" if value == "classic" else "1")
        elif name == "use_kg":
            fields.append("1" if value else "0")
        else:
            fields.append(str(value))
    return "|".join([call, *fields, question])


def escaped(text: str) -> str:
    return text.replace("\\", "\\\\").replace("\n", "\\n")


def python_lines(
    db: tessark.Database, embedder: tessark.Embedder, call: str, options: dict, question: str
) -> List[str]:
    if call.startswith("vector"):
        results = db.query(embedder.embed(question), text=question, **options)
    else:
        results = db.query(question, **options)
    lines = [
        f"{r.chunk_id} {r.doc_id} {r.page} {r.score:.9g} {r.vector_score:.9g} {r.bm25_score:.9g} "
        f"{r.page_score:.9g} {r.fused_score:.9g} {int(r.is_expansion)} {escaped(r.text)}"
        for r in results
    ]
    return lines + [f"context {escaped(results.context)}"]


def compile_parity(tmp_path: Path) -> Optional[Path]:
    header = TREE / "include" / "tessark.h"
    if CC is None or not header.is_file():
        return None
    # The program links the very file the package loaded, under its soname.
    libdir = tmp_path / "lib"
    libdir.mkdir()
    shutil.copy(os.path.realpath(tessark.library_path()), libdir / "libtessark_shared.so.1")
    (libdir / "libtessark_shared.so").symlink_to("libtessark_shared.so.1")
    exe = tmp_path / "c_parity"
    subprocess.run(
        [
            CC,
            "-std=c99",
            "-O1",
            "-I",
            str(header.parent),
            str(HERE / "c_parity.c"),
            "-o",
            str(exe),
            "-L",
            str(libdir),
            "-ltessark_shared",
            f"-Wl,-rpath,{libdir}",
        ],
        check=True,
    )
    return exe


def test_python_and_c_give_the_same_answers(tmp_path: Path) -> None:
    if not os.path.isabs(tessark.library_path()):
        pytest.skip("the library was found by the loader, not as a file")
    exe = compile_parity(tmp_path)
    if exe is None:
        pytest.skip("no C compiler or no tessark.h in this tree")
    data = tmp_path / "data"
    data.mkdir()
    with tessark.open(data) as db:
        chunk_ids = [
            db.insert_text(text, doc_id=1 + (page > 2), page=page)
            for page, text in observatory_passages()
        ]
        late = db.put_object("document", {"part": "late"})
        for chunk_id in chunk_ids[-4:]:
            db.add_relation("sourceDocument", late, chunk_id)

    with tessark.Embedder() as embedder, tessark.open(data, embedder=embedder) as db:
        expected = [python_lines(db, embedder, *query) for query in QUERIES]

    done = subprocess.run(
        [str(exe), str(data), str(tessark.default_vocabulary())],
        input="".join(c_line(*query) + "\n" for query in QUERIES),
        capture_output=True,
        text=True,
        check=True,
    )
    blocks, block = [], []
    for line in done.stdout.splitlines():
        block.append(line)
        if line.startswith("context ") or line == "NULL":
            blocks.append(block)
            block = []
    assert len(blocks) == len(QUERIES)
    for query, c_answer, py_answer in zip(QUERIES, blocks, expected):
        assert py_answer == c_answer, query
    # The comparison covered rows of every kind.
    rows = [line for block in expected for line in block if not line.startswith("context ")]
    assert any(line.split()[8] == "1" for line in rows) and any(
        float(line.split()[5]) > 0 for line in rows
    )
