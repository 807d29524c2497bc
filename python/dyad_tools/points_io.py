"""Points from files: CSV or whitespace-separated text (plain, or compressed
as .gz, .bz2 or .xz), a NumPy .npy array, or an .npz archive of them."""

from __future__ import annotations

import bz2
import contextlib
import csv
import gzip
import io
import itertools
import lzma
import math
import os
import re
import stat
import sys
import tokenize
import zipfile
import zlib
from dataclasses import dataclass
from typing import IO, Any, BinaryIO, Callable, Iterator, Sequence

import numpy as np
import numpy.typing as npt

# A progress bar: called once with the work's total (None when unknown), it
# returns an object with update(done) and close(), such as a tqdm bar.
ProgressBar = Callable[[int | None], Any]

STDIN = "-"
# How many text lines are read between two updates of a progress bar.
LINES_PER_UPDATE = 1 << 16
# A field that begins like a number ('2x', '1;2') is a broken number, never a
# column name.
_NUMBER_START = re.compile(r"\s*[+-]?(\d|\.\d)")
_DECOMPRESSORS: dict[str, tuple[str, Callable[[BinaryIO], Any]]] = {
    ".gz": ("gzip", lambda raw: gzip.GzipFile(fileobj=raw, mode="rb")),
    ".bz2": ("bzip2", lambda raw: bz2.BZ2File(raw)),
    ".xz": ("xz", lambda raw: lzma.LZMAFile(raw)),
}


# The first bytes of the binary formats, by which a file whose name does not
# say what it holds (a pipe, standard input, dyad <(zcat ...)) is read.
_MAGIC_NUMBERS = (
    (re.compile(rb"\x93NUMPY"), ".npy"),
    (re.compile(rb"PK(\x03\x04|\x05\x06)"), ".npz"),
    (re.compile(rb"\x1f\x8b"), ".gz"),
    (re.compile(rb"BZh[1-9](1AY&SY|\x17rE8P\x90)"), ".bz2"),
    (re.compile(rb"\xfd7zXZ\x00"), ".xz"),
)
_SUFFIXES = (".npy", ".npz", *_DECOMPRESSORS)


class InputError(Exception):
    """A file that does not hold points; the message says where and why."""


def read_points(path: str, columns: Sequence[str] | None = None,
                progress: ProgressBar | None = None) -> npt.NDArray[np.float64]:
    """The points of `path` as an (n_points, dim) float64 array.

    `path` is any readable path (a file, a pipe, /dev/fd/N) or '-' for
    standard input. Text holds one point per line, values separated by
    commas (double quotes as in CSV) or white space; blank lines are skipped
    and '#' starts a comment on any line. The first line is a header when
    none of its fields reads as a number or begins like one ('2x'). Names ending in .gz, .bz2 or .xz
    are decompressed. `.npy` files hold a 2-D array of real numbers; `.npz`
    archives the array named 'points', or their only array. A file whose
    name ends otherwise (a pipe, standard input) is read by what its first
    bytes show: one of these formats, else text.

    `columns` picks the coordinates by header name or by position counted
    from 0; by default every column is one. `progress` is given the file's
    size (None when unknown) and told how much text has been read.
    """
    label = "standard input" if path == STDIN else path
    with _opened(path, label) as raw:
        suffix = _format(path, raw)
        if suffix == ".npy":
            array = _npy_points(raw, label, _bytes_left(raw))
        elif suffix == ".npz":
            array = _npz_points(raw, label)
        else:
            return _text_points(raw, label, suffix, columns, progress)
    return _pick_array_columns(array, label, columns)


@contextlib.contextmanager
def _opened(path: str, label: str) -> Iterator[BinaryIO]:
    if path == STDIN:
        if sys.stdin is None:
            raise InputError("standard input is closed")
        yield sys.stdin.buffer
        return
    try:
        raw = open(path, "rb")
    except FileNotFoundError:
        raise InputError(f"{label}: no such file") from None
    except IsADirectoryError:
        raise InputError(f"{label}: is a directory") from None
    except PermissionError:
        raise InputError(f"{label}: permission denied") from None
    except OSError as e:
        raise InputError(f"{label}: cannot open it ({e.strerror or e})") from None
    with raw:
        yield raw


def _format(path: str, raw: BinaryIO) -> str:
    """The suffix that says how to read the file: its name's, when that is
    one dyad reads by, else the one its first bytes show (plain text shows
    none)."""
    suffix = "" if path == STDIN else os.path.splitext(path.lower())[1]
    if suffix in _SUFFIXES:
        return suffix
    try:
        head = raw.peek(16)[:16] if isinstance(raw, io.BufferedReader) else b""
    except (OSError, ValueError):
        head = b""
    for magic, kind in _MAGIC_NUMBERS:
        if magic.match(head):
            return kind
    return suffix


