#!/usr/bin/env python3
"""Writes the hand-made seeds of the fuzz corpus (files named seed-*).

The rest of each corpus directory is what libFuzzer's merge kept from longer
runs (tools/fuzz.sh --merge). The hand-made seeds are typical calls, laid out
in bytes the way the targets' readers (fuzz_support.hpp and each
<target>_fuzz.cpp) decode them, so that a fuzz run starts from realistic
problems and the corpus regression run covers them whatever the fuzzer found.

    python3 fuzz/seeds.py          (rewrites fuzz/corpus/*/seed-*)
"""
import os

HERE = os.path.dirname(os.path.abspath(__file__))


def real(v):
    """A grid value in -10 .. 10, step 0.5: byte 2v + 20 (< 160)."""
    b = int(round(2 * v + 20))
    assert 0 <= b <= 40 and (b - 20) / 2 == v, v
    return [b]


def reals(vs):
    return [b for v in vs for b in real(v)]


def count(v, lo):
    """count(lo, hi) and wild_count(lo, hi) read byte v - lo."""
    assert v >= lo
    return [v - lo]


TOL_1E7 = [0]  # Reader::tol(): index 0 is 1e-7
SCORES = [0.1, 0.2, 0.3, 0.5, 0.5, 0.7, 0.9, 0.0, -1.0, 2.0]


def score(v):
    return [SCORES.index(v)]


def column_major(rows):
    return [v for col in zip(*rows) for v in col]


def grid_x(n, shift):
    return [((i * 7 + shift) % 19) * 0.5 for i in range(n)]


def response(xs, kink):
    return [round(2 * (1 + 0.5 * x + (x - kink if x > kink else 0)) % 19) / 2 for x in xs]


def basis_seeds():
    seeds = {}
    # splinei_: knots 1, 3, 6 and x = -2, 0, 1, 2, 3, 4.5, 6, 8 (sorted flag 0).
    xs = [-2, 0, 1, 2, 3, 4.5, 6, 8]
    seeds["seed-splinei-three-knots"] = [0] + count(8, -2) + count(3, -3) + reals(xs) + reals([1, 3, 6]) + [0]
    # splinei_: descending and equal knots.
    seeds["seed-splinei-unordered-knots"] = [0] + count(3, -2) + count(3, -3) + reals([0, 2, 4]) + \
        reals([3, 1, 1]) + [0]
    # spline_: n = 3, two covariates, knot counts 1 and 0, ld = 2.
    seeds["seed-spline-two-covariates"] = [1] + count(3, -2) + count(2, -2) + count(2, -2) + [1] + [1, 0] + \
        reals([1, 2, 3, 5, 6, 7]) + reals([2, 9, 9, 9]) + count(0, -5)
    # spline_: a count above ldknots (not within: read as K + 2).
    seeds["seed-spline-count-above-ld"] = [1] + count(4, -2) + count(2, -2) + count(1, -2) + [0] + \
        count(3, -2) + count(0, -2) + reals([1, 2, 3, 4, 5, 6, 7, 8]) + reals([2, 4]) + count(7, -5)
    return seeds


def splinefit_seeds():
    seeds = {}
    n, ld = 12, 3
    x0, x1 = grid_x(n, 1), grid_x(n, 4)
    y = response(x0, 4)
    common = count(n, -2) + count(2, -2) + count(ld, -2)
    # Within the guarantees: counts 2 and 1, total 3 (byte 40 keeps it, 0 no extreme).
    seeds["seed-splinefit-valid"] = common + [1] + [2, 1] + [40] + [0] + TOL_1E7 + reals(y) + reals(x0 + x1) + \
        reals([3, 6, 9]) + [0] + reals([5, 9, 9]) + [0]
    # totknots one above the sum (not within: counts read as K + 2, then a delta of +1).
    seeds["seed-splinefit-wrong-total"] = common + [0] + [4, 3] + count(1, -3) + [0] + TOL_1E7 + reals(y) + \
        reals(x0 + x1) + reals([3, 6, 9]) + [0] + reals([5, 9, 9]) + [0]
    # Rank deficient: equal knots and a constant covariate.
    seeds["seed-splinefit-rank-deficient"] = common + [1] + [2, 0] + [40] + [0] + TOL_1E7 + reals(y) + \
        reals(x0 + [2] * n) + reals([4, 4, 9]) + [0] + reals([9, 9, 9]) + [0]
    return seeds


