"""Collectives among the processes of one data-parallel fit, over their own
TCP connections: every process talks to every other directly, with no
scheduler or driver between them.

Contract:

* ``Mesh.exchange`` sends one message to each peer and receives one from
  each, in one pass over non-blocking sockets, so that two processes that
  send each other large messages at once never wait on each other's full
  buffers. Messages between two processes arrive in the order they were
  sent; the collectives below only ever have one message per pair in
  flight.
* Every call has a deadline. A peer that sends nothing by then (stopped,
  hung, or cut off without a reset) raises ``PeerTimeout``; a connection
  that closes or resets raises ``PeerLost``. Both name the peer's address,
  so the caller can tell which machine to look at.
* ``allreduce_histograms`` adds the shards' histograms cell by cell in
  the order ``_shard.add`` sets (pairwise over the shard ids), whichever
  process holds which shard: each process owns one contiguous slice of the
  cells (reduce-scatter), adds its slice over the shards, and sends the
  sums to every process (all-gather). A process that holds a whole half of
  that order adds it before it sends it. A cell's sum is the same tree of
  additions either way, so the sums are the bits ``_shard.add_any`` gives
  on one process, and one fit's model does not depend on how many
  processes there are or where the shards live.
* ``reduce_by_feature`` is the same reduction without the all-gather:
  process r owns a contiguous run of features (``feature_cuts``, about a
  W-th of the rows each) and receives those features' rows of every sum,
  added in the same order, plus feature 0's, whose bins every split
  search adds up for a node's totals (from every process's part with two
  processes, forwarded by its owner with more: ``forwards_first``). Each
  process then searches its own features and the processes all-gather
  their winners (``TreeGrower.search_only``), so a process receives under
  one partition's histograms per level, whatever the number of processes.

Nothing here knows of Dask; ``vardelmoss.dask`` starts the processes and
finds their addresses.
"""

from __future__ import annotations

import pickle
import selectors
import socket
import struct
import time
from typing import Any

import numpy as np

from ._shard import Sent, add, halves

_HEADER = struct.Struct("<QQ")  # pickle length, number of out-of-band buffers
_LENGTH = struct.Struct("<Q")
#: The first bytes of every connection: a fit's tag and the caller's rank,
#: so that a stray connection (another fit, a port scanner) is refused.
_HELLO = struct.Struct("<16sQ")


class _PeerError(RuntimeError):
    """A failure that a peer caused, named by its ``address``."""

    def __init__(self, message: str, address: str) -> None:
        super().__init__(message)
        self.address = address


class PeerLost(_PeerError):
    """The connection to a peer closed or reset: its process is gone."""


class PeerTimeout(_PeerError):
    """A peer sent nothing by the step's deadline."""


def _frames(obj: Any) -> list[memoryview]:
    """``obj`` as one header, its pickle and its arrays' own buffers (no copy
    of any array's data)."""
    buffers: list[pickle.PickleBuffer] = []
    meta = pickle.dumps(obj, protocol=5, buffer_callback=buffers.append)
    raws = [b.raw() for b in buffers]
    head = _HEADER.pack(len(meta), len(raws)) + b"".join(_LENGTH.pack(r.nbytes) for r in raws)
    return [memoryview(head), memoryview(meta), *raws]


