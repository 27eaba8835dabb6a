"""The Python section of README.md runs as it is written.

Its Python code blocks run in order, in a fresh folder holding what the
first block says it needs (an empty db/ and the sample notes/), so the
section cannot fall behind the package.
"""

from __future__ import annotations

import re
import shutil
import subprocess
import sys
from pathlib import Path
from typing import List

from conftest import TREE

SECTION = "## Using it from Python"


def python_blocks() -> List[str]:
    text = (TREE / "README.md").read_text(encoding="utf-8")
    start = text.index(SECTION)
    end = text.find("\n## ", start + len(SECTION))
    section = text[start : end if end != -1 else len(text)]
    return re.findall(r"^```python\n(.*?)^```$", section, flags=re.S | re.M)


def test_the_readme_python_section_runs(tmp_path: Path) -> None:
    blocks = python_blocks()
    assert blocks, f"no Python code under {SECTION!r}"
    (tmp_path / "db").mkdir()
    shutil.copytree(TREE / "examples" / "data", tmp_path / "notes")
    for i, code in enumerate(blocks):
        done = subprocess.run(
            [sys.executable, "-c", code], cwd=tmp_path, capture_output=True, text=True, timeout=120
        )
        assert done.returncode == 0, f"block {i} of the README failed:\n{done.stderr}"
    out = done.stdout
    assert "founded in 1911" in out
    assert "has no word in it" in out
    assert "{'contract': 1, 'document': 3}" in out
