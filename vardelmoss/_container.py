"""The model file: one JSON-able metadata dict plus named NumPy arrays.

Model files outlive the process that wrote them and get mailed around, copied
through text-mode tools, cut short by full disks and opened by people who
mistook some other file for a model. Loading must therefore be safe on
arbitrary bytes: it never unpickles, never evaluates anything, and allocates
in proportion to the file's real size, never to sizes the file claims. Every
reading failure is a ``ValueError`` that says what is wrong.

Layout (all integers little-endian)::

    offset  size  field
    0       8     magic  b"\\xd6VDM\\r\\n\\x1a\\n"
    8       4     uint32 format version
    12      8     uint64 header length H
    20      8     uint64 total file length
    28      H     UTF-8 JSON header
    ...           zero padding to a multiple of 64
    D       ...   array bytes, each C-order and starting 64-aligned from D
    end-32  32    SHA-256 of every byte before it

The magic borrows PNG's trick: a non-ASCII first byte catches 7-bit channels,
CR LF and the lone LF catch line-ending conversion either way, and Ctrl-Z
stops a DOS ``type``. Only the magic and the version are fixed for all time;
everything after them is read as that version says, so a newer file is named
as such rather than reported as corrupt. The total length sits in the fixed
prefix so that a cut-short file is reported as truncated before hashing, and
the checksum is verified before the header is parsed, so the header parser
only ever sees bytes a writer produced (or someone forged deliberately, which
the header checks then catch).

The header is ``{"meta": ..., "arrays": [{"name", "dtype", "shape",
"offset", "nbytes"}, ...]}``; offsets count from D. Dtypes are NumPy type
strings from a small allowlist of little-endian booleans, integers and
floats, so a file never names a type whose construction could run code.
Loaded arrays are fresh, writeable, native-byte-order copies that share no
memory with the input. Metadata follows JSON semantics: tuples come back as
lists, and NaN or infinity are refused (floats that need them belong in
arrays).
"""

from __future__ import annotations

import hashlib
import json
import math
import os
import secrets
import stat
import struct
import sys
from collections.abc import Mapping
from typing import Any, NoReturn

import numpy as np

__all__ = ["FORMAT_VERSION", "dumps", "loads", "save", "load"]

FORMAT_VERSION = 1
MAGIC = b"\xd6VDM\r\n\x1a\n"
_PREFIX = struct.Struct("<8sIQQ")  # magic, version, header length, total length
_DIGEST = 32
_ALIGN = 64
_MAX_NDIM = 32  # NumPy 1.x limit; 2.x allows more, but files must load on both
_DTYPES = frozenset(
    np.dtype(t).newbyteorder("<").str
    for t in ("bool", "int8", "int16", "int32", "int64",
              "uint8", "uint16", "uint32", "uint64", "float32", "float64")
)
_ENTRY_KEYS = {"name", "dtype", "shape", "offset", "nbytes"}


def _pad(n: int) -> int:
    return -n % _ALIGN


# ---------------------------------------------------------------- writing


def _check_meta(obj: Any, where: str = "meta") -> None:
    """Refuse what JSON would silently change or cannot represent exactly."""
    if obj is None or isinstance(obj, (str, bool, int)):
        return
    if isinstance(obj, float):
        if not math.isfinite(obj):
            raise ValueError(f"{where} is {obj}: metadata must be finite (store such floats in an array)")
    elif isinstance(obj, dict):
        for key, value in obj.items():
            if not isinstance(key, str):
                raise TypeError(f"{where} has a key {key!r} of type {type(key).__name__}; keys must be str")
            _check_meta(value, f"{where}[{key!r}]")
    elif isinstance(obj, (list, tuple)):
        for i, value in enumerate(obj):
            _check_meta(value, f"{where}[{i}]")
    else:
        raise TypeError(f"{where} is a {type(obj).__name__}, which is not JSON-serialisable")