class _Inbox:
    """One message arriving in pieces: the header, the buffer lengths, the
    pickle, then each buffer straight into its own aligned array."""

    def __init__(self) -> None:
        self.want = [("head", _HEADER.size)]
        self.buf = bytearray(_HEADER.size)
        self.got = 0
        self.meta: bytes | None = None
        self.lengths: list[int] = []
        self.n_bufs = 0
        self.arrays: list[np.ndarray] = []
        self.done = False

    def target(self) -> memoryview:
        if self.want[0][0] == "array":
            return self.arrays[-1].data[self.got:]
        return memoryview(self.buf)[self.got:]

    def advance(self, n: int) -> None:
        self.got += n
        kind, size = self.want[0]
        if self.got < size:
            return
        self.want.pop(0)
        self.got = 0
        if kind == "head":
            n_meta, self.n_bufs = _HEADER.unpack(self.buf)
            self.want = [("lengths", self.n_bufs * _LENGTH.size)] if self.n_bufs else []
            self.want.append(("meta", n_meta))
        elif kind == "lengths":
            self.lengths = [_LENGTH.unpack_from(self.buf, i * _LENGTH.size)[0] for i in range(self.n_bufs)]
        elif kind == "meta":
            self.meta = bytes(self.buf)
            self.want += [("array", n) for n in self.lengths]
        while self.want and self.want[0][1] == 0:  # empty buffers and pickles arrive at once
            kind, _ = self.want.pop(0)
            if kind == "array":
                self.arrays.append(np.empty(0, np.uint8))
            elif kind == "meta":
                self.meta = b""
        if not self.want:
            self.done = True
            return
        kind, size = self.want[0]
        if kind == "array":
            self.arrays.append(np.empty(size, np.uint8))
        else:
            self.buf = bytearray(size)

    def value(self) -> Any:
        assert self.meta is not None
        return pickle.loads(self.meta, buffers=self.arrays)


class Mesh:
    """One process's connections to every other process of a fit, by rank.
    Not thread-safe: one fit's steps run one after another."""

    def __init__(self, rank: int, names: list[str], sockets: dict[int, socket.socket], timeout: float) -> None:
        self.rank, self.size = rank, len(names)
        self.names = names
        self.sockets = sockets
        self.timeout = timeout
        self.bytes_sent = 0
        self.bytes_received = 0
        self.wait_s = 0.0
        for s in sockets.values():
            s.setblocking(False)

    def close(self) -> None:
        for s in self.sockets.values():
            try:
                s.close()
            except OSError:  # pragma: no cover - already gone
                pass
        self.sockets = {}

    def exchange(self, outgoing: dict[int, Any]) -> dict[int, Any]:
        """Sends ``outgoing[r]`` to each peer r and returns what each peer
        sent this process, by rank."""
        start = time.perf_counter()
        deadline = start + self.timeout
        sel = selectors.DefaultSelector()
        pending: dict[int, list[memoryview]] = {}
        inboxes = {r: _Inbox() for r in self.sockets}
        try:
            for r, s in self.sockets.items():
                pending[r] = [f for f in _frames(outgoing[r]) if f.nbytes]
                sel.register(s, selectors.EVENT_READ | selectors.EVENT_WRITE, r)
            while any(not box.done for box in inboxes.values()) or any(pending.values()):
                left = deadline - time.perf_counter()
                if left <= 0:
                    late = min(r for r, box in inboxes.items() if not box.done) \
                        if any(not box.done for box in inboxes.values()) else min(r for r, p in pending.items() if p)
                    raise PeerTimeout(f"{self.names[late]} did not answer a step of the fit "
                                      f"within {self.timeout:g} s", self.names[late])
                for key, events in sel.select(min(left, 1.0)):
                    r = key.data
                    self._serve(r, key.fileobj, events, pending, inboxes[r])  # type: ignore[arg-type]
                    wants = (0 if inboxes[r].done else selectors.EVENT_READ) | \
                        (selectors.EVENT_WRITE if pending[r] else 0)
                    if wants:
                        sel.modify(key.fileobj, wants, r)
                    else:
                        sel.unregister(key.fileobj)
        finally:
            sel.close()
            self.wait_s += time.perf_counter() - start
        return {r: box.value() for r, box in inboxes.items()}

    def _serve(self, r: int, s: socket.socket, events: int, pending: dict[int, list[memoryview]],
               box: _Inbox) -> None:
        try:
            if events & selectors.EVENT_WRITE and pending[r]:
                while pending[r]:
                    n = s.send(pending[r][0])
                    self.bytes_sent += n
                    if n < pending[r][0].nbytes:
                        pending[r][0] = pending[r][0][n:]
                        break
                    pending[r].pop(0)
            if events & selectors.EVENT_READ and not box.done:
                while not box.done:
                    n = s.recv_into(box.target())
                    if n == 0:
                        raise ConnectionResetError("connection closed")
                    self.bytes_received += n
                    box.advance(n)
        except (BlockingIOError, InterruptedError):
            return
        except OSError as exc:
            raise PeerLost(f"the connection to {self.names[r]} was lost "
                           f"({type(exc).__name__}: {exc})", self.names[r]) from exc

    def allgather(self, obj: Any) -> list[Any]:
        """Every process's ``obj``, by rank."""
        got = self.exchange({r: obj for r in self.sockets})
        got[self.rank] = obj
        return [got[r] for r in range(self.size)]


