"""Fixtures shared by the package's tests.

The tests use the tessark package that Python imports (an installed one, or
the source tree's with TESSARK_LIBRARY naming a built library) and the
Tessark source tree around this directory for sample text and the C header.
"""

from __future__ import annotations

from pathlib import Path
from typing import Iterator

import pytest

import tessark

TREE = Path(__file__).resolve().parent.parent.parent
OBSERVATORY = TREE / "examples" / "data" / "lindqvist_observatory.txt"


@pytest.fixture
def db(tmp_path: Path) -> Iterator[tessark.Database]:
    """An empty database in its own directory, closed after the test."""
    database = tessark.open(tmp_path)
    yield database
    database.close()


@pytest.fixture(scope="session")
def embedder() -> Iterator[tessark.Embedder]:
    with tessark.Embedder() as e:
        yield e


def observatory_passages() -> list:
    """(page, paragraph) of the bundled sample document."""
    page, out = 1, []
    for block in OBSERVATORY.read_text(encoding="utf-8").split("\n"):
        if block.startswith("@page "):
            page = int(block.split()[1])
        elif block.strip():
            out.append((page, block.strip()))
    return out


@pytest.fixture
def observatory_db(db: tessark.Database) -> tessark.Database:
    """The database with the sample document inserted as document 1."""
    for page, paragraph in observatory_passages():
        db.insert_text(paragraph, doc_id=1, page=page)
    return db
