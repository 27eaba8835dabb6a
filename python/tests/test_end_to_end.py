"""Ingest a folder and ask, as the example script does."""

from __future__ import annotations

import os
import subprocess
import sys
import types
from pathlib import Path

import tessark

from conftest import OBSERVATORY

EXAMPLE = Path(__file__).resolve().parent.parent / "examples" / "ask.py"


def load_example() -> types.ModuleType:
    # Run as a module of its own, not as a script: its main() stays uncalled.
    module = types.ModuleType("ask_example")
    module.__file__ = str(EXAMPLE)
    code = compile(EXAMPLE.read_text(encoding="utf-8"), str(EXAMPLE), "exec")
    exec(code, module.__dict__)
    return module


def test_example_answers_from_a_folder(tmp_path: Path) -> None:
    folder = tmp_path / "docs"
    (folder / "sub").mkdir(parents=True)
    (folder / "observatory.txt").write_text(
        OBSERVATORY.read_text(encoding="utf-8"), encoding="utf-8"
    )
    (folder / "sub" / "recipes.txt").write_text(
        "Bake the rye bread for forty minutes.\n\nServe it with butter.\n", encoding="utf-8"
    )
    (folder / "ignored.md").write_text(
        "Not a text file about the observatory founded in 1911.\n", encoding="utf-8"
    )
    data = tmp_path / "data"
    data.mkdir()
    command = [
        sys.executable,
        str(EXAMPLE),
        str(folder),
        "When was the observatory founded?",
        "--data-dir",
        str(data),
        "--top-k",
        "3",
    ]
    first = subprocess.run(
        command, capture_output=True, text=True, env=os.environ.copy(), timeout=300
    )
    assert first.returncode == 0, first.stderr
    lines = first.stdout.splitlines()
    assert lines[0] == f"ingested 14 passages from {folder}"
    assert lines[1].startswith("1. ") and "founded in 1911" in lines[1]
    # The context names each passage's document, as the example records it.
    assert "context:" in lines
    assert "[observatory.txt, page 1] The Lindqvist Tide Observatory" in first.stdout
    # Running again finds its documents recorded and ingests nothing.
    again = subprocess.run(
        command[:3] + ["How long should the bread bake?", "--data-dir", str(data)],
        capture_output=True,
        text=True,
        timeout=300,
    )
    assert again.returncode == 0, again.stderr
    assert again.stdout.splitlines()[0] == f"ingested 0 passages from {folder}"
    assert "forty minutes" in again.stdout.splitlines()[1]
    with tessark.open(data) as db:
        documents = sorted(db.query_objects("document"), key=lambda d: d["path"])
        assert [(d["path"], d["passages"]) for d in documents] == [
            ("observatory.txt", 12),
            ("sub/recipes.txt", 2),
        ]
        recipe_chunks = db.relation_targets("sourceDocument", documents[1]["id"])
        assert len(recipe_chunks) == 2


def test_passages_fit_the_chunk_size() -> None:
    ask = load_example()
    text = "@page 4\n" + " ".join(["Größe"] * 200) + "\n\n" + "x" * 1200 + "\n"
    pieces = list(ask.passages(text))
    assert {page for page, _ in pieces} == {4}
    assert all(len(piece.encode("utf-8")) <= ask.MAX_PASSAGE_BYTES for _, piece in pieces)
    assert " ".join(p for _, p in pieces[:-3]).split() == ["Größe"] * 200
    assert "".join(p for _, p in pieces[-3:]) == "x" * 1200
