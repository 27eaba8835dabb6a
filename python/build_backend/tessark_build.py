"""Build backend of the tessark package (PEP 517 and PEP 660).

It needs nothing beyond the standard library, so pip can build the package
in an isolated environment without fetching a build tool. The wheel carries:

- the Python package;
- libtessark_shared, built with CMake from the Tessark source tree this
  directory sits in (python/ of the tree), or the file named by
  TESSARK_LIBRARY when that is set; with TESSARK_SKIP_NATIVE=1, or when the
  package is built away from the tree, no library is bundled and the package
  finds an installed one at run time;
- the shipped vocabulary (data/vocab.txt of the tree) for the default
  embedder.
"""

from __future__ import annotations

import base64
import hashlib
import io
import os
import re
import shutil
import subprocess
import sys
import sysconfig
import tarfile
import zipfile
from pathlib import Path
from typing import Dict, List, Optional, Tuple

PACKAGE_ROOT = Path(__file__).resolve().parent.parent
NAME = "tessark"


def _tree() -> Optional[Path]:
    root = PACKAGE_ROOT.parent
    if (root / "CMakeLists.txt").is_file() and (root / "include" / "tessark.h").is_file():
        return root
    return None


def _project() -> Dict[str, str]:
    text = (PACKAGE_ROOT / "pyproject.toml").read_text(encoding="utf-8")
    fields = {}
    for key in ("name", "version", "description", "requires-python"):
        match = re.search(rf'^{key}\s*=\s*"([^"]*)"', text, re.MULTILINE)
        if match:
            fields[key] = match.group(1)
    return fields


def _log(message: str) -> None:
    print(f"tessark build: {message}", file=sys.stderr, flush=True)


