"""Object values holding characters that JSON text carries as escapes.

json.dumps writes control characters as \\u00XX (and, by default, non-ASCII
too); the library has to read those escapes as the characters they stand for
and write the characters back in a form json.loads accepts.
"""

from __future__ import annotations

import json
from pathlib import Path

import tessark

BELL = "café bell\x07"
CONTROLS = "".join(chr(c) for c in range(0x20)) + "\x7f"


def test_escaped_characters_read_back_equal(tmp_path: Path) -> None:
    obj = {"s": BELL, "controls": CONTROLS, "more": ["naïve \U0001f600", "\b\f"]}
    assert "\\u0007" in json.dumps(obj)
    with tessark.open(tmp_path) as db:
        oid = db.put_object("note", obj)
        assert db.get_object(oid) == {"_type": "note", "id": oid, **obj}
        assert [o["id"] for o in db.query_objects("note", "s", BELL)] == [oid]
    # The NUL among the controls must not end the stored text.
    with tessark.open(tmp_path) as db:
        assert db.get_object(oid) == {"_type": "note", "id": oid, **obj}
        assert [o["id"] for o in db.query_objects("note", "s", BELL)] == [oid]
