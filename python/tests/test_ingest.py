"""Database.ingest reads files as the tessark tool does and records the same documents."""

from __future__ import annotations

import gzip
import json
import logging
import os
import shutil
import subprocess
import zlib
from pathlib import Path
from typing import Dict, List

import pytest

import tessark
from tessark.ingest import SKIP_REASONS, text_hash

from conftest import TREE

MARKDOWN = (
    "# Tides\nThe harbour floods twice a day.\n\n"
    "## Ferries\nThe ferry waits for the seiche in the outer harbour.\n"
)


def make_tree(root: Path) -> Path:
    """A folder with one file of every kind the ingest tells apart."""
    notes = root / "notes"
    (notes / "sub").mkdir(parents=True)
    (notes / ".git").mkdir()
    (notes / "plain.txt").write_text("The observatory was founded in 1911.\n", encoding="utf-8")
    (notes / "guide.md").write_text(MARKDOWN, encoding="utf-8")
    packed = gzip.compress(b"Gzip'd notes about the keeper's log.\n")
    (notes / "packed.txt.gz").write_bytes(packed)
    (notes / "latin.txt").write_bytes("Caf\xe9 by the pier serves cr\xeapes.\n".encode("latin-1"))
    (notes / "bom.txt").write_bytes(b"\xef\xbb\xbfMarked with a byte-order mark.\n")
    (notes / "README").write_text("A file without an extension.\n", encoding="utf-8")
    (notes / "sub" / "deep.rst").write_text("Deep in a sub-folder: tide tables.\n", "utf-8")
    (notes / "binary.txt").write_bytes(b"PK\x03\x04\0\0 not text")
    (notes / "blank.txt").write_text(" \n\t\n", encoding="utf-8")
    (notes / "picture.png").write_bytes(b"\x89PNG not taken")
    (notes / "archive.tar.gz").write_bytes(gzip.compress(b"not taken either"))
    (notes / ".hidden.txt").write_text("hidden files are left out\n", encoding="utf-8")
    (notes / ".git" / "config.txt").write_text("hidden folders too\n", encoding="utf-8")
    (notes / "gone.txt").symlink_to(notes / "nowhere.txt")
    return notes


def documents(db: tessark.Database) -> Dict[str, dict]:
    return {doc["path"]: doc for doc in db.query_objects("document")}


def chunk_texts(db: tessark.Database, doc: dict) -> List[str]:
    ids = db.relation_targets("sourceDocument", doc["id"])
    rows = db.query("observatory harbour keeper tide", top_k=10**6, keep_copies=True)
    by_id = {row.chunk_id: row.text for row in rows}
    return [by_id[i] for i in ids if i in by_id]


def test_a_folder_is_read_as_the_tool_reads_it(db: tessark.Database, tmp_path: Path) -> None:
    notes = make_tree(tmp_path)
    report = db.ingest(notes)
    taken = ["README", "bom.txt", "guide.md", "latin.txt", "packed.txt.gz", "plain.txt"]
    assert report.files == [str(notes / n) for n in taken] + [str(notes / "sub" / "deep.rst")]
    assert report.skipped == {
        "unchanged": 0,
        "binary": 1,
        "empty": 1,
        "unreadable": 0,
        "excluded": 2,  # picture.png, archive.tar.gz
        "broken_links": 1,
    }
    assert report.latin1 == [str(notes / "latin.txt")] and report.replaced == 0
    assert report.chunks == sum(d["chunks"] for d in documents(db).values())
    docs = documents(db)
    assert sorted(docs) == sorted(report.files)
    assert [docs[f]["doc_id"] for f in report.files] == list(range(1, 8))
    # Markdown by extension: each level-1 or level-2 heading starts a page.
    assert docs[str(notes / "guide.md")]["pages"] == 2
    texts = {Path(p).name: " ".join(chunk_texts(db, d)) for p, d in docs.items()}
    assert texts["latin.txt"] == "Café by the pier serves crêpes."
    assert texts["bom.txt"] == "Marked with a byte-order mark."
    assert texts["packed.txt.gz"] == "Gzip'd notes about the keeper's log."
    plain = docs[str(notes / "plain.txt")]
    stat = (notes / "plain.txt").stat()
    text = b"The observatory was founded in 1911.\n"
    # Plain Unix nanoseconds and CRC-32 above Adler-32: readable by any program.
    expected = (stat.st_size, stat.st_mtime_ns, (zlib.crc32(text) << 32) | zlib.adler32(text))
    assert (plain["size"], plain["mtime"], plain["hash"]) == expected