def dumps(meta: dict[str, Any], arrays: Mapping[str, Any]) -> bytes:
    """Encode ``meta`` and ``arrays`` as the bytes of a model file.

    Raises ``TypeError`` for a wrong type (non-str names or keys, dtypes
    outside the allowlist, values JSON cannot hold) and ``ValueError`` for
    non-finite floats in ``meta`` or arrays of more than 32 dimensions.
    """
    if not isinstance(meta, dict):
        raise TypeError(f"meta must be a dict, not {type(meta).__name__}")
    _check_meta(meta)
    entries, chunks, offset = [], [], 0
    for name, value in arrays.items():
        if not isinstance(name, str):
            raise TypeError(f"array names must be str, not {type(name).__name__} ({name!r})")
        arr = np.asarray(value)
        dtype = arr.dtype.newbyteorder("<")
        if dtype.str not in _DTYPES:
            raise TypeError(f"array {name!r} has dtype {arr.dtype}; only bool, int8-64, uint8-64, "
                            "float32 and float64 can be stored")
        if arr.ndim > _MAX_NDIM:
            raise ValueError(f"array {name!r} has {arr.ndim} dimensions; at most {_MAX_NDIM} can be stored")
        raw = arr.astype(dtype, copy=False).tobytes(order="C")
        entries.append({"name": name, "dtype": dtype.str, "shape": list(arr.shape),
                        "offset": offset, "nbytes": len(raw)})
        chunks += [raw, bytes(_pad(len(raw)))]
        offset += len(raw) + _pad(len(raw))
    header = json.dumps({"meta": meta, "arrays": entries}, separators=(",", ":"),
                        allow_nan=False).encode()
    head_end = _PREFIX.size + len(header)
    total = head_end + _pad(head_end) + offset + _DIGEST
    body = b"".join([_PREFIX.pack(MAGIC, FORMAT_VERSION, len(header), total),
                     header, bytes(_pad(head_end)), *chunks])
    return body + hashlib.sha256(body).digest()


def save(path: str | os.PathLike[str], meta: dict[str, Any], arrays: Mapping[str, Any]) -> None:
    """Write a model file atomically: readers see the old file or the new one,
    never a partial one, even if the machine crashes mid-write."""
    data = dumps(meta, arrays)  # fail on bad input before touching the disk
    path = os.fspath(path)
    folder, base = os.path.split(os.path.abspath(path))
    tmp = os.path.join(folder, f".{base}.{secrets.token_hex(6)}.tmp")
    # os.open rather than mkstemp: the new file gets the usual umask-derived
    # permissions instead of mkstemp's 0600.
    fd = os.open(tmp, os.O_WRONLY | os.O_CREAT | os.O_EXCL | getattr(os, "O_BINARY", 0), 0o666)
    try:
        with os.fdopen(fd, "wb") as f:
            f.write(data)
            f.flush()
            os.fsync(f.fileno())
        os.replace(tmp, path)
    except BaseException:
        try:
            os.unlink(tmp)
        except OSError:
            pass
        raise
    if hasattr(os, "O_DIRECTORY"):  # make the rename itself durable (POSIX)
        try:
            dir_fd = os.open(folder, os.O_RDONLY | os.O_DIRECTORY)
            try:
                os.fsync(dir_fd)
            finally:
                os.close(dir_fd)
        except OSError:
            pass  # some file systems refuse to sync directories


# ---------------------------------------------------------------- reading


def _check_prefix(head: bytes, size: int) -> int:
    """Validate the fixed prefix of a ``size``-byte file; return the header length."""
    if size == 0:
        raise ValueError("empty file: not a vardelmoss model file")
    if head[:len(MAGIC)] != MAGIC[:len(head)]:
        raise ValueError("not a vardelmoss model file")
    if size < _PREFIX.size or len(head) < _PREFIX.size:
        raise ValueError(f"truncated vardelmoss model file ({size} bytes)")
    version: int
    header_len: int
    _, version, header_len, total = _PREFIX.unpack_from(head)
    if version > FORMAT_VERSION:
        raise ValueError(f"written by a newer version of vardelmoss (format {version}, "
                         f"this reader knows up to {FORMAT_VERSION})")
    if version < 1:
        raise ValueError(f"unknown model file format version {version}")
    if size != total:
        raise ValueError(f"truncated or corrupted vardelmoss model file: it has {size} bytes, "
                         f"its prefix says {total}")
    if total < _PREFIX.size + _DIGEST:
        raise ValueError("corrupted vardelmoss model file: too short to hold its checksum")
    return header_len


def _fail(what: str) -> NoReturn:
    raise ValueError(what)


def _reject_constant(name: str) -> NoReturn:
    _fail(f"{name} is not allowed")


def _finite_float(text: str) -> float:
    value = float(text)
    if not math.isfinite(value):
        _fail(f"number {text} is out of range")
    return value


def _unique_keys(pairs: list[tuple[str, Any]]) -> dict[str, Any]:
    out = dict(pairs)
    if len(out) != len(pairs):
        _fail("duplicate key in a JSON object")
    return out


def _is_int(x: Any) -> bool:
    return isinstance(x, int) and not isinstance(x, bool)


