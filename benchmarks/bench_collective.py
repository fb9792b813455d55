"""The Dask engines' histogram reduction at many workers, simulated on one
machine: bytes each process sends and receives per tree level, as a
function of workers W, partitions P, features F and bins B, and the time
of one level's reduction.

    python3.12 benchmarks/bench_collective.py [--workers 2 4 8 16] [--per-worker 1 4] [--features 32]
                                              [--bins 255] [--nodes 64] [--repeat 10] [--out results]

W processes (forked, one per simulated worker) connect as the engines of a
fit do (``vardelmoss._collective.connect``) and reduce one level's
histograms as the engines do (``reduce_by_feature``; with ``--method
slices``, the whole-histogram ``allreduce_histograms`` that the engines
use under monotonic constraints): ``--nodes`` nodes (64
is the smaller children of depth 7 of a depth-8 tree), each F features of
B + 1 slots of three float64 (gradient, hessian, count), for each of the P
= W x per-worker partitions, consecutive partitions on each worker (as
Dask places the partitions of one collection) or dealt in turn. The bytes are
the sockets' own counts (payload and framing) of the busiest process; the
time is the slowest process's, the median over --repeat levels, and on a
machine with fewer cores than W it measures the machine more than the
method. The prediction beside each row: an engine receives, of every sum
another worker sends (one per half of the partitions' addition tree that
the worker holds whole: one per worker when its partitions are
consecutive, one per partition when they are dealt), the rows of its own
features, and feature 0's sums once (by feature; with 2 workers feature 0
comes with the rest), or its slice (1/W) and then the
(W - 1) / W of the sums it does not own (slices), for one partition's
level of L bytes.

Results: ``collective.md`` and ``collective.json`` in --out
(``collective_slices.*`` with ``--method slices``).
"""

from __future__ import annotations

import argparse
import json
import multiprocessing as mp
import os
import sys
import time

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import common  # noqa: E402

from vardelmoss import _collective  # noqa: E402


def _parts(rank: int, size: int, per_worker: int, dealt: bool) -> list[int]:
    return [rank + size * i if dealt else rank * per_worker + i for i in range(per_worker)]


def _rank(rank: int, size: int, listeners, addresses, per_worker: int, dealt: bool, shape, nodes: int, repeat: int,
          starts, method: str, out) -> None:
    for r, s in enumerate(listeners):
        if r != rank:
            s.close()
    mesh = _collective.connect(rank, addresses, listeners[rank], b"bench-collectiv", 120.0,
                               [f"rank {r}" for r in range(size)])
    rng = np.random.default_rng(rank)
    parts = _parts(rank, size, per_worker, dealt)
    own = {p: [[rng.normal(size=shape) for _ in range(nodes)]] for p in parts}
    times, sent, received = [], [], []
    for _ in range(repeat + 1):  # the first level warms the buffers up
        mesh.allgather(None)  # every process starts the level together
        s1, r1 = mesh.bytes_sent, mesh.bytes_received
        start = time.perf_counter()
        if method == "slices":
            _collective.allreduce_histograms(mesh, own, size * per_worker)
        else:
            _collective.reduce_by_feature(mesh, own, size * per_worker, [starts])
        times.append(time.perf_counter() - start)
        sent.append(mesh.bytes_sent - s1)
        received.append(mesh.bytes_received - r1)
    mesh.close()
    out.put((rank, float(np.median(times[1:])), int(np.median(sent[1:])), int(np.median(received[1:]))))


def simulate(size: int, per_worker: int, dealt: bool, features: int, bins: int, nodes: int, repeat: int,
             method: str) -> dict:
    ctx = mp.get_context("fork")  # the children inherit the listening sockets
    listeners = [_collective.listen("127.0.0.1") for _ in range(size)]
    socks, addresses = [s for s, _ in listeners], [a for _, a in listeners]
    out = ctx.Queue()
    shape = (features * (bins + 1), 3)
    starts = np.arange(features + 1, dtype=np.int64) * (bins + 1)
    procs = [ctx.Process(target=_rank, args=(r, size, socks, addresses, per_worker, dealt, shape, nodes, repeat,
                                             starts, method, out))
             for r in range(size)]
    for p in procs:
        p.start()
    for s in socks:
        s.close()
    rows = [out.get(timeout=600) for _ in procs]
    for p in procs:
        p.join()
    level = nodes * shape[0] * shape[1] * 8
    n_parts = size * per_worker
    # The halves of the shards' tree each worker holds whole travel as one
    # sum each: the busiest owner receives a slice of every other worker's.
    held = [len(_collective.whole_halves(0, n_parts, set(_parts(r, size, per_worker, dealt)))) for r in range(size)]
    if method == "slices":
        predicted = level * (max(sum(held) - h for h in held) / size + (size - 1) / size)
    else:
        cuts = _collective.feature_cuts(starts, size)
        forward = _collective.forwards_first(size)
        share = [sum(b - a for a, b in _collective.owned_rows(starts, cuts, r, first=not forward)) / starts[-1]
                 for r in range(size)]
        # Forwarded, feature 0's sums come once, from its owner (rank 0).
        first = [(starts[1] - starts[0]) / starts[-1] if forward and r > 0 and cuts[r] < cuts[r + 1] else 0.0
                 for r in range(size)]
        predicted = level * max((sum(held) - h) * f + x for h, f, x in zip(held, share, first))
    return {"workers": size, "partitions": n_parts, "placement": "dealt" if dealt else "consecutive",
            "method": method,
            "features": features, "bins": bins, "nodes": nodes,
            "level_bytes": level, "predicted_received": predicted,
            "max_received": max(r[3] for r in rows), "max_sent": max(r[2] for r in rows),
            "level_s": max(r[1] for r in rows)}