def group_bytes(n, cov, ld, xs, kink, knots, nknots, totknots, extra):
    """The data of one group in the order that the targets read them."""
    out = [b for k in nknots for b in extra(k)] + totknots
    out += reals(response(xs[:n], kink)) + reals(xs)
    for j in range(cov):
        out += reals(knots[j]) + [0]
    return out


def modelfit_seeds():
    seeds = {}
    n0, n1, cov, ld = 10, 9, 2, 3
    xa = grid_x(n0, 2) + grid_x(n0, 5)
    xb = grid_x(n1, 3) + grid_x(n1, 8)
    knots = [[3, 5, 7], [2, 4.5, 8]]
    head = count(n0, -1) + count(n1, -1) + count(cov, -1) + count(ld, -1) + count(ld, -1) + TOL_1E7

    def sel_run(entries, tail=None):
        b = [1 if tail is None else 2, 0 if tail is None else 1] + count(len(entries), 1) + \
            [e - 1 for e in entries]
        return b + (tail or [])

    def two(sel0, sel1, tk=(5, 5)):
        g0 = group_bytes(n0, cov, ld, xa, 4, knots, [3, 3], count(tk[0], -5), lambda k: count(k, -2))
        g1 = group_bytes(n1, cov, ld, xb, 6, knots, [3, 3], count(tk[1], -5), lambda k: count(k, -2))
        return head + g0 + sel0 + g1 + sel1

    seeds["seed-modelfit-runs"] = two(sel_run([1, 2]) + sel_run([3]), sel_run([2]) + [0])
    seeds["seed-modelfit-repeats-and-order"] = two(sel_run([3, 1]) + sel_run([2, 2]), sel_run([1, 2, 3]) + [0])
    # A run followed by -1 and 0 (kTail indices 1 and 0), and totknots below the selected total.
    seeds["seed-modelfit-negative-tail"] = two(sel_run([2], [1, 0]) + [0], sel_run([1, 3]) + sel_run([2]), (0, 1))
    # A zero inside a run: (2, 0, 3) counts two knots and names row 0.
    wild = [3] + count(2, -2) + count(0, -2) + count(3, -2)
    seeds["seed-modelfit-zero-inside-run"] = two(wild + [0], sel_run([1]) + [0])
    return seeds


def selic_seeds():
    seeds = {}
    n0, n1, cov, ld = 9, 8, 2, 4
    xa = grid_x(n0, 2) + grid_x(n0, 6)
    xb = grid_x(n1, 1) + grid_x(n1, 7)
    knots = [[2, 4, 6, 8], [1.5, 3, 5, 7]]
    scores = [0.5, 0.1, 0.3, 0.0, 0.2, 0.9, 0.5, 0.7]

    def scan(cutoffs, nk0, nk1, within=(0, 0), sort=0):
        head = count(n0, -1) + count(n1, -1) + count(cov, -1) + count(ld, -1) + count(ld, -1) + TOL_1E7 + \
            count(len(cutoffs), -1)
        out = head
        for (n, xs, kink, nk, w) in ((n0, xa, 4, nk0, within[0]), (n1, xb, 6, nk1, within[1])):
            extra = (lambda k: count(k, 0)) if w == 0 else (lambda k: count(k, -2))
            out += [w] + group_bytes(n, cov, ld, xs, kink, knots, nk, count(8, -3), extra)
            out += [b for s in scores for b in score(s)]
        out += [b for c in cutoffs for b in score(c)] + [sort]
        return out

    seeds["seed-selic-ascending"] = scan([0.1, 0.2, 0.3, 0.5, 0.9], [4, 3], [4, 4])
    # Out of order (sort byte 200 leaves them): stale rows stay in the working tables.
    seeds["seed-selic-out-of-order"] = scan([0.5, 0.2, 0.9, 0.1], [4, 4], [2, 4], sort=200)
    # Knot counts above the table (within byte 200: read as K + 2), clipped to ld.
    seeds["seed-selic-counts-above-rows"] = scan([0.3, 0.7], [6, 5], [4, 0], within=(200, 0))
    return seeds


def main():
    for target, make in (("basis", basis_seeds), ("splinefit", splinefit_seeds), ("modelfit", modelfit_seeds),
                         ("selic", selic_seeds)):
        d = os.path.join(HERE, "corpus", target)
        os.makedirs(d, exist_ok=True)
        for name, data in make().items():
            assert all(0 <= b <= 255 for b in data), name
            with open(os.path.join(d, name), "wb") as f:
                f.write(bytes(data))


if __name__ == "__main__":
    main()
