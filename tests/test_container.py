"""The model-file codec: exact round trips, and a clean ValueError for every
file that is not an intact model file this version can read."""

from __future__ import annotations

import hashlib
import io
import json
import os
import pickle
import stat

import numpy as np
import pytest
from hypothesis import given, settings
from hypothesis import strategies as st
from hypothesis.extra import numpy as hnp

from vardelmoss import _container as C

DTYPES = ["bool", "int8", "int16", "int32", "int64",
          "uint8", "uint16", "uint32", "uint64", "float32", "float64"]
SMALL = C.dumps({"n": 1}, {"a": np.arange(3, dtype=np.int16), "b": np.array([1.5, -0.0])})


def bits(a: np.ndarray) -> tuple[str, tuple[int, ...], bytes]:
    """What must survive a round trip, in native byte order."""
    native = a.dtype.newbyteorder("=")
    return native.str, a.shape, a.astype(native, order="C").tobytes()


def dumps(header: object) -> str:
    return json.dumps(header, separators=(",", ":"))


def pad(n: int) -> int:
    return -n % 64


def rebuild(blob: bytes, edit=lambda header: header, **prefix: int) -> bytes:
    """``blob`` with its header passed through ``edit`` (which may instead
    return raw JSON text or bytes), prefix fields overridden, and a checksum
    that matches, so only the reader's structural checks stand in the way."""
    _, version, header_len, _ = C._PREFIX.unpack_from(blob)
    end = C._PREFIX.size + header_len
    data = blob[end + pad(end):-32]
    header = edit(json.loads(blob[C._PREFIX.size:end]))
    raw = header if isinstance(header, bytes) else (
        header if isinstance(header, str) else dumps(header)).encode()
    end = C._PREFIX.size + len(raw)
    fields = {"version": version, "header_len": len(raw), "total": end + pad(end) + len(data) + 32} | prefix
    body = C._PREFIX.pack(C.MAGIC, fields["version"], fields["header_len"], fields["total"])
    body += raw + bytes(pad(end)) + data
    return body + hashlib.sha256(body).digest()


# ---------------------------------------------------------------- round trip


def special_floats(dtype: str) -> np.ndarray:
    f = np.finfo(dtype)
    values = np.array([0.0, -0.0, f.tiny, f.smallest_subnormal, -f.smallest_subnormal,
                       f.max, f.min, np.inf, -np.inf, np.nan], dtype)
    # Quiet and signalling NaNs with payloads, of both signs.
    nans = (np.array([0x7FF8_0000_0000_0123, 0xFFF0_0000_0000_0001], np.uint64).view(np.float64)
            if dtype == "float64" else np.array([0x7FC0_0123, 0xFF80_0001], np.uint32).view(np.float32))
    return np.concatenate([values, nans])


def extremes(dtype: str) -> np.ndarray:
    if dtype == "bool":
        return np.array([True, False, True])
    if dtype.startswith("float"):
        return special_floats(dtype)
    info = np.iinfo(dtype)
    return np.array([info.min, 0, 1, info.max], dtype)


ROUND_TRIP = {
    **{dtype: extremes(dtype) for dtype in DTYPES},
    "empty": np.zeros(0, np.float32),
    "empty 2-d": np.zeros((3, 0), np.int64),
    "0-d": np.array(-0.0),
    "0-d bool": np.array(True),
    "3-d": np.arange(24, dtype=np.uint16).reshape(2, 3, 4),
    "fortran order": np.asfortranarray(np.arange(12.0).reshape(3, 4)),
    "strided view": np.arange(20, dtype=np.int32)[::3],
    "big-endian floats": special_floats("float64").astype(">f8"),
    "big-endian ints": np.arange(-3, 3, dtype=">i4").reshape(2, 3),
    "list": [1.5, 2.5],
    "": np.ones(1, np.uint8),
    "ünïcode \ud800": np.ones(2, np.int8),
}


def test_round_trip_is_bitwise_for_every_dtype_and_layout():
    meta, arrays = C.loads(C.dumps({}, ROUND_TRIP))
    assert meta == {} and list(arrays) == list(ROUND_TRIP)
    for name, original in ROUND_TRIP.items():
        loaded = arrays[name]
        assert bits(loaded) == bits(np.asarray(original)), name
        # Fresh, writeable arrays that keep nothing of the file alive.
        assert loaded.base is None and loaded.flags.writeable and loaded.flags.c_contiguous, name


def test_meta_round_trips_with_json_semantics():
    meta = {"nested": {"list": [1, 2.5, None, True, "ü\u2603\ud800"]}, "big": 2**70, "tuple": (1, 2)}
    assert C.loads(C.dumps(meta, {}))[0] == {**meta, "tuple": [1, 2]}


ANY_DTYPE = st.tuples(st.sampled_from(DTYPES), st.sampled_from("<>")).map(
    lambda t: np.dtype(t[0]).newbyteorder(t[1]))