def connect(rank: int, addresses: list[str], listener: socket.socket | None, tag: bytes, timeout: float,
            names: list[str]) -> Mesh:
    """Connects ``rank`` to every other rank (listening at ``addresses``,
    called ``names`` in messages): it dials the ranks below it and accepts
    the ranks above it on ``listener``."""
    deadline = time.perf_counter() + timeout
    tag = _HELLO.unpack(_HELLO.pack(tag, 0))[0]  # as it arrives: cut or padded to its 16 bytes
    sockets: dict[int, socket.socket] = {}
    try:
        for r in range(rank):
            host, port = _split(addresses[r])
            while True:
                try:
                    s = socket.create_connection((host, port), timeout=max(0.1, deadline - time.perf_counter()))
                    break
                except OSError as exc:
                    if time.perf_counter() > deadline:
                        raise PeerTimeout(f"{names[r]} could not be reached at {addresses[r]} within {timeout:g} s "
                                          f"({type(exc).__name__}: {exc})", names[r]) from exc
                    time.sleep(0.05)
            s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            s.sendall(_HELLO.pack(tag, rank))
            sockets[r] = s
        while len(sockets) < len(addresses) - 1:
            left = deadline - time.perf_counter()
            if left <= 0:
                missing = min(r for r in range(rank + 1, len(addresses)) if r not in sockets)
                raise PeerTimeout(f"{names[missing]} did not connect within {timeout:g} s", names[missing])
            assert listener is not None
            listener.settimeout(min(left, 1.0))
            try:
                s, _ = listener.accept()
            except TimeoutError:
                continue
            s.settimeout(max(0.1, deadline - time.perf_counter()))
            try:
                hello = _recv_exactly(s, _HELLO.size)
            except OSError:
                s.close()
                continue
            their_tag, their_rank = _HELLO.unpack(hello)
            if their_tag != tag or not rank < their_rank < len(addresses) or their_rank in sockets:
                s.close()  # not one of this fit's processes
                continue
            s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            sockets[their_rank] = s
    except BaseException:
        for s in sockets.values():
            s.close()
        raise
    return Mesh(rank, names, sockets, timeout)


def listen(host: str) -> tuple[socket.socket, str]:
    """A listening socket on ``host`` at a free port, and its address."""
    family = socket.AF_INET6 if ":" in host else socket.AF_INET
    s = socket.socket(family, socket.SOCK_STREAM)
    s.bind((host, 0))
    s.listen(64)
    port = s.getsockname()[1]
    return s, f"[{host}]:{port}" if family == socket.AF_INET6 else f"{host}:{port}"


def _split(address: str) -> tuple[str, int]:
    host, _, port = address.rpartition(":")
    return host.strip("[]"), int(port)


def _recv_exactly(s: socket.socket, n: int) -> bytes:
    out = bytearray()
    while len(out) < n:
        chunk = s.recv(n - len(out))
        if not chunk:
            raise ConnectionResetError("connection closed")
        out += chunk
    return bytes(out)