def _cmake_build(tree: Path) -> Path:
    cmake = shutil.which("cmake")
    if cmake is None:
        raise RuntimeError(
            "cmake is needed to build libtessark_shared from this tree "
            "(Debian: apt-get install cmake ninja-build g++). To use a library installed "
            "elsewhere instead, set TESSARK_SKIP_NATIVE=1; to bundle one already built, set "
            "TESSARK_LIBRARY=/path/to/libtessark_shared.so."
        )
    build = PACKAGE_ROOT / "build" / "cmake"
    configure = [
        cmake,
        "-S",
        str(tree),
        "-B",
        str(build),
        "-DCMAKE_BUILD_TYPE=Release",
        "-DTESSARK_BUILD_TESTS=OFF",
        "-DTESSARK_BUILD_BENCH=OFF",
        "-DTESSARK_BUILD_TOOLS=OFF",
    ]
    # The generator can only be chosen when the build directory is new.
    if shutil.which("ninja") and not (build / "CMakeCache.txt").exists():
        configure += ["-G", "Ninja"]
    jobs = str(os.cpu_count() or 1)
    _log(f"building libtessark_shared in {build}")
    for command in (
        configure,
        [cmake, "--build", str(build), "--target", "tessark_shared", "-j", jobs],
    ):
        done = subprocess.run(command, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        if done.returncode != 0:
            sys.stderr.write(done.stdout)
            raise RuntimeError(f"building libtessark_shared failed: {' '.join(command)}")
    for name in ("libtessark_shared.so", "libtessark_shared.dylib"):
        if (build / name).exists():
            return (build / name).resolve()
    raise RuntimeError(f"the CMake build left no libtessark_shared in {build}")


def _native_library() -> Optional[Path]:
    explicit = os.environ.get("TESSARK_LIBRARY")
    if explicit:
        path = Path(explicit)
        if not path.is_file():
            raise RuntimeError(f"TESSARK_LIBRARY names {explicit}, which is no file")
        _log(f"bundling {path}")
        return path.resolve()
    if os.environ.get("TESSARK_SKIP_NATIVE") == "1":
        _log("TESSARK_SKIP_NATIVE=1: no library bundled; an installed one is used at run time")
        return None
    tree = _tree()
    if tree is None:
        _log("not inside the Tessark source tree: no library bundled")
        return None
    return _cmake_build(tree)


def _metadata() -> str:
    project = _project()
    lines = [
        "Metadata-Version: 2.1",
        f"Name: {project.get('name', NAME)}",
        f"Version: {project['version']}",
        f"Summary: {project.get('description', '')}",
    ]
    if "requires-python" in project:
        lines.append(f"Requires-Python: {project['requires-python']}")
    return "\n".join(lines) + "\n"


def _platform_tag() -> str:
    return re.sub(r"[^A-Za-z0-9]+", "_", sysconfig.get_platform())


class _Wheel:
    def __init__(self, directory: str, tag: str) -> None:
        project = _project()
        self.dist_info = f"{NAME}-{project['version']}.dist-info"
        self.filename = f"{NAME}-{project['version']}-{tag}.whl"
        self.tag = tag
        self.path = Path(directory) / self.filename
        self.zip = zipfile.ZipFile(self.path, "w", compression=zipfile.ZIP_DEFLATED)
        self.records: List[Tuple[str, str, int]] = []

    def add(self, arcname: str, data: bytes, executable: bool = False) -> None:
        info = zipfile.ZipInfo(arcname, date_time=(2020, 1, 1, 0, 0, 0))
        info.compress_type = zipfile.ZIP_DEFLATED
        info.external_attr = (0o755 if executable else 0o644) << 16
        self.zip.writestr(info, data)
        digest = base64.urlsafe_b64encode(hashlib.sha256(data).digest()).rstrip(b"=").decode()
        self.records.append((arcname, f"sha256={digest}", len(data)))

    def finish(self) -> str:
        pure = "true" if self.tag.endswith("-any") else "false"
        self.add(f"{self.dist_info}/METADATA", _metadata().encode())
        self.add(
            f"{self.dist_info}/WHEEL",
            f"Wheel-Version: 1.0\nGenerator: tessark_build\nRoot-Is-Purelib: {pure}\nTag: {self.tag}\n".encode(),
        )
        self.add(f"{self.dist_info}/top_level.txt", f"{NAME}\n".encode())
        record = io.StringIO()
        for name, digest, size in self.records:
            record.write(f"{name},{digest},{size}\n")
        record.write(f"{self.dist_info}/RECORD,,\n")
        info = zipfile.ZipInfo(f"{self.dist_info}/RECORD", date_time=(2020, 1, 1, 0, 0, 0))
        info.external_attr = 0o644 << 16
        self.zip.writestr(info, record.getvalue())
        self.zip.close()
        return self.filename


def _package_files() -> List[Path]:
    package = PACKAGE_ROOT / NAME
    return sorted(
        p
        for p in package.rglob("*")
        if p.is_file() and p.suffix in (".py", ".typed") and "__pycache__" not in p.parts
    )


def _add_data(wheel: _Wheel) -> None:
    tree = _tree()
    if tree is None:
        return
    for name in ("vocab.txt", "vocab.LICENSE"):
        source = tree / "data" / name
        if source.is_file():
            wheel.add(f"{NAME}/data/{name}", source.read_bytes())


# ---- PEP 517 hooks -------------------------------------------------------------


def get_requires_for_build_wheel(config_settings=None):  # noqa: D103
    return []


def get_requires_for_build_sdist(config_settings=None):  # noqa: D103
    return []


def get_requires_for_build_editable(config_settings=None):  # noqa: D103
    return []


def build_wheel(wheel_directory, config_settings=None, metadata_directory=None):  # noqa: D103
    library = _native_library()
    wheel = _Wheel(wheel_directory, f"py3-none-{_platform_tag()}" if library else "py3-none-any")
    for path in _package_files():
        wheel.add(path.relative_to(PACKAGE_ROOT).as_posix(), path.read_bytes())
    if library is not None:
        wheel.add(f"{NAME}/_native/libtessark_shared.so", library.read_bytes(), executable=True)
    _add_data(wheel)
    return wheel.finish()


def build_editable(wheel_directory, config_settings=None, metadata_directory=None):  # noqa: D103
    # The package is imported from this directory; it finds the library the
    # tree builds in python/build/cmake (or TESSARK_LIBRARY, or an installed one).
    if os.environ.get("TESSARK_SKIP_NATIVE") != "1" and not os.environ.get("TESSARK_LIBRARY"):
        tree = _tree()
        if tree is not None:
            _cmake_build(tree)
    wheel = _Wheel(wheel_directory, "py3-none-any")
    wheel.add(f"_{NAME}_editable.pth", f"{PACKAGE_ROOT}\n".encode())
    return wheel.finish()


def build_sdist(sdist_directory, config_settings=None):  # noqa: D103
    project = _project()
    base = f"{NAME}-{project['version']}"
    filename = f"{base}.tar.gz"
    files = [PACKAGE_ROOT / "pyproject.toml", Path(__file__).resolve()] + _package_files()
    with tarfile.open(Path(sdist_directory) / filename, "w:gz", format=tarfile.PAX_FORMAT) as tar:
        for path in files:
            tar.add(path, arcname=f"{base}/{path.relative_to(PACKAGE_ROOT).as_posix()}")
        pkg_info = _metadata().encode()
        info = tarfile.TarInfo(f"{base}/PKG-INFO")
        info.size = len(pkg_info)
        tar.addfile(info, io.BytesIO(pkg_info))
    return filename