ANY_ARRAY = ANY_DTYPE.flatmap(lambda dtype: hnp.arrays(
    dtype, hnp.array_shapes(min_dims=0, max_dims=3, min_side=0, max_side=5)))


@settings(max_examples=60, deadline=None)
@given(st.dictionaries(st.text(max_size=5), ANY_ARRAY, max_size=4))
def test_round_trip_property(arrays):
    loaded = C.loads(C.dumps({}, arrays))[1]
    assert {k: bits(v) for k, v in loaded.items()} == {k: bits(v) for k, v in arrays.items()}


# ---------------------------------------------------------------- writing


@pytest.mark.parametrize(("meta", "arrays", "error", "match"), [
    ([1], {}, TypeError, "meta must be a dict"),
    ({"x": float("nan")}, {}, ValueError, "finite"),
    ({"a": [1, {"b": -np.inf}]}, {}, ValueError, r"meta\['a'\]\[1\]\['b'\].*finite"),
    ({1: "a"}, {}, TypeError, "keys must be str"),
    ({"s": {1, 2}}, {}, TypeError, "set"),
    ({"n": np.int64(1)}, {}, TypeError, "int64"),
    ({}, {1: np.zeros(1)}, TypeError, "names must be str"),
    ({}, {"x": np.array([None])}, TypeError, "dtype object"),
    ({}, {"x": np.zeros(1, np.complex128)}, TypeError, "complex128"),
    ({}, {"x": np.zeros(1, np.float16)}, TypeError, "float16"),
    ({}, {"x": np.zeros(1, np.longdouble)}, TypeError, "can be stored"),
    ({}, {"x": np.array(["a"])}, TypeError, "can be stored"),
    ({}, {"x": np.zeros(1, "datetime64[ns]")}, TypeError, "can be stored"),
    ({}, {"x": np.zeros(1, [("a", "<f8")])}, TypeError, "can be stored"),
    ({}, {"x": np.zeros((1,) * 33)}, ValueError, "33 dimensions"),
])
def test_dumps_refuses_what_it_cannot_store(meta, arrays, error, match):
    with pytest.raises(error, match=match):
        C.dumps(meta, arrays)


# ---------------------------------------------------------------- damaged files


def test_every_truncation_and_an_extension_are_refused():
    for n in range(len(SMALL)):
        with pytest.raises(ValueError, match="truncated" if n else "empty file"):
            C.loads(SMALL[:n])
    with pytest.raises(ValueError, match="corrupted"):
        C.loads(SMALL + b"\0")


@pytest.mark.parametrize("mask", [0x01, 0x80, 0xFF])
def test_every_flipped_byte_is_refused(mask):
    for i in range(len(SMALL)):
        damaged = bytearray(SMALL)
        damaged[i] ^= mask
        with pytest.raises(ValueError):
            C.loads(bytes(damaged))


def npy_file() -> bytes:
    f = io.BytesIO()
    np.save(f, np.arange(3))
    return f.getvalue()


FOREIGN = {
    "png": b"\x89PNG\r\n\x1a\n" + bytes(64),
    "npy": npy_file(),
    "pickle": pickle.dumps({"a": np.arange(3)}),
    "random": b"\x00" + np.random.default_rng(0).bytes(999),
    "json": b'{"meta": {}, "arrays": []}',
    "line endings converted to CRLF": SMALL.replace(b"\n", b"\r\n"),
    "line endings converted to LF": SMALL.replace(b"\r\n", b"\n"),
}


@pytest.mark.parametrize("blob", FOREIGN.values(), ids=FOREIGN.keys())
def test_foreign_files_are_refused(blob, tmp_path):
    with pytest.raises(ValueError, match="not a vardelmoss model file"):
        C.loads(blob)
    (tmp_path / "f").write_bytes(blob)
    with pytest.raises(ValueError, match="not a vardelmoss model file"):
        C.load(tmp_path / "f")


@pytest.mark.parametrize("head", [b"\x89PNG\r\n\x1a\n", SMALL[:C._PREFIX.size]], ids=["foreign", "truncated"])
def test_load_refuses_a_huge_file_without_reading_it(head, tmp_path):
    path = tmp_path / "huge"
    with open(path, "wb") as f:
        f.write(head)
        try:
            f.truncate(1 << 40)  # sparse; reading it all would raise MemoryError
        except OSError:
            pytest.skip("no sparse files here")
    with pytest.raises(ValueError, match="not a vardelmoss|truncated"):
        C.load(path)


@pytest.mark.parametrize(("version", "match"), [
    (2, r"newer version of vardelmoss \(format 2, this reader knows up to 1\)"),
    (2**32 - 1, "newer version"),
    (0, "unknown model file format version 0"),
])
def test_other_format_versions_are_refused(version, match):
    with pytest.raises(ValueError, match=match):
        C.loads(rebuild(SMALL, version=version))