# -- histograms added in the shards' order -------------------------------------------------
def _cuts(n: int, size: int) -> np.ndarray:
    return np.linspace(0, n, size + 1).round().astype(np.int64)


def _pieces(cells: list[np.ndarray], ends: np.ndarray, lo: int, hi: int) -> list[np.ndarray]:
    """Cells ``lo`` to ``hi`` of the cells laid end to end, as views of the
    cells (no copy), cut where a cell ends."""
    out = []
    first = int(np.searchsorted(ends, lo, side="right"))
    for i in range(first, len(cells)):
        start = int(ends[i - 1]) if i else 0
        if start >= hi:
            break
        out.append(cells[i][max(lo - start, 0):min(hi, int(ends[i])) - start])
    return out


def whole_halves(lo: int, hi: int, own: set[int]) -> list[tuple[int, int]]:
    """The largest halves of ``add``'s tree over shards ``lo`` to ``hi``
    that ``own`` holds whole."""
    if all(p in own for p in range(lo, hi)):
        return [(lo, hi)]
    if not any(p in own for p in range(lo, hi)):
        return []
    mid = halves(lo, hi)
    return whole_halves(lo, mid, own) + whole_halves(mid, hi, own)


def _tree_sum_into(parts: dict[tuple[int, int], np.ndarray], lo: int, hi: int, out: np.ndarray) -> None:
    """``_tree_sum`` written into ``out``, which no part may share memory
    with: the top sum needs no buffer of its own."""
    if (lo, hi) in parts:
        out[...] = parts[lo, hi]
        return
    if hi - lo <= 1:
        raise RuntimeError(f"the histograms of shard {lo} reached no process")
    mid = halves(lo, hi)
    _tree_sum_into(parts, lo, mid, out)
    right, _ = _tree_sum(parts, mid, hi)
    out += right


def _tree_sum(parts: dict[tuple[int, int], np.ndarray], lo: int, hi: int) -> tuple[np.ndarray, bool]:
    """``add`` over shards ``lo`` to ``hi`` from the sums of some of its
    halves; and whether the result is a new array."""
    if (lo, hi) in parts:
        return parts[lo, hi], False
    if hi - lo <= 1:
        raise RuntimeError(f"the histograms of shard {lo} reached no process")
    mid = halves(lo, hi)
    left, _ = _tree_sum(parts, lo, mid)
    right, _ = _tree_sum(parts, mid, hi)
    return left + right, True


def _layout(own: dict[int, list[Sent]], n_shards: int) -> list[list[tuple[int, ...]]] | None:
    """The shapes of a step's histograms, per item and node, alike on
    every shard this process holds (None where it holds none)."""
    layout: list[list[tuple[int, ...]]] | None = None
    for p, items in sorted(own.items()):
        shapes = [[h.shape for h in nodes] for nodes in items]
        if layout is None:
            layout = shapes
        elif shapes != layout:
            raise RuntimeError(f"shard {p}'s histograms are shaped unlike the others' of the same step")
    if any(not 0 <= p < n_shards for p in own):
        raise RuntimeError(f"a shard id is outside 0 to {n_shards - 1}")
    return layout


