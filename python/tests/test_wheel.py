"""A wheel built once installs anywhere on the platform without a compiler.

The wheel is built from the library the tests use (TESSARK_LIBRARY makes the
build backend bundle it instead of running CMake), installed into a fresh
virtual environment with --no-index and a PATH holding nothing but that
environment, and asked a question from outside the source tree.
"""

from __future__ import annotations

import os
import subprocess
import sys
import textwrap
import zipfile
from pathlib import Path

import pytest

import tessark

from conftest import TREE


def run(command: list, **kwargs) -> subprocess.CompletedProcess:
    done = subprocess.run(command, capture_output=True, text=True, timeout=120, **kwargs)
    assert done.returncode == 0, f"{command}\n{done.stdout}\n{done.stderr}"
    return done


def test_the_wheel_installs_without_a_compiler_and_answers(tmp_path: Path) -> None:
    library = Path(tessark.library_path())
    if not library.is_absolute() or not library.is_file():
        pytest.skip(f"the library was found by the loader ({library}), not as a file")
    env = {k: v for k, v in os.environ.items() if k not in ("PYTHONPATH", "TESSARK_LIBRARY")}
    wheels = tmp_path / "wheels"
    run(
        [sys.executable, "-m", "pip", "wheel", "--quiet", "--no-deps", "--no-index",
         "--wheel-dir", str(wheels), str(TREE / "python")],
        env={**env, "TESSARK_LIBRARY": str(library)},
    )
    (wheel,) = wheels.glob("tessark-*.whl")
    # It holds a native library: tagged for this platform, not py3-none-any.
    tag = wheel.stem.split("-", 2)[2]
    assert tag.startswith("py3-none-") and not tag.endswith("-any"), wheel.name
    with zipfile.ZipFile(wheel) as archive:
        names = set(archive.namelist())
        wheel_file = archive.read("tessark-1.0.0.dist-info/WHEEL").decode()
        bundled = archive.read("tessark/_native/libtessark_shared.so")
    assert {"tessark/__init__.py", "tessark/data/vocab.txt", "tessark/py.typed"} <= names
    assert "Root-Is-Purelib: false" in wheel_file and f"Tag: {tag}" in wheel_file
    assert bundled == library.read_bytes()

    venv = tmp_path / "fresh"
    run([sys.executable, "-m", "venv", str(venv)], env=env)
    bare = {**env, "PATH": str(venv / "bin")}  # no cmake, no compiler
    run([str(venv / "bin" / "pip"), "install", "--quiet", "--no-index", str(wheel)], env=bare)
    script = textwrap.dedent(
        """
        import sys, tempfile, tessark
        with tempfile.TemporaryDirectory() as d, tessark.open(d) as db:
            db.insert_text("The observatory was founded in 1911.", doc_id=1, page=1)
            db.insert_text("Ferries wait for the seiche.", doc_id=1, page=2)
            row = db.query("When was the observatory founded?", top_k=1)[0]
            print(tessark.library_path())
            print(tessark.default_vocabulary())
            print(row.text)
        """
    )
    out = run([str(venv / "bin" / "python"), "-c", script], env=bare, cwd=tmp_path).stdout
    lib_path, vocab, text = out.splitlines()
    site = venv.resolve()
    assert Path(lib_path).resolve().is_relative_to(site)  # the bundled copy, not the tree's
    assert Path(vocab).resolve().is_relative_to(site)
    assert text == "The observatory was founded in 1911."