def test_ingesting_again_passes_over_what_did_not_change(
    db: tessark.Database, tmp_path: Path
) -> None:
    notes = make_tree(tmp_path)
    first = db.ingest(notes)
    again = db.ingest(notes)
    assert again.files == [] and again.skipped["unchanged"] == len(first.files)
    plain = notes / "plain.txt"
    os.utime(plain, ns=(1, 10**18))  # touched, not changed: told by the hash
    assert db.ingest(notes).skipped["unchanged"] == len(first.files)
    before = documents(db)[str(plain)]
    plain.write_text("The observatory moved to the cape in 1952.\n", encoding="utf-8")
    changed = db.ingest(notes)
    assert changed.files == [str(plain)] and changed.replaced == 1
    after = documents(db)[str(plain)]
    assert (after["id"], after["doc_id"]) == (before["id"], before["doc_id"])
    assert chunk_texts(db, after) == ["The observatory moved to the cape in 1952."]
    assert all("1911" not in row.text for row in db.query("observatory founded 1911", top_k=50))


PATTERNS = [
    ("include one kind", {"include": "*.md"}, ["guide.md"], 10),
    ("include a list", {"include": ["*.md", "README*"]}, ["README", "guide.md"], 9),
    ("exclude", {"exclude": "*.gz,*.rst"}, ["README", "bom.txt", "guide.md", "latin.txt",
                                           "plain.txt"], 4),
    ("include and exclude", {"include": "*.txt", "exclude": "b*"}, ["latin.txt", "plain.txt"], 9),
    ("empty patterns", {"include": ",", "exclude": ""}, None, 2),
]


@pytest.mark.parametrize("name, options, taken, excluded", PATTERNS, ids=[c[0] for c in PATTERNS])
def test_include_and_exclude_patterns(
    db: tessark.Database, tmp_path: Path, name: str, options: dict, taken, excluded: int
) -> None:
    notes = make_tree(tmp_path)
    report = db.ingest(notes, **options)
    names = sorted(Path(f).name for f in report.files)
    if taken is not None:
        assert names == taken
    else:  # no pattern at all: the default kinds
        assert len(names) == 7
    # A pattern refuses what it does not match, binary and blank files included.
    assert report.skipped["excluded"] == excluded


def test_a_file_named_directly_is_read_whatever_its_name(
    db: tessark.Database, tmp_path: Path
) -> None:
    notes = make_tree(tmp_path)
    odd = notes / "notes.log"
    odd.write_text("A log file about the ferry timetable.\n", encoding="utf-8")
    report = db.ingest([odd, notes / "plain.txt", odd], exclude="*.log")
    assert report.files == [str(odd), str(notes / "plain.txt")]


def test_missing_paths_change_nothing(db: tessark.Database, tmp_path: Path) -> None:
    notes = make_tree(tmp_path)
    with pytest.raises(FileNotFoundError):
        db.ingest([notes, tmp_path / "typo"])
    assert documents(db) == {}
    with pytest.raises(TypeError):
        db.ingest(notes, include=[5])