def allreduce_histograms(mesh: Mesh, own: dict[int, list[Sent]], n_shards: int,
                         extra: Any = None) -> tuple[list[Sent], list[Any]]:
    """The sums over every process's shards of ``own`` (shard id -> that
    shard's histograms of one step, one list of nodes per tree, alike in
    shape on every shard; ids 0 to ``n_shards - 1`` over all processes),
    added as ``_shard.add`` adds them: the histograms ``_shard.add_any``
    makes of all the shards' replies. ``extra``, a small object, travels
    with the first pass: every process's, by rank.

    A process first adds the halves of ``add``'s tree that it holds whole,
    so that a worker holding consecutive shards sends their sum once. The
    cells travel as float64 views of the kernels' own arrays (or of those
    sums), so that nothing is copied to be sent: the few bytes that
    packing counts and hessians would save cost more in copies (and in the
    page faults of the buffers they need) than they save on the local
    networks the fit is measured on."""
    layout = _layout(own, n_shards)
    cells = {p: [np.ascontiguousarray(h).reshape(-1) for nodes in items for h in nodes]
             for p, items in sorted(own.items())}
    # Whole halves held here are added here, node by node as add() would.
    held: dict[tuple[int, int], list[np.ndarray]] = {}
    for lo, hi in whole_halves(0, n_shards, set(cells)):
        held[lo, hi] = cells[lo] if hi - lo == 1 else \
            [add([cells[p][i] for p in range(lo, hi)]) for i in range(len(cells[lo]))]
    size = mesh.size
    sizes = [int(np.prod(shape)) for shapes in layout or [] for shape in shapes]
    ends = np.cumsum(sizes, dtype=np.int64)
    n = int(ends[-1]) if len(ends) else 0
    cut = _cuts(n, size)

    def slice_for(r: int) -> dict[tuple[int, int], list[np.ndarray]]:
        return {k: _pieces(c, ends, int(cut[r]), int(cut[r + 1])) for k, c in held.items()}

    # Reduce-scatter: owner k receives slice k of every shard's (or half's) cells...
    got = mesh.exchange({r: (extra, n, slice_for(r)) for r in mesh.sockets})
    got[mesh.rank] = (extra, n, slice_for(mesh.rank))
    if len({m for _, m, part in got.values() if part}) > 1:
        raise RuntimeError("the processes' histograms of one step differ in size")
    mine: dict[tuple[int, int], list[np.ndarray]] = {}
    for _, _, part in got.values():
        mine.update(part)
    summed = []
    for j in range(len(next(iter(mine.values()))) if mine else 0):
        total, fresh = _tree_sum({k: v[j] for k, v in mine.items()}, 0, n_shards)
        summed.append(total if fresh else np.array(total, copy=True))
    # ... and every process receives every owner's sums (all-gather).
    gathered = mesh.allgather((layout, summed))
    layout = next((lay for lay, _ in gathered if lay is not None), None)
    if layout is None:
        raise RuntimeError("no process holds a shard")
    pieces = [piece for _, part in gathered for piece in part if piece.size]
    out: list[Sent] = []
    j = 0
    for shapes in layout:
        nodes = []
        for shape in shapes:
            m, parts, got_cells = int(np.prod(shape)), [], 0
            while got_cells < m:
                parts.append(pieces[j])
                got_cells += pieces[j].size
                j += 1
            # Only a node cut by an owner's slice boundary is joined anew.
            flat = parts[0] if len(parts) == 1 else np.concatenate(parts) if parts else np.zeros(0)
            nodes.append(flat.reshape(shape))
        out.append(nodes)
    return out, [got[r][0] for r in range(size)]


def feature_cuts(starts: np.ndarray, size: int) -> np.ndarray:
    """Which features each of ``size`` processes owns in histograms whose
    first axis gives feature f the rows ``starts[f]`` to ``starts[f + 1]``:
    process r owns features ``cuts[r]`` to ``cuts[r + 1]``, contiguous
    runs (some empty where there are fewer features than processes). Every
    process but the first also receives feature 0's sums, which the first
    owns, once (``forwards_first``; with two processes that is the one
    peer's part): so the first owns feature 0's rows more than the others,
    and each receives about as much."""
    starts = np.asarray(starts, dtype=np.float64)
    total = starts[-1]
    first = starts[1] - starts[0] if len(starts) > 1 else 0.0
    if size > 1:
        head = min((total + first) / size, total)
        targets = np.concatenate(([0.0], head + np.arange(size) * ((total - head) / (size - 1))))
    else:
        targets = np.array([0.0, total])
    cuts = np.rint(np.interp(targets, starts, np.arange(len(starts), dtype=np.float64))).astype(np.int64)
    cuts[0], cuts[-1] = 0, len(starts) - 1
    return cuts


