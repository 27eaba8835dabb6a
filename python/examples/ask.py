#!/usr/bin/env python3
"""Ingests a folder of text files into a Tessark database and answers a question.

    python ask.py FOLDER "QUESTION" [--data-dir DIR] [--top-k N] [--mode hybrid|classic]

Every *.txt file under FOLDER becomes one document. A line "@page N" starts
page N of it (files without such lines are page 1); paragraphs, separated by
blank lines, are cut into passages of at most 511 bytes at word boundaries.
Each file is recorded as a "document" object linked to its passages, so
running again on the same --data-dir skips files already ingested. Without
--data-dir the database lives in a temporary directory for this run only.

Prints the ranked passages and the context string that would be handed to a
language model.
"""

from __future__ import annotations

import argparse
import re
import sys
import tempfile
from pathlib import Path
from typing import Iterator, List, Tuple

import tessark

MAX_PASSAGE_BYTES = 511
_PAGE_LINE = re.compile(r"^@page\s+(\d+)\s*$")


def split_passage(paragraph: str, limit: int = MAX_PASSAGE_BYTES) -> Iterator[str]:
    """Cuts a paragraph into pieces of at most ``limit`` UTF-8 bytes, at
    spaces where it can (a single longer word is cut between characters)."""
    words = paragraph.split()
    piece = ""
    for word in words:
        candidate = f"{piece} {word}" if piece else word
        if len(candidate.encode("utf-8")) <= limit:
            piece = candidate
            continue
        if piece:
            yield piece
        while len(word.encode("utf-8")) > limit:
            cut = limit
            while len(word[:cut].encode("utf-8")) > limit:
                cut -= 1
            yield word[:cut]
            word = word[cut:]
        piece = word
    if piece:
        yield piece


def passages(text: str) -> Iterator[Tuple[int, str]]:
    """(page, passage) for every passage of a document's text."""
    page = 1
    paragraph: List[str] = []

    def flush() -> Iterator[Tuple[int, str]]:
        if paragraph:
            for piece in split_passage(" ".join(paragraph)):
                yield page, piece
            paragraph.clear()

    for line in text.splitlines():
        match = _PAGE_LINE.match(line)
        if match:
            yield from flush()
            page = int(match.group(1))
        elif line.strip():
            paragraph.append(line.strip())
        else:
            yield from flush()
    yield from flush()


def ingest(db: tessark.Database, folder: Path) -> int:
    """Inserts every text file under ``folder`` not yet recorded; returns the
    number of passages inserted."""
    files = sorted(p for p in folder.rglob("*.txt") if p.is_file())
    known = {doc["path"]: doc for doc in db.query_objects("document")}
    next_doc = max((doc["doc_id"] for doc in known.values()), default=0) + 1
    inserted = 0
    for path in files:
        key = str(path.relative_to(folder))
        if key in known:
            continue
        doc_id = next_doc
        next_doc += 1
        chunk_ids = [
            db.insert_text(passage, doc_id=doc_id, page=page)
            for page, passage in passages(path.read_text(encoding="utf-8", errors="replace"))
        ]
        document = db.put_object(
            "document", {"path": key, "doc_id": doc_id, "passages": len(chunk_ids)}
        )
        for chunk_id in chunk_ids:
            db.add_relation("sourceDocument", document, chunk_id)
        inserted += len(chunk_ids)
    return inserted


def answer(
    db: tessark.Database, question: str, top_k: int = 5, mode: str = "hybrid"
) -> tessark.Results:
    """The passages that answer ``question``, best first."""
    return db.query(question, top_k=top_k, mode=mode)


def main(argv: List[str]) -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n", 1)[0])
    parser.add_argument("folder", type=Path, help="folder of .txt files")
    parser.add_argument("question")
    parser.add_argument("--data-dir", type=Path, help="keep the database here (must exist)")
    parser.add_argument("--top-k", type=int, default=5)
    parser.add_argument("--mode", choices=("hybrid", "classic"), default="hybrid")
    args = parser.parse_args(argv)
    if not args.folder.is_dir():
        parser.error(f"{args.folder} is not a folder")

    with tempfile.TemporaryDirectory(prefix="tessark-ask-") as scratch:
        data_dir = args.data_dir if args.data_dir is not None else Path(scratch)
        with tessark.open(data_dir) as db:
            count = ingest(db, args.folder)
            print(f"ingested {count} passages from {args.folder}")
            results = answer(db, args.question, args.top_k, args.mode)
            for rank, row in enumerate(results, 1):
                print(f"{rank}. {row.score:.3f}  doc {row.doc_id} page {row.page}: {row.text}")
            print("\ncontext:\n" + results.context)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