def test_prune_drops_documents_whose_files_are_gone(db: tessark.Database, tmp_path: Path) -> None:
    notes = make_tree(tmp_path)
    elsewhere = tmp_path / "elsewhere.txt"
    elsewhere.write_text("A document outside the folder.\n", encoding="utf-8")
    db.ingest([notes, elsewhere])
    gone = documents(db)[str(notes / "plain.txt")]
    (notes / "plain.txt").unlink()
    elsewhere.unlink()
    assert db.ingest(notes).pruned == 0  # only when asked
    report = db.ingest(notes, prune=True)
    assert report.pruned == 1  # not elsewhere.txt: it is not under the folder given
    assert str(notes / "plain.txt") not in documents(db) and str(elsewhere) in documents(db)
    with pytest.raises(tessark.NotFoundError):
        db.get_object(gone["id"])
    assert all("1911" not in row.text for row in db.query("observatory founded 1911", top_k=50))


def test_skipped_files_are_logged(
    db: tessark.Database, tmp_path: Path, caplog: pytest.LogCaptureFixture
) -> None:
    notes = make_tree(tmp_path)
    with caplog.at_level(logging.WARNING, logger="tessark"):
        db.ingest(notes)
    lines = [r.getMessage() for r in caplog.records if r.name == "tessark"]
    assert any("binary.txt: binary" in line for line in lines)
    assert any("latin.txt is not UTF-8: read as Latin-1" in line for line in lines)
    assert set(SKIP_REASONS) == set(db.ingest(notes).skipped)


def find_tool() -> Path:
    """The tool named by TESSARK_TOOL, else the one built beside the library,
    else the tree's release build, else one on PATH."""
    candidates = [
        os.environ.get("TESSARK_TOOL"),
        Path(tessark.library_path()).resolve().parent / "tools" / "tessark",
        TREE / "build" / "release" / "tools" / "tessark",
        shutil.which("tessark"),
    ]
    for tool in candidates:
        if tool and Path(tool).is_file():
            return Path(tool)
    pytest.skip("no tessark tool found (set TESSARK_TOOL)")


def test_the_tool_and_the_package_record_the_same_documents(tmp_path: Path) -> None:
    tool = find_tool()
    notes = make_tree(tmp_path)
    by_tool, by_package = tmp_path / "by-tool", tmp_path / "by-package"
    by_package.mkdir()
    env = {**os.environ, "TESSARK_LOG_LEVEL": "0"}
    run = lambda *args: subprocess.run(  # noqa: E731
        [str(tool), *args], capture_output=True, text=True, timeout=120, env=env
    )
    done = run("ingest", "--db", str(by_tool), "--quiet", "--jobs", "1", str(notes))
    assert done.returncode == 0, done.stderr
    with tessark.open(by_package) as db:
        db.ingest(notes)
        ours = documents(db)
        our_texts = {p: chunk_texts(db, d) for p, d in ours.items()}
    with tessark.open(by_tool) as db:
        theirs = documents(db)
        their_texts = {p: chunk_texts(db, d) for p, d in theirs.items()}
        # What the tool recorded is unchanged to the package ...
        assert db.ingest(notes).skipped["unchanged"] == len(theirs)
    def strip(docs: Dict[str, dict]) -> Dict[str, dict]:  # the ids come from each directory
        return {p: {k: v for k, v in d.items() if k != "id"} for p, d in docs.items()}

    assert strip(ours) == strip(theirs)
    assert our_texts == their_texts
    # ... and what the package recorded is unchanged to the tool.
    done = run("ingest", "--db", str(by_package), "--quiet", str(notes))
    assert done.returncode == 0, done.stderr
    assert "skipped 12 (7 unchanged, 1 binary, 1 empty, 2 excluded, 1 broken links)" in done.stdout
    # The defaults of a query are the tool's: the same rows, in the same order.
    question = "ferry seiche harbour"
    done = run("query", "--db", str(by_package), "--json", question)
    assert done.returncode == 0, done.stderr
    tool_rows = [(r["chunk_id"], round(r["score"], 4)) for r in json.loads(done.stdout)["results"]]
    with tessark.open(by_package) as db:
        rows = [(r.chunk_id, round(r.score, 4)) for r in db.query(question)]
    assert rows == tool_rows and len(rows) == min(10, sum(d["chunks"] for d in ours.values()))
