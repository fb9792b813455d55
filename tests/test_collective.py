"""The workers' collectives: histograms summed over the processes give the
bits of adding the shards in shard order on one process, whichever process
holds which shard; a peer that stops or goes away fails a step by its
deadline, naming the peer; strangers cannot join a mesh."""

from __future__ import annotations

import socket
import threading
import time

import numpy as np
import pytest

from vardelmoss import _collective
from vardelmoss._shard import add_any


def _meshes(size: int, timeout: float = 10.0, tag: bytes = b"t" * 16) -> list[_collective.Mesh]:
    """``size`` connected meshes of this process, one per rank."""
    listeners = [_collective.listen("127.0.0.1") for _ in range(size)]
    addresses = [a for _, a in listeners]
    names = [f"rank {r}" for r in range(size)]
    out: list = [None] * size
    errors: list = []

    def join(r: int) -> None:
        try:
            out[r] = _collective.connect(r, addresses, listeners[r][0], tag, timeout, names)
        except Exception as exc:  # pragma: no cover - reported below
            errors.append(exc)

    threads = [threading.Thread(target=join, args=(r,)) for r in range(size)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    for s, _ in listeners:
        s.close()
    assert not errors, errors
    return out


def _on_all(meshes, fn) -> list:
    """``fn(mesh)`` on every rank at once, the results by rank."""
    out: list = [None] * len(meshes)
    errors: list = []

    def run(r: int) -> None:
        try:
            out[r] = fn(meshes[r])
        except Exception as exc:
            errors.append(exc)

    threads = [threading.Thread(target=run, args=(r,)) for r in range(len(meshes))]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    if errors:
        raise errors[0]
    return out


def _shard_histograms(seed: int) -> list:
    """One shard's replies of a step for four trees: nodes of different
    sizes, one tree building nothing, one of linear statistics; sums of
    every magnitude, so that another order of addition shows."""
    rng = np.random.default_rng(seed)
    items = []
    for nodes, shape in ((2, (7, 3)), (0, (7, 3)), (3, (11, 3)), (2, (4, 10))):
        items.append([rng.normal(size=shape) * 10.0 ** rng.integers(-8, 8, shape) * (rng.random(shape) > 0.2)
                      for _ in range(nodes)])
    return items


#: Where each feature of _shard_histograms' items starts on their first axis.
STARTS = [np.array(s) for s in ([0, 2, 3, 7], [0, 7], [0, 1, 4, 5, 9, 11], [0, 1, 2, 3, 4])]


PLACEMENTS = pytest.mark.parametrize("size, holders", [
    (1, [0, 0, 0]),
    (2, [0, 1]),
    (2, [1, 0, 1, 0, 0]),
    (2, [0, 0, 0, 0, 1, 1, 1, 1]),  # each rank adds its half before it sends
    (3, [0, 0, 0, 1, 1, 2, 2]),  # and here some quarters
    (3, [2, 2, 0, 1, 1, 0, 2]),
    (4, [3, 1]),  # two ranks hold no shard
])


@PLACEMENTS
def test_histograms_sum_in_shard_order_wherever_the_shards_are(size, holders) -> None:
    shards = [_shard_histograms(p) for p in range(len(holders))]
    want = [add_any([shards[p][i] for p in range(len(shards))]) for i in range(len(shards[0]))]
    meshes = _meshes(size)
    try:
        got = _on_all(meshes, lambda m: _collective.allreduce_histograms(
            m, {p: shards[p] for p, r in enumerate(holders) if r == m.rank}, len(holders), extra=m.rank))
    finally:
        for m in meshes:
            m.close()
    for sums, extras in got:
        assert extras == list(range(size))
        for nodes, expected in zip(sums, want, strict=True):
            assert len(nodes) == len(expected)
            for a, b in zip(nodes, expected, strict=True):
                assert a.shape == b.shape and a.tobytes() == b.tobytes()


@PLACEMENTS
def test_each_process_gets_its_own_features_summed_in_shard_order(size, holders) -> None:
    shards = [_shard_histograms(p) for p in range(len(holders))]
    want = [add_any([shards[p][i] for p in range(len(shards))]) for i in range(len(shards[0]))]
    meshes = _meshes(size)
    try:
        got = _on_all(meshes, lambda m: _collective.reduce_by_feature(
            m, {p: shards[p] for p, r in enumerate(holders) if r == m.rank}, len(holders), STARTS, extra=m.rank))
    finally:
        for m in meshes:
            m.close()
    for c, starts in enumerate(STARTS):
        cuts = _collective.feature_cuts(starts, size)
        # Every feature has one owner, and the owners take about equal shares.
        assert cuts[0] == 0 and cuts[-1] == len(starts) - 1 and (np.diff(cuts) >= 0).all()
        for r, (sums, extras) in enumerate(got):
            assert extras == list(range(size))
            rows = np.zeros(int(starts[-1]), np.bool_)
            for a, b in _collective.owned_rows(starts, cuts, r):
                rows[a:b] = True
            if cuts[r] < cuts[r + 1]:  # feature 0, for the node totals, and its own
                assert rows[starts[0]:starts[1]].all() and rows[starts[cuts[r]]:starts[cuts[r + 1]]].all()
            for a, b in zip(sums[c], want[c], strict=True):
                assert a.shape == b.shape
                assert a[rows].tobytes() == b[rows].tobytes()
                assert not a[~rows].view(np.uint64).any()  # +0.0 elsewhere


def test_allgather_and_large_messages_both_ways() -> None:
    # Each rank sends every other 24 MB at once: more than any socket
    # buffer holds, so a send that waited for its own to finish would hang.
    big = [np.full(3_000_000, float(r)) for r in range(3)]
    meshes = _meshes(3)
    try:
        got = _on_all(meshes, lambda m: m.allgather(big[m.rank]))
    finally:
        for m in meshes:
            m.close()
    for per_rank in got:
        assert [float(a[0]) for a in per_rank] == [0.0, 1.0, 2.0]
        assert all(np.array_equal(a, b) for a, b in zip(per_rank, big, strict=True))


def test_a_silent_peer_fails_the_step_at_its_deadline() -> None:
    a, b = _meshes(2, timeout=0.5)
    try:
        start = time.perf_counter()
        with pytest.raises(_collective.PeerTimeout, match=r"rank 1 did not answer a step of the fit within 0.5 s"):
            a.allgather(np.zeros(10))
        assert time.perf_counter() - start < 5
    finally:
        a.close()
        b.close()


def test_a_peer_that_goes_away_is_named() -> None:
    a, b = _meshes(2)
    b.close()
    try:
        with pytest.raises(_collective.PeerLost, match="the connection to rank 1 was lost") as info:
            a.allgather(1)
        assert info.value.address == "rank 1"
    finally:
        a.close()


def test_a_stranger_cannot_join() -> None:
    listener, address = _collective.listen("127.0.0.1")
    host, port = address.rsplit(":", 1)
    stranger = socket.create_connection((host, int(port)))
    stranger.sendall(b"x" * 24)  # another fit's tag
    try:
        with pytest.raises(_collective.PeerTimeout, match="rank 1 did not connect within 0.5 s"):
            _collective.connect(0, [address, "unused:1"], listener, b"t" * 16, 0.5, ["rank 0", "rank 1"])
    finally:
        stranger.close()
        listener.close()


def test_an_unreachable_peer_is_named() -> None:
    listener, address = _collective.listen("127.0.0.1")
    listener.close()  # nobody listens there now
    with pytest.raises(_collective.PeerTimeout, match=rf"rank 0 could not be reached at {address} within 0.3 s"):
        _collective.connect(1, [address, "unused:1"], None, b"t" * 16, 0.3, ["rank 0", "rank 1"])