def table(results: list[dict]) -> str:
    lines = ["| workers W | partitions P | placement | one partition's level L, MB | busiest received, MB | / L "
             "| predicted / L | busiest sent, MB | level ms |", "|---|---|---|---|---|---|---|---|---|"]
    for r in results:
        mb = r["level_bytes"] / 1e6
        lines.append(f"| {r['workers']} | {r['partitions']} | {r['placement']} | {mb:.2f} | {r['max_received'] / 1e6:.2f} | "
                     f"{r['max_received'] / r['level_bytes']:.2f} | {r['predicted_received'] / r['level_bytes']:.2f} "
                     f"| {r['max_sent'] / 1e6:.2f} | {r['level_s'] * 1e3:.1f} |")
    return "\n".join(lines)


def main() -> None:
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--workers", type=int, nargs="*", default=[2, 4, 8, 16])
    ap.add_argument("--per-worker", type=int, nargs="*", default=[1, 4])
    ap.add_argument("--features", type=int, default=32)
    ap.add_argument("--bins", type=int, default=255)
    ap.add_argument("--nodes", type=int, default=64)
    ap.add_argument("--repeat", type=int, default=10)
    ap.add_argument("--method", choices=["feature", "slices"], default="feature",
                    help="by feature (the engines' reduction) or in slices of whole histograms")
    ap.add_argument("--out", default=os.path.join(os.path.dirname(HERE), "results"))
    args = ap.parse_args()
    results = []
    for per_worker in args.per_worker:
        for dealt in ([False, True] if per_worker > 1 else [False]):
            for size in args.workers:
                r = simulate(size, per_worker, dealt, args.features, args.bins, args.nodes, args.repeat, args.method)
                print(f"W={size:3d} P={r['partitions']:3d} {r['placement']:>11}: busiest received "
                      f"{r['max_received'] / 1e6:7.2f} MB ({r['max_received'] / r['level_bytes']:.2f} L), level "
                      f"{r['level_s'] * 1e3:6.1f} ms", flush=True)
                results.append(r)
    flags = "".join([f" --workers {' '.join(map(str, args.workers))}" if args.workers != [2, 4, 8, 16] else "",
                     f" --per-worker {' '.join(map(str, args.per_worker))}" if args.per_worker != [1, 4] else "",
                     f" --features {args.features}" if args.features != 32 else "",
                     f" --bins {args.bins}" if args.bins != 255 else "",
                     f" --nodes {args.nodes}" if args.nodes != 64 else "",
                     f" --method {args.method}" if args.method != "feature" else ""])
    text = "\n".join([
        "# The Dask engines' histogram reduction, simulated with W worker processes on one machine", "",
        f"{common.machine_line()}.",
        f"Command: `python3.12 benchmarks/bench_collective.py{flags}`. One level: {args.nodes} nodes of "
        f"{args.features} features x {args.bins + 1} slots x 3 float64 per partition; bytes of the busiest "
        "process per level (socket counts); level time of the slowest process, median of "
        f"{args.repeat} levels (the processes share this machine's cores).", "", table(results), "",
        "- Placement: consecutive partitions on one worker (0 to P/W - 1 on the first), or dealt in turn (0, W, "
        "2W, ... on the first).",
        "- Predicted, where h counts the sums the other workers send (one per half of the partitions' tree "
        "(`_shard.add`) that a worker holds whole, so one per worker for consecutive partitions and one per "
        "partition when they are dealt): "
        + ("L x (h / W + (W - 1) / W), the slice of each sum an engine owns, then the sums it does not own."
           if args.method == "slices" else
           "L x h x (its features' share of the rows): an engine receives its own features of each sum. Every "
           "search also reads feature 0, for the node's totals: with 2 workers it comes with the rest (its share "
           "is then counted in), with more its owner forwards its sums (L / F more, once).")
        + " The driver of the earliest design received P x L per level.", ""])
    common.write_results(args.out, "collective" if args.method == "feature" else "collective_slices", text, results)
    print("\n" + text)


if __name__ == "__main__":
    main()