def _bytes_left(raw: IO[bytes]) -> int | None:
    """How many bytes a regular file holds from the current position on;
    None for a pipe or a terminal."""
    try:
        if not stat.S_ISREG(os.fstat(raw.fileno()).st_mode):
            return None
        return os.fstat(raw.fileno()).st_size - raw.tell()
    except (OSError, ValueError, io.UnsupportedOperation):
        return None


def describe_size(nbytes: int) -> str:
    """A byte count as people read it: '16 TB', '1.5 GB', '37 bytes'."""
    if nbytes < 1000:
        return f"{nbytes} bytes"
    exponent = min(int(math.log10(nbytes)) // 3, 6)
    return f"{nbytes / 1000 ** exponent:.3g} {('kB', 'MB', 'GB', 'TB', 'PB', 'EB')[exponent - 1]}"


# -- NumPy arrays -----------------------------------------------------------

def read_npy_array(stream: IO[bytes], label: str, available: int | None) -> npt.NDArray[Any]:
    """The array of a .npy stream, checked before any memory is taken for
    it: a stream that is not .npy, holds Python objects, or claims more data
    than `available` bytes (when known) raises InputError."""
    try:
        version = np.lib.format.read_magic(stream)
    except ValueError as e:
        if "got 0" in str(e):
            raise InputError(f"{label}: an empty file, not a NumPy .npy array") from None
        raise InputError(f"{label}: not a NumPy .npy array") from None
    try:
        if version == (1, 0):
            shape, fortran, dtype = np.lib.format.read_array_header_1_0(stream)
        elif version in ((2, 0), (3, 0)):
            # Version 3.0 is 2.0 with the header in UTF-8 instead of Latin-1,
            # which changes only the field names of structured dtypes: those
            # are refused as not real numbers all the same.
            shape, fortran, dtype = np.lib.format.read_array_header_2_0(stream)
        else:
            raise InputError(f"{label}: a NumPy .npy array of format version {version[0]}.{version[1]}, "
                             f"which dyad does not read")
    except (ValueError, SyntaxError, TypeError, tokenize.TokenError) as e:
        raise InputError(f"{label}: not a NumPy .npy array (its header: {e})") from None
    # NumPy checks only that the sizes are integers.
    if any(isinstance(k, bool) or k < 0 for k in shape):
        raise InputError(f"{label}: not a NumPy .npy array (its header gives the shape {shape})")
    if dtype.hasobject:
        raise InputError(f"{label}: holds Python objects (dtype {dtype}), not numbers")
    count = math.prod(shape)
    nbytes = count * dtype.itemsize
    if available is not None:
        available -= stream.tell()  # the header's length
    if available is not None and nbytes > available:
        raise InputError(f"{label}: its header claims an array of shape {shape} of {dtype}, which "
                         f"would need {describe_size(nbytes)}, but the file holds only "
                         f"{describe_size(max(available, 0))} of data")
    try:
        if isinstance(stream, io.BufferedReader) and _bytes_left(stream) is not None:
            data = np.fromfile(stream, dtype=dtype, count=count)
        else:
            data = np.frombuffer(stream.read(nbytes), dtype=dtype)
    except (MemoryError, OverflowError):
        raise InputError(f"{label}: an array of shape {shape} of {dtype} needs "
                         f"{describe_size(nbytes)} of memory, more than is free") from None
    if data.size != count:
        raise InputError(f"{label}: the file ends early: {data.size:,} of the {count:,} values "
                         f"its header claims")
    return data.reshape(shape, order="F" if fortran else "C")


def _as_points(array: npt.NDArray[Any], label: str) -> npt.NDArray[Any]:
    if array.dtype.kind not in "iuf":
        raise InputError(f"{label}: expected real numbers, found dtype {array.dtype}")
    if array.ndim != 2:
        raise InputError(f"{label}: expected a 2-D array of points, found shape {array.shape}")
    if array.shape[0] == 0:
        raise InputError(f"{label}: no points (the array has shape {array.shape})")
    return array


def _npy_points(raw: BinaryIO, label: str, available: int | None) -> npt.NDArray[Any]:
    return _as_points(read_npy_array(raw, label, available), label)


def _seekable(stream: IO[bytes]) -> bool:
    try:
        return stream.seekable()
    except (OSError, ValueError):
        return False


def npz_arrays(raw: IO[bytes], label: str) -> dict[str, Callable[[], npt.NDArray[Any]]]:
    """The arrays of an .npz archive by name, each read (and checked as
    read_npy_array checks) when called."""
    if not _seekable(raw):  # a pipe: an archive's directory is at its end
        raw = io.BytesIO(raw.read())
    try:
        archive = zipfile.ZipFile(raw)
    except (zipfile.BadZipFile, OSError, ValueError):
        raise InputError(f"{label}: not a NumPy .npz archive") from None

    def reader(info: zipfile.ZipInfo) -> Callable[[], npt.NDArray[Any]]:
        def read() -> npt.NDArray[Any]:
            where = f"{label}, array {info.filename[:-4]!r}"
            try:
                with archive.open(info) as member:
                    return read_npy_array(member, where, info.file_size)
            except (zipfile.BadZipFile, OSError, EOFError, zlib.error, lzma.LZMAError, NotImplementedError) as e:
                raise InputError(f"{where}: cannot read it ({e})") from None
        return read

    return {info.filename[:-4]: reader(info) for info in archive.infolist() if info.filename.endswith(".npy")}


def _npz_points(raw: BinaryIO, label: str) -> npt.NDArray[Any]:
    arrays = npz_arrays(raw, label)
    if "points" in arrays:
        return _as_points(arrays["points"](), f"{label}, array 'points'")
    if len(arrays) == 1:
        (name, read), = arrays.items()
        return _as_points(read(), f"{label}, array {name!r}")
    if not arrays:
        raise InputError(f"{label}: holds no arrays")
    raise InputError(f"{label}: holds the arrays {', '.join(arrays)}; dyad reads the one named "
                     f"'points', or the only one")


def _pick_array_columns(array: npt.NDArray[Any], label: str,
                        columns: Sequence[str] | None) -> npt.NDArray[np.float64]:
    if columns is not None:
        width = array.shape[1]
        picked = []
        for column in columns:
            if not column.isdigit():
                raise InputError(f"{label} is a NumPy array, whose columns have no names: give "
                                 f"--columns as positions from 0 to {width - 1}")
            if int(column) >= width:
                raise InputError(f"{label} has no column {column}: its columns are 0 to {width - 1}")
            picked.append(int(column))
        array = array[:, picked]
    return np.ascontiguousarray(array, dtype=np.float64)


# -- text -------------------------------------------------------------------

def _text_points(raw: BinaryIO, label: str, suffix: str, columns: Sequence[str] | None,
                 progress: ProgressBar | None) -> npt.NDArray[np.float64]:
    kind = "text"
    stream: Any = raw
    total = _bytes_left(raw)
    if suffix in _DECOMPRESSORS:
        kind, decompress = _DECOMPRESSORS[suffix]
        kind = f"{kind}-compressed text"
        stream = decompress(raw)
        total = None  # the bar counts text; the file's size counts compressed bytes
    bar = progress(total) if progress is not None else None
    # A byte-order mark is not part of the first field.
    text = io.TextIOWrapper(stream, encoding="utf-8-sig", newline=None)
    try:
        return _parse_lines(text, label, columns, bar)
    except (UnicodeDecodeError, OSError, EOFError, zlib.error, lzma.LZMAError) as e:
        raise InputError(f"{label}: cannot read it as {kind} ({e})") from None
    finally:
        if bar is not None:
            bar.close()
        text.detach()  # the caller closes the file, or keeps standard input
        if stream is not raw:
            stream.close()


def _without_comment(line: str) -> str:
    """The line up to its first '#' outside double quotes."""
    cut = line.find("#")
    if cut < 0 or '"' not in line[:cut]:
        return line if cut < 0 else line[:cut]
    quoted = False
    for k, char in enumerate(line):
        if char == '"':
            quoted = not quoted
        elif char == "#" and not quoted:
            return line[:k]
    return line


def _fields(text: str) -> list[str]:
    """The values of a line: comma-separated if it has a comma (each field
    stripped, so that an empty field stays visible; double quotes as in
    CSV), else split at white space."""
    if "," not in text:
        return text.split()
    if '"' in text:
        return [field.strip() for field in next(csv.reader([text], skipinitialspace=True))]
    return [field.strip() for field in text.split(",")]


def _is_number(field: str) -> bool:
    try:
        float(field)
    except ValueError:
        return False
    return True


def _is_header(fields: list[str]) -> bool:
    return not any(_is_number(f) or _NUMBER_START.match(f) for f in fields)


def _column_positions(columns: Sequence[str], header: list[str] | None, width: int,
                      label: str) -> list[int]:
    positions = []
    for column in columns:
        if header is not None and column in header:
            positions.append(header.index(column))
        elif column.isdigit() and int(column) < width:
            positions.append(int(column))
        elif column.isdigit():
            raise InputError(f"{label} has no column {column}: its columns are 0 to {width - 1}")
        elif header is not None:
            raise InputError(f"{label} has no column {column!r}: its columns are {', '.join(header)}")
        else:
            raise InputError(f"{label} has no header line naming its columns: give --columns as "
                             f"positions from 0 to {width - 1}")
    return positions


def _parse_lines(lines: IO[str], label: str, columns: Sequence[str] | None,
                 bar: Any) -> npt.NDArray[np.float64]:
    blocks: list[npt.NDArray[np.float64]] = []
    layout: _Layout | None = None  # known from the first line that is not blank
    number = 0  # the line before the chunk
    while True:
        chunk = list(itertools.islice(lines, LINES_PER_UPDATE))
        if not chunk:
            break
        block = _numpy_block(chunk, layout) if layout is not None else None
        if block is None:
            layout, block = _parse_chunk(chunk, number, label, columns, layout)
        blocks.append(block)
        number += len(chunk)
        if bar is not None:
            bar.update(sum(len(line) for line in chunk))
    if layout is None or sum(len(block) for block in blocks) == 0:
        raise InputError(f"{label}: no points in the file")
    return np.concatenate(blocks)


@dataclass
class _Layout:
    """What the first line that is not blank says: its header (if it is
    one), its number of fields, and the fields that hold the coordinates."""

    header: list[str] | None
    width: int
    positions: Sequence[int]
    picked: bool  # whether --columns chose the positions


def _numpy_block(chunk: list[str], layout: _Layout) -> npt.NDArray[np.float64] | None:
    """The points of lines without comments or quotes, read by NumPy; None
    where that fails, so that the lines are read one by one and the error
    names the line and the field."""
    text = "".join(chunk)
    if "#" in text or '"' in text:
        return None
    if not text.strip():
        return np.zeros((0, len(layout.positions)))
    try:
        values = np.loadtxt(chunk, delimiter="," if "," in text else None, dtype=np.float64, ndmin=2,
                            comments=None)
    except ValueError:
        return None
    if values.shape[1] != layout.width:
        return None
    return values[:, layout.positions] if layout.picked else values


def _parse_chunk(chunk: list[str], before: int, label: str, columns: Sequence[str] | None,
                 layout: _Layout | None) -> tuple[_Layout | None, npt.NDArray[np.float64]]:
    rows: list[list[float]] = []
    for number, line in enumerate(chunk, start=before + 1):
        text = _without_comment(line).strip()
        if not text:
            continue
        try:
            fields = _fields(text)
        except csv.Error as e:  # a quoted field longer than the csv module allows
            raise InputError(f"{label}, line {number}: {e}") from None
        first_line = layout is None
        if layout is None:
            header = fields if _is_header(fields) else None
            positions = _column_positions(columns, header, len(fields), label) if columns else range(len(fields))
            layout = _Layout(header, len(fields), positions, bool(columns))
            if header is not None:
                continue
        if not columns and "" in fields:
            raise InputError(f"{label}, line {number}: an empty value in {text!r}")
        if len(fields) != layout.width:
            first = "the header has" if layout.header is not None else "the first point has"
            values = f"{len(fields)} value" if len(fields) == 1 else f"{len(fields)} values"
            raise InputError(f"{label}, line {number}: {values}, but {first} {layout.width}")
        try:
            rows.append(_values(fields, layout.positions, text, label, number, layout.header))
        except InputError as e:
            raise InputError(f"{e}{_why_not_a_header(fields)}" if first_line else str(e)) from None
    width = len(layout.positions) if layout is not None else 0
    return layout, np.array(rows, dtype=np.float64).reshape(len(rows), width)


def _why_not_a_header(fields: list[str]) -> str:
    """For a first line of names and numbers that failed as points ('x,y,3d'):
    the field that kept it from being a header."""
    if not any(field and not _NUMBER_START.match(field) for field in fields):
        return ""  # no field looks like a name: a broken point ('1,2x')
    for k, field in enumerate(fields):
        if _is_number(field) or _NUMBER_START.match(field):
            return (f"; the line is not a header, since column {k} ({field!r}) reads as a number or begins "
                    f"like one")
    return ""


def _values(fields: list[str], positions: Sequence[int], text: str, label: str, number: int,
            header: list[str] | None) -> list[float]:
    try:
        return [float(fields[k]) for k in positions]
    except ValueError:
        pass
    for k in positions:
        if fields[k] == "":
            raise InputError(f"{label}, line {number}: an empty value in {text!r}")
        if not _is_number(fields[k]):
            name = f" ({header[k]})" if header is not None else ""
            hint = "; --columns picks the columns that hold coordinates" if header is not None else ""
            raise InputError(f"{label}, line {number}: not a number in {text!r}: column {k}{name} "
                             f"is {fields[k]!r}{hint}")
    raise AssertionError("a field failed to convert, then converted")


def unique_rows(points: npt.NDArray[np.float64]) -> npt.NDArray[np.intp]:
    """The rows that are not repeats of an earlier row, in file order (0.0 and
    -0.0 are one value)."""
    if len(points) == 0:
        return np.arange(0)
    _, first = np.unique(points + 0.0, axis=0, return_index=True)
    return np.sort(first)