def test_rebuild_reproduces_the_writer():
    assert rebuild(SMALL) == SMALL  # so the tampering below changes only what it says


def entry(index: int = 0, **changes):
    def edit(header):
        header["arrays"][index].update(changes)
        return header
    return edit


def without(key: str):
    def edit(header):
        del header["arrays"][0][key]
        return header
    return edit


# SMALL holds "a" (int16, shape [3], offset 0, 6 bytes) and "b" (float64, shape [2], offset 64, 16 bytes).
MALFORMED = {
    "not UTF-8": lambda h: b"\xff\xfe",
    "not JSON": lambda h: "{",
    "JSON list": lambda h: "[]",
    "duplicate JSON key": lambda h: '{"meta": {}, "meta": {}, "arrays": []}',
    "NaN in meta": lambda h: '{"meta": {"x": NaN}, "arrays": []}',
    "overflowing float in meta": lambda h: '{"meta": {"x": 1e999}, "arrays": []}',
    "5000-digit integer": lambda h: '{"meta": {"x": ' + "9" * 5000 + '}, "arrays": []}',
    "deep nesting": lambda h: '{"meta": {"x": ' + "[" * 100_000 + "]" * 100_000 + '}, "arrays": []}',
    "no arrays key": lambda h: {"meta": {}},
    "extra top-level key": lambda h: {**h, "more": 1},
    "meta not an object": lambda h: {**h, "meta": [1]},
    "arrays not a list": lambda h: {**h, "arrays": {}},
    "entry not an object": lambda h: {**h, "arrays": [1]},
    "entry missing a key": without("nbytes"),
    "entry with an extra key": entry(order="C"),
    "name not a string": entry(name=5),
    "duplicate names": entry(1, name="a"),
    "unknown dtype": entry(dtype="<c8"),
    "object dtype": entry(dtype="|O"),
    "big-endian dtype": entry(dtype=">i2"),
    "dtype by name": entry(dtype="int16"),
    "dtype not a string": entry(dtype=["<i2"]),
    "shape not a list": entry(shape=3),
    "negative dims whose product fits": entry(shape=[-1, -3]),
    "float dim": entry(shape=[3.0]),
    "bool dim": entry(shape=[True, 3]),
    "NaN dim": lambda h: dumps(h).replace('"shape":[3]', '"shape":[NaN]'),
    "huge float dim": lambda h: dumps(h).replace('"shape":[3]', '"shape":[1e999]'),
    "33 dimensions": entry(shape=[3] + [1] * 32),
    "zero-size but impossibly large": entry(shape=[0, 2**62], nbytes=0),
    "shape disagrees with length": entry(shape=[4]),
    "negative length": entry(shape=[0], nbytes=-6),
    "negative offset": entry(offset=-64),
    "misaligned offset": entry(offset=2),
    "float offset": entry(offset=0.0),
    "past the data": entry(1, offset=128),
    "ranges overlap": entry(1, offset=0),
}


@pytest.mark.parametrize("edit", MALFORMED.values(), ids=MALFORMED.keys())
def test_malformed_headers_with_a_valid_checksum_are_refused(edit):
    with pytest.raises(ValueError, match="malformed vardelmoss model file header"):
        C.loads(rebuild(SMALL, edit))


@pytest.mark.parametrize("header_len", [10_000, 2**64 - 1])
def test_header_length_past_the_end_is_refused(header_len):
    with pytest.raises(ValueError, match="runs past the end"):
        C.loads(rebuild(SMALL, header_len=header_len))


# ---------------------------------------------------------------- files on disk


def test_save_and_load(tmp_path):
    old = os.umask(0o022)
    try:
        C.save(str(tmp_path / "m.vdm"), {"k": "v"}, {"x": np.arange(3.0)})
    finally:
        os.umask(old)
    meta, arrays = C.load(tmp_path / "m.vdm")
    assert meta == {"k": "v"} and bits(arrays["x"]) == bits(np.arange(3.0))
    assert os.listdir(tmp_path) == ["m.vdm"]
    assert stat.S_IMODE(os.stat(tmp_path / "m.vdm").st_mode) == 0o644  # the umask, not a temp file's 0600


def test_failed_save_keeps_the_old_file_and_leaves_no_temp_file(tmp_path, monkeypatch):
    path = tmp_path / "m.vdm"
    C.save(path, {"v": 1}, {})
    with pytest.raises(ValueError):
        C.save(path, {"v": float("nan")}, {})

    def disk_full(fd):
        raise OSError("disk full")

    monkeypatch.setattr(os, "fsync", disk_full)
    with pytest.raises(OSError, match="disk full"):
        C.save(path, {"v": 2}, {})
    monkeypatch.undo()
    assert os.listdir(tmp_path) == ["m.vdm"] and C.load(path)[0] == {"v": 1}
    C.save(path, {"v": 3}, {})
    assert os.listdir(tmp_path) == ["m.vdm"] and C.load(path)[0] == {"v": 3}