def owned_rows(starts: np.ndarray, cuts: np.ndarray, rank: int, first: bool = True) -> list[tuple[int, int]]:
    """The rows of a node's histogram that process ``rank`` receives
    summed: those of its own features and (``first``) before them feature
    0's, which every search reads for the node's totals. Nothing where it
    owns no feature."""
    a, b = int(cuts[rank]), int(cuts[rank + 1])
    if a == b:
        return []
    own = (int(starts[a]), int(starts[b]))
    return [own] if a == 0 or not first else [(int(starts[0]), int(starts[1])), own]


def forwards_first(size: int) -> bool:
    """Whether feature 0's sums reach the processes that do not own it
    from its owner, one more exchange after the reduce-scatter, rather
    than from every process's part of it: with W processes, a process
    then receives one piece of feature 0 instead of W - 1. With two they
    are the same bytes, and the exchange would only add its wait."""
    return size > 2


def reduce_by_feature(mesh: Mesh, own: dict[int, list[Sent]], n_shards: int, starts: list[np.ndarray],
                      extra: Any = None) -> tuple[list[Sent], list[Any]]:
    """``allreduce_histograms`` with each process receiving only the rows
    of its own features (``feature_cuts``, ``owned_rows``; item c's
    features start at rows ``starts[c]``), summed in the same order, so the
    same bits there; the other rows are +0.0. A reduce-scatter (and, with
    more than two processes, feature 0's sums from its owner:
    ``forwards_first``) and no all-gather: each process then searches the
    splits of its own features, and the winners, not the histograms, go to
    every process."""
    layout = _layout(own, n_shards)
    if layout is not None:
        if len(layout) != len(starts) or any(shape[0] != int(s[-1]) for nodes, s in zip(layout, starts)
                                             for shape in nodes):
            raise RuntimeError("the histograms of a step do not match their features' rows")
    held: dict[tuple[int, int], list[list[np.ndarray]]] = {}
    for lo, hi in whole_halves(0, n_shards, set(own)):
        held[lo, hi] = own[lo] if hi - lo == 1 else \
            [[add([own[p][c][i] for p in range(lo, hi)]) for i in range(len(nodes))]
             for c, nodes in enumerate(own[lo])]
    forward = forwards_first(mesh.size)
    cuts = [feature_cuts(s, mesh.size) for s in starts]
    rows = [[owned_rows(s, k, r, first=not forward) for s, k in zip(starts, cuts)] for r in range(mesh.size)]

    def slice_for(r: int) -> dict[tuple[int, int], list[np.ndarray]]:
        return {k: [h[a:b] for c, nodes in enumerate(items) for h in nodes for a, b in rows[r][c]]
                for k, items in held.items()}

    # Reduce-scatter: each process receives the rows of its own features of
    # every shard's (or half's) histograms.
    got = mesh.exchange({r: (extra, layout, slice_for(r)) for r in mesh.sockets})
    got[mesh.rank] = (extra, layout, slice_for(mesh.rank))
    layouts = [lay for _, lay, _ in got.values() if lay is not None]
    if not layouts:
        raise RuntimeError("no process holds a shard")
    if any(lay != layouts[0] for lay in layouts):
        raise RuntimeError("the processes' histograms of one step differ in size")
    layout = layouts[0]
    mine: dict[tuple[int, int], list[np.ndarray]] = {}
    for _, _, part in got.values():
        mine.update(part)
    n_pieces = len(next(iter(mine.values()))) if mine else 0
    if any(len(v) != n_pieces for v in mine.values()):
        raise RuntimeError("the processes' histograms of one step differ in size")
    out: list[Sent] = []
    j = 0
    for c, shapes in enumerate(layout):
        nodes = []
        for shape in shapes:
            h = np.zeros(shape)
            for a, b in rows[mesh.rank][c]:
                pieces = {k: v[j] for k, v in mine.items()}
                if any(p.shape != h[a:b].shape for p in pieces.values()):
                    raise RuntimeError("the processes' histograms of one step differ in size")
                _tree_sum_into(pieces, 0, n_shards, h[a:b])
                j += 1
            nodes.append(h)
        out.append(nodes)
    if forward:
        _forward_first(mesh, out, starts, cuts)
    return out, [got[r][0] for r in range(mesh.size)]


