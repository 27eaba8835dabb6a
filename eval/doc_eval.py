#!/usr/bin/env python3
"""Retrieval evaluation on the documentation Debian packages ship.

A second question set, built differently from the manual pages': the
Markdown and reStructuredText files under /usr/share/doc (gzip'd or not),
each a document whose sections are its pages, cut into passages of at most
500 bytes on word boundaries. The question for a section is its heading; the
relevant passages are the section's own. Headings are not indexed. Only
headings of at least three words, without code, dates or versions, that occur
once in the whole set are asked, over sections of at least 100 bytes. Questions are split in two halves by a
hash of the file and heading ("tune" and "report", as in man_eval.py).

The GNU manuals in /usr/share/info join them: each section of an Info file is
a page, its heading without the section number the question.

Left out, as reserved for other uses: the FAQs (and anything named faq), the
Python, Perl, git and Debian documentation, the Debian Reference, and manual
pages.

  eval/doc_eval.py LIBDIR VOCAB [--pages N] [--seed S] [--cache FILE]
                   [--set k=v ...] [--try k=v,k=v ...] [--base LIBDIR2]

--pages bounds the number of questions. Not run in CI.
"""
import gzip
import hashlib
import os
import random
import re

import man_eval

RESERVED = re.compile(r"faq|python|perl|git|debian|reference", re.IGNORECASE)
EXTENSIONS = (".md", ".markdown", ".rst")


def files():
    out = []
    # GNU manuals in Info form: one document per file (a manual cut in parts
    # gives one document per part), numbered headings underlined.
    for name in sorted(os.listdir("/usr/share/info")):
        path = os.path.join("/usr/share/info", name)
        if ".info" in name and not RESERVED.search(name) and os.path.isfile(path) and \
                not os.path.islink(path):
            out.append(path)
    for root, _, names in os.walk("/usr/share/doc"):
        package = os.path.relpath(root, "/usr/share/doc").split(os.sep)[0]
        if RESERVED.search(package):
            continue
        for name in names:
            plain = name[:-3] if name.endswith(".gz") else name
            path = os.path.join(root, name)
            if plain.lower().endswith(EXTENSIONS) and not RESERVED.search(name) and \
                    os.path.isfile(path) and not os.path.islink(path):
                out.append(path)
    return sorted(out)


def read(path):
    opener = gzip.open if path.endswith(".gz") else open
    try:
        with opener(path, "rb") as f:
            return f.read().decode("utf-8")
    except (OSError, UnicodeDecodeError, EOFError):
        return ""


def sections(text, info=False):
    """(heading, body) for every Markdown ATX or reStructuredText heading, or
    for Info manuals every underlined heading without its number, the node
    lines ("File: ..., Node: ...") left out."""
    lines = text.splitlines()
    if info:
        lines = [line for line in lines
                 if not line.startswith("\x1f") and not line.startswith("File: ")]
    out, heading, body = [], None, []
    i = 0
    while i < len(lines):
        line = lines[i]
        atx = re.match(r"^#{1,6}\s+(.*?)\s*#*\s*$", line)
        underline = (i + 1 < len(lines) and line.strip() and
                     re.match(r"^([=\-~^\"'`#*+])\1{2,}\s*$", lines[i + 1]) and
                     len(lines[i + 1].strip()) >= len(line.strip()))
        if atx or underline:
            if heading is not None:
                out.append((heading, " ".join(" ".join(body).split())))
            heading, body = (atx.group(1) if atx else line.strip()), []
            if info:
                heading = re.sub(r"^(?:Appendix [A-Z]|\d+(?:\.\d+)*|[A-Z](?:\.\d+)+)\s+", "", heading)
            i += 1 if atx else 2
            continue
        if heading is not None:
            body.append(line)
        i += 1
    if heading is not None:
        out.append((heading, " ".join(" ".join(body).split())))
    return out


def words(text):
    return [w for w in re.findall(r"[A-Za-z]+", text) if w.lower() not in man_eval.STOP]


def asked(heading):
    """A heading that reads as a question of words: three or more, and no
    code (backticks, calls, options) or dates and versions (release notes)."""
    if re.search(r"[`()\[\]{}<>=/_]|--|\d", heading):
        return False
    return len([w for w in words(heading) if len(w) >= 2]) >= 3


def build_corpus(n_questions, seed):
    parsed = [(path, sections(read(path), "/info/" in path)) for path in files()]
    counts = {}
    for _, secs in parsed:
        for heading, _ in secs:
            counts[heading.lower()] = counts.get(heading.lower(), 0) + 1
    passages, questions = [], []
    candidates = []
    for doc, (path, secs) in enumerate(parsed, start=1):
        for page, (heading, body) in enumerate(secs, start=1):
            first = len(passages)
            for chunk in man_eval.cut(body):
                passages.append((chunk, doc, page))
            if asked(heading) and counts[heading.lower()] == 1 and len(body) >= 100:
                key = f"{path}#{heading}"
                half = "tune" if int(hashlib.sha1(key.encode()).hexdigest(), 16) % 2 == 0 \
                    else "report"
                candidates.append({"name": key, "q": heading,
                                   "rel": set(range(first, len(passages))), "half": half})
    random.Random(seed).shuffle(candidates)
    questions = candidates[:n_questions]
    return passages, questions


def main():
    args = man_eval.arguments("Retrieval evaluation on the documentation of Debian packages.")
    passages, questions = man_eval.cached_corpus(args, "doc", build_corpus)
    man_eval.report(args, passages, questions, "section headings")


if __name__ == "__main__":
    main()