def _read_arrays(entries: Any, data: memoryview) -> dict[str, np.ndarray]:
    if not isinstance(entries, list):
        _fail("'arrays' is not a list")
    arrays: dict[str, np.ndarray] = {}
    spans = []
    # Messages quote only what is known to be small: the header is hostile.
    for i, e in enumerate(entries):
        if not isinstance(e, dict) or e.keys() != _ENTRY_KEYS:
            _fail(f"array entry {i} does not have exactly the keys {sorted(_ENTRY_KEYS)}")
        name, dtype, shape, offset, nbytes = (e[k] for k in ("name", "dtype", "shape", "offset", "nbytes"))
        if not isinstance(name, str):
            _fail(f"array entry {i} has a name that is not a string")
        if name in arrays:
            _fail(f"array {name!r} appears twice")
        if not isinstance(dtype, str) or dtype not in _DTYPES:
            shown = f" {dtype!r:.40}" if isinstance(dtype, str) else ""
            _fail(f"array {name!r} has an unsupported dtype{shown}")
        if (not isinstance(shape, list) or len(shape) > _MAX_NDIM
                or not all(_is_int(d) and d >= 0 for d in shape)):
            _fail(f"array {name!r} has an invalid shape")
        if not (_is_int(offset) and _is_int(nbytes) and offset >= 0 and nbytes >= 0):
            _fail(f"array {name!r} has invalid offset or length")
        dt = np.dtype(dtype)
        if math.prod(max(d, 1) for d in shape) * dt.itemsize > sys.maxsize:
            _fail(f"array {name!r} has an impossibly large shape")
        if math.prod(shape) * dt.itemsize != nbytes:
            _fail(f"array {name!r}: shape {shape} of {dtype} needs {math.prod(shape) * dt.itemsize} "
                  f"bytes, the header says {nbytes}")
        if offset % _ALIGN or offset + nbytes > len(data):
            _fail(f"array {name!r} lies outside the data section or is misaligned")
        spans.append((offset, nbytes, name))
        arrays[name] = (np.frombuffer(data, dt, count=nbytes // dt.itemsize, offset=offset)
                        .reshape(shape)
                        .astype(dt.newbyteorder("=")))  # a copy, in native byte order
    spans.sort()
    for (a_off, a_len, a), (b_off, _, b) in zip(spans, spans[1:]):
        if a_off + a_len > b_off:
            _fail(f"arrays {a!r} and {b!r} overlap")
    return arrays


def loads(data: bytes | bytearray | memoryview) -> tuple[dict[str, Any], dict[str, np.ndarray]]:
    """Decode a model file; return ``(meta, arrays)``. Raises ``ValueError``
    for anything that is not an intact model file this version can read."""
    buf = memoryview(data).cast("B")
    header_len = _check_prefix(bytes(buf[:_PREFIX.size]), len(buf))
    if hashlib.sha256(buf[:-_DIGEST]).digest() != bytes(buf[-_DIGEST:]):
        raise ValueError("checksum mismatch: the file is corrupted")
    head_end = _PREFIX.size + header_len
    data_start = head_end + _pad(head_end)
    try:
        if data_start > len(buf) - _DIGEST:
            _fail(f"header length {header_len} runs past the end of the file")
        try:
            header = json.loads(str(buf[_PREFIX.size:head_end], "utf-8"), parse_constant=_reject_constant,
                                parse_float=_finite_float, object_pairs_hook=_unique_keys)
        except RecursionError:
            _fail("JSON nested too deeply")
        if not isinstance(header, dict) or header.keys() != {"meta", "arrays"}:
            _fail("header is not an object with exactly the keys 'meta' and 'arrays'")
        if not isinstance(header["meta"], dict):
            _fail("'meta' is not an object")
        arrays = _read_arrays(header["arrays"], buf[data_start:-_DIGEST])
    except ValueError as exc:  # ours, JSON and UTF-8 errors, over-long integers
        raise ValueError(f"malformed vardelmoss model file header: {exc}") from None
    return header["meta"], arrays


def load(path: str | os.PathLike[str]) -> tuple[dict[str, Any], dict[str, np.ndarray]]:
    """Read a model file. A foreign file is refused after reading its first
    few bytes, however large it is; what is not a regular file (a FIFO, a
    device, a directory) before reading any."""
    # Without O_NONBLOCK, opening a FIFO waits for a writer, for ever if
    # none comes; the type is asked of the open file, not of the path, so
    # that nothing can be swapped in between.
    fd = os.open(path, os.O_RDONLY | getattr(os, "O_BINARY", 0) | getattr(os, "O_NONBLOCK", 0))
    try:
        if not stat.S_ISREG(os.fstat(fd).st_mode):
            raise ValueError(f"{os.fspath(path)!r} is not a regular file, so not a vardelmoss model file")
        if hasattr(os, "O_NONBLOCK"):
            os.set_blocking(fd, True)
        f = open(fd, "rb")
    except BaseException:
        os.close(fd)
        raise
    with f:
        head = f.read(_PREFIX.size)
        size = os.fstat(fd).st_size
        _check_prefix(head, size)
        data = bytearray(size)
        data[:len(head)] = head
        got = f.readinto(memoryview(data)[len(head):])
    return loads(memoryview(data)[:len(head) + got])