def _forward_first(mesh: Mesh, out: list[Sent], starts: list[np.ndarray], cuts: list[np.ndarray]) -> None:
    """Feature 0's summed rows, from the process that owns it to every
    other that owns a feature of the same item, into ``out``."""
    def owns(r: int, c: int) -> bool:
        return bool(cuts[c][r] < cuts[c][r + 1])

    def first_rows(c: int) -> slice:
        return slice(int(starts[c][0]), int(starts[c][1]))

    # Feature 0 is the first owned feature, so its owner is the first
    # process that owns any.
    owner = [next((r for r in range(mesh.size) if owns(r, c)), -1) for c in range(len(starts))]
    got = mesh.exchange({r: [[h[first_rows(c)] for h in out[c]] if owner[c] == mesh.rank and owns(r, c) else None
                             for c in range(len(out))] for r in mesh.sockets})
    for r, items in got.items():
        for c, pieces in enumerate(items):
            if pieces is None:
                continue
            if owner[c] != r or not owns(mesh.rank, c) or len(pieces) != len(out[c]):
                raise RuntimeError("a process sent feature 0's sums it does not own")
            for h, piece in zip(out[c], pieces, strict=True):
                if piece.shape != h[first_rows(c)].shape:
                    raise RuntimeError("a process sent feature 0's sums shaped unlike this process's")
                h[first_rows(c)] = piece


# -- the boosting loop's hosts, on every process ---------------------------------------
class Abandoned(RuntimeError):
    """The fit this process serves was given up by whoever started it."""


