"""Output files that appear whole or not at all.

Everything is written to a temporary file in the target's folder and renamed
over the target only once it is complete, so that an error, a full disk or
Ctrl-C part-way leaves the previous file as it was and no partial file
behind. A rename within one folder is atomic, so a reader sees the old file
or the new one, never a mixture.

    with open_whole("pairs.jsonl") as out:   # a binary file
        out.write(...)

    with whole_path("picture.png") as temporary:   # for writers that want a path
        figure.savefig(temporary)

Targets that are not regular files (/dev/null, a named pipe, /dev/stdout)
are written directly: there is nothing to replace, and renaming over them
would be wrong.
"""

from __future__ import annotations

import contextlib
import errno
import os
import stat
import tempfile
from typing import BinaryIO, Iterator

StrPath = str | os.PathLike[str]


def _writes_in_place(path: str) -> bool:
    """Whether `path` names something other than a regular file (a device,
    a pipe) that is written into rather than replaced."""
    try:
        mode = os.stat(path).st_mode
    except FileNotFoundError:
        return False
    if stat.S_ISDIR(mode):
        raise IsADirectoryError(errno.EISDIR, os.strerror(errno.EISDIR), path)
    return not stat.S_ISREG(mode)


def _new_file_mode(target: str) -> int:
    """The permissions the file would get from open(): the old file's, or
    0o666 less the umask."""
    try:
        return stat.S_IMODE(os.stat(target).st_mode)
    except FileNotFoundError:
        umask = os.umask(0o022)
        os.umask(umask)
        return 0o666 & ~umask


@contextlib.contextmanager
def whole_path(path: StrPath) -> Iterator[str]:
    """Yields the name of a new, empty temporary file beside `path` with the
    same extension; when the block ends without an exception, the temporary
    file replaces `path`. On any exception (KeyboardInterrupt included) it is
    removed and `path` is left as it was. A symbolic link is followed: the
    file it points to is replaced, and the link stays."""
    name = os.fspath(path)
    if _writes_in_place(name):
        yield name
        return
    target = os.path.realpath(name)
    folder, base = os.path.split(target)
    # The random part goes in front, so that the extension (which decides
    # the format of some writers) stays the target's.
    handle, temporary = tempfile.mkstemp(prefix=".", suffix=f"-{base}", dir=folder)
    try:
        os.close(handle)
        yield temporary
        os.chmod(temporary, _new_file_mode(target))
        os.replace(temporary, target)
    except BaseException:
        with contextlib.suppress(FileNotFoundError):
            os.unlink(temporary)
        raise


@contextlib.contextmanager
def open_whole(path: StrPath) -> Iterator[BinaryIO]:
    """A binary file open for writing that replaces `path` when the block ends
    without an exception (see whole_path); the file is closed first, so that
    an error while flushing it also leaves `path` untouched."""
    with whole_path(path) as temporary:
        with open(temporary, "wb") as out:
            yield out
