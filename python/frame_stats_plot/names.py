"""File names as messages, titles and tables show them.

A name is shown as one line of plain text, with the same rule as
frame_stats: its bytes are read as UTF-8; a byte that is not part of a valid
UTF-8 character (a lone 0x9B, which some terminals take for a control
sequence, a cut or overlong sequence), a C0 control, DEL and the C1
controls U+0080 to U+009F are escaped byte by byte, as \\n, \\t, \\r or \\xHH.
A tab or a newline in a name can then neither break a message into two
lines nor a table's columns, and no name can move a terminal's cursor.
"""

from __future__ import annotations

import os
import re

# C0 controls, DEL and C1 controls, as characters once the bytes are decoded.
_CONTROL_RE = re.compile("[\x00-\x1f\x7f-\x9f]")
_ESCAPES = {0x0A: "\\n", 0x09: "\\t", 0x0D: "\\r"}


def name_bytes(path: str | bytes | os.PathLike) -> bytes:
    """The bytes of a name as the system has them: a name that came from
    the command line or the file system gives back its bytes exactly."""
    path = os.fspath(path)
    if isinstance(path, bytes):
        return path
    try:
        return path.encode("utf-8", "surrogateescape")
    except UnicodeEncodeError:  # a lone surrogate that no byte gave
        return path.encode("utf-8", "surrogatepass")


def _escaped(data: bytes) -> str:
    return "".join(_ESCAPES.get(b, "\\x%02x" % b) for b in data)


def decoded(path: str | bytes | os.PathLike) -> str:
    """A name as text that any encoder can take: bytes that are not UTF-8
    escaped as \\xHH, control characters left as they are (JSON escapes
    those itself)."""
    return name_bytes(path).decode("utf-8", "backslashreplace")


def shown(path: str | bytes | os.PathLike) -> str:
    """A name as one line of plain text (see the module's rule)."""
    text = decoded(path)
    return _CONTROL_RE.sub(lambda m: _escaped(m.group().encode("utf-8")), text)