class MeshHosts:
    """``_shard.Hosts`` for a process that runs the boosting loop itself
    beside its peers: each step runs on this process's own shards, then
    the replies are combined among the processes. Every process gets the
    same sums, so every process grows the same trees. Histograms (the bulk)
    are reduced in slices (``allreduce_histograms``); the small replies are
    all-gathered and added in shard order by ``ShardedRows`` itself."""

    def __init__(self, mesh: Mesh, host: Any, n_train: int, n_val: int, wanted: Any) -> None:
        self.mesh, self.host, self.n_train, self.n_val, self.wanted = mesh, host, n_train, n_val, wanted
        self.log: list[dict[str, Any]] = []
        # Per tree of the round, where its histograms' features start, once
        # the trees' splits are searched by the features' owners.
        self.starts: list[np.ndarray] | None = None

    def by_feature(self, starts: list[np.ndarray]) -> list[np.ndarray]:
        """From now on each process receives only its own features' rows of
        the histograms of trees whose features start at ``starts`` (one
        array per tree of the round), and searches those features alone:
        per tree, a mask of the features this process owns."""
        self.starts = [np.asarray(s, dtype=np.int64) for s in starts]
        masks = []
        for s in self.starts:
            cuts = feature_cuts(s, self.mesh.size)
            mask = np.zeros(len(s) - 1, dtype=np.bool_)
            mask[cuts[self.mesh.rank]:cuts[self.mesh.rank + 1]] = True
            masks.append(mask)
        return masks

    def share(self, obj: Any) -> list[Any]:
        """Every process's ``obj``, by rank: the splits each found in its
        own features. Counted in the step whose histograms were searched."""
        mesh = self.mesh
        start, sent, received, waited = time.perf_counter(), mesh.bytes_sent, mesh.bytes_received, mesh.wait_s
        out = mesh.allgather(obj)
        if self.log:
            entry = self.log[-1]
            entry["bytes_sent"] += mesh.bytes_sent - sent
            entry["bytes_received"] += mesh.bytes_received - received
            entry["wait_s"] += mesh.wait_s - waited
            entry["step_s"] += time.perf_counter() - start
        return out

    def attempt(self, round: int, body: Any) -> Any:
        if not self.wanted():
            raise Abandoned(f"the fit was abandoned before round {round}")
        return body()

    def send(self, method: str, step: str | None, per_shard: list[Any] | None, *args: Any,
             validation: bool = False) -> tuple[Any, ...]:
        start = time.perf_counter()
        ids = self.host.val_ids if validation else self.host.train_ids
        own = getattr(self.host, method)({p: per_shard[p] for p in ids}, *args) if per_shard is not None \
            else getattr(self.host, method)(*args)
        return method, step, own, start, time.perf_counter() - start

    def collect(self, call: tuple[Any, ...]) -> list[Any]:
        method, step, own, start, compute = call
        mesh = self.mesh
        sent, received, waited = mesh.bytes_sent, mesh.bytes_received, mesh.wait_s
        if method == "begin":
            out = [self._begin(own)]
        elif method == "grow":
            out = [self._grow(own)]
        else:
            merged: dict[int, Any] = {}
            for part in mesh.allgather(own):
                merged.update(part)
            out = [merged[p] for p in sorted(merged)]
        if step is not None:
            self.log.append({"step": step, "rank": mesh.rank, "bytes_sent": mesh.bytes_sent - sent,
                             "bytes_received": mesh.bytes_received - received, "wait_s": mesh.wait_s - waited,
                             "compute_s": compute, "step_s": time.perf_counter() - start})
        return out

    def call(self, method: str, step: str | None, per_shard: list[Any] | None, *args: Any) -> list[Any]:
        return self.collect(self.send(method, step, per_shard, *args))

    def note(self, step: str, seconds: float, waited: bool = False) -> None:
        """Logs a step outside the loop's (the fit's setup)."""
        self.log.append({"step": step, "rank": self.mesh.rank, "bytes_sent": 0, "bytes_received": 0,
                         "wait_s": seconds if waited else 0.0, "compute_s": 0.0 if waited else seconds,
                         "step_s": seconds})

    def _begin(self, own: dict[int, Any]) -> tuple[Any, Any, Any]:
        small = {p: (train, noise) for p, (train, _, noise) in own.items()}
        with_hists = any(h is not None for _, h, _ in own.values())
        if with_hists and self.starts is not None:
            # One item per tree: its root, with the tree's features.
            hists, extras = reduce_by_feature(self.mesh, {p: [[r] for r in h] for p, (_, h, _) in own.items()},
                                              self.n_train, self.starts, small)
            roots = [nodes[0] for nodes in hists]
        elif with_hists:
            hists, extras = allreduce_histograms(self.mesh, {p: [h] for p, (_, h, _) in own.items()}, self.n_train,
                                                 small)
            roots = hists[0]
        else:
            extras, roots = self.mesh.allgather(small), None
        merged: dict[int, Any] = {}
        for part in extras:
            merged.update(part)
        parts = [merged[p] for p in sorted(merged)]
        noise = None if parts[0][1] is None else add([n for _, n in parts])
        return add([t for t, _ in parts]), roots, noise

    def _grow(self, own: dict[int, Any]) -> Any:
        counts = {p: [c for c, _ in trees] for p, trees in own.items()}
        per_shard = {p: [h for _, h in trees] for p, trees in own.items()}
        hists, extras = allreduce_histograms(self.mesh, per_shard, self.n_train, counts) if self.starts is None \
            else reduce_by_feature(self.mesh, per_shard, self.n_train, self.starts, counts)
        merged: dict[int, Any] = {}
        for part in extras:
            merged.update(part)
        parts = [merged[p] for p in sorted(merged)]
        totals = [np.sum([p[c] for p in parts], axis=0, dtype=np.int64) for c in range(len(hists))]
        return list(zip(totals, hists, strict=True))
