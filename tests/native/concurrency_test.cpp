// Calls on disjoint storage from several threads at once give exactly the
// results of the same calls made one after another: the library keeps no
// writable state outside its arguments and the scratch of each call.
//
// Each thread owns a problem of its own size (so that the scratch of
// concurrent calls differs in size too) and runs every entry point on it
// repeatedly while the other threads do the same; every result must equal,
// bit for bit, the one computed serially before the threads start. The
// ThreadSanitizer build runs this test as well (tools/test.sh).
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstring>
#include <random>
#include <thread>
#include <vector>

#include "quelmo.h"

namespace {

constexpr int kThreads = 8;
constexpr int kRounds = 40;

struct Problem {
    int n[2], ncov, ld[2], ncutoff;
    int totknots[2];
    double tol = 1e-7;
    std::vector<int> nknots[2], sel[2];
    std::vector<double> y[2], x[2], knots[2], score[2], cutoff;

    explicit Problem(int seed) {
        std::mt19937 rng(static_cast<unsigned>(seed) * 7919u + 17u);
        std::uniform_real_distribution<double> u(0.0, 10.0), s(0.0, 1.0);
        std::normal_distribution<double> e(0.0, 0.2);
        ncov = 1 + seed % 3;
        ncutoff = 3 + seed % 4;
        for (int g = 0; g < 2; ++g) {
            n[g] = 20 + 5 * seed + 3 * g;
            ld[g] = 3 + (seed + g) % 3;
            totknots[g] = 0;
            for (int j = 0; j < ncov; ++j) {
                nknots[g].push_back(ld[g] - (j + g) % 2);
                totknots[g] += nknots[g].back();
            }
            for (int i = 0; i < n[g] * ncov; ++i) x[g].push_back(u(rng));
            for (int i = 0; i < n[g]; ++i) {
                const double a = x[g][i];
                y[g].push_back(1.0 + 0.4 * a + (a > 4.0 + g ? 1.5 * (a - 4.0 - g) : 0.0) + e(rng));
            }
            for (int j = 0; j < ncov; ++j)
                for (int l = 0; l < ld[g]; ++l) {
                    knots[g].push_back(10.0 * (l + 1) / (ld[g] + 1));
                    score[g].push_back(s(rng));
                    // Every other candidate knot of each column, listed from row 1.
                    sel[g].push_back(2 * l + 1 <= nknots[g][j] ? 2 * l + 1 : 0);
                }
        }
        for (int i = 0; i < ncutoff; ++i) cutoff.push_back((i + 1.0) / (ncutoff + 1));
    }
    int selected(int g) const {
        int t = 0;
        for (int v : sel[g]) t += v > 0;
        return t;
    }
};

// Everything the entry points write for one problem, in one flat record so
// that two runs compare with one memcmp per array.
struct Results {
    std::vector<double> basis1, basis, coef, resid, effects;
    std::vector<int> rank_pivot;
    std::vector<double> crit0, crit, coef01, resid01, effects01;
    std::vector<int> rank01, pivot01;
    std::vector<double> bic, aic;
    std::vector<int> sels;

    bool operator==(const Results& o) const {
        auto same = [](const auto& a, const auto& b) {
            return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(a[0])) == 0;
        };
        return same(basis1, o.basis1) && same(basis, o.basis) && same(coef, o.coef) && same(resid, o.resid) &&
               same(effects, o.effects) && same(rank_pivot, o.rank_pivot) && same(crit0, o.crit0) &&
               same(crit, o.crit) && same(coef01, o.coef01) && same(resid01, o.resid01) &&
               same(effects01, o.effects01) && same(rank01, o.rank01) && same(pivot01, o.pivot01) &&
               same(bic, o.bic) && same(aic, o.aic) && same(sels, o.sels);
    }
};

Results run_all(Problem& p) {
    Results r;
    // splinei_ on covariate 1 of group 0 with its knots.
    const int K = p.nknots[0][0];
    r.basis1.assign(static_cast<size_t>(p.n[0]) * (K + 1), -1.0);
    splinei_(p.x[0].data(), &p.n[0], p.knots[0].data(), &K, r.basis1.data());

    int ignored = 0;
    r.basis.assign(static_cast<size_t>(p.n[0]) * (p.totknots[0] + p.ncov), -1.0);
    spline_(p.x[0].data(), &p.n[0], &p.ncov, p.knots[0].data(), p.nknots[0].data(), &p.ld[0], &ignored,
            r.basis.data());

    const int ncol = p.ncov + p.totknots[0] + 1;
    int rank = -1;
    r.coef.assign(ncol, -1.0);
    r.rank_pivot.resize(ncol + 1);
    for (int k = 0; k < ncol; ++k) r.rank_pivot[k] = k + 1;
    r.resid.assign(p.n[0], -1.0);
    r.effects.assign(p.n[0], -1.0);
    splinefit_(p.y[0].data(), p.x[0].data(), &p.n[0], &p.ncov, p.knots[0].data(), p.nknots[0].data(), &p.ld[0],
               &p.totknots[0], &p.tol, &rank, r.coef.data(), r.rank_pivot.data(), r.resid.data(), r.effects.data());
    r.rank_pivot[ncol] = rank;

    r.crit0.assign(2, -1.0);
    modelfit0_(p.y[0].data(), p.y[1].data(), p.x[0].data(), p.x[1].data(), &p.n[0], &p.n[1], &p.ncov, &p.tol,
               p.knots[0].data(), p.nknots[0].data(), &p.ld[0], &p.totknots[0], p.knots[1].data(),
               p.nknots[1].data(), &p.ld[1], &p.totknots[1], p.sel[0].data(), p.sel[1].data(), &r.crit0[0],
               &r.crit0[1]);

    const int c0 = p.ncov + p.selected(0) + 1, c1 = p.ncov + p.selected(1) + 1;
    r.crit.assign(2, -1.0);
    r.coef01.assign(c0 + c1, -1.0);
    r.pivot01.resize(c0 + c1);
    for (int k = 0; k < c0; ++k) r.pivot01[k] = k + 1;
    for (int k = 0; k < c1; ++k) r.pivot01[c0 + k] = k + 1;
    r.resid01.assign(p.n[0] + p.n[1], -1.0);
    r.effects01.assign(p.n[0] + p.n[1], -1.0);
    r.rank01.assign(2, -1);
    modelfit_(p.y[0].data(), p.y[1].data(), p.x[0].data(), p.x[1].data(), &p.n[0], &p.n[1], &p.ncov, &p.tol,
              p.knots[0].data(), p.nknots[0].data(), &p.ld[0], &p.totknots[0], &r.rank01[0], p.knots[1].data(),
              p.nknots[1].data(), &p.ld[1], &p.totknots[1], &r.rank01[1], p.sel[0].data(), p.sel[1].data(),
              r.coef01.data(), r.pivot01.data(), r.coef01.data() + c0, r.pivot01.data() + c0, r.resid01.data(),
              r.resid01.data() + p.n[0], r.effects01.data(), r.effects01.data() + p.n[0], &r.crit[0], &r.crit[1]);

    r.bic.assign(p.ncutoff + 1, -1.0);
    r.aic.assign(p.ncutoff + 1, -1.0);
    const size_t t0 = static_cast<size_t>(p.ld[0]) * p.ncov, t1 = static_cast<size_t>(p.ld[1]) * p.ncov;
    r.sels.assign(2 * (t0 + t1), -1);
    int* s = r.sels.data();
    selic_(p.y[0].data(), p.y[1].data(), p.x[0].data(), p.x[1].data(), &p.n[0], &p.n[1], &p.ncov, &p.tol,
           p.knots[0].data(), p.nknots[0].data(), &p.ld[0], &p.totknots[0], p.knots[1].data(), p.nknots[1].data(),
           &p.ld[1], &p.totknots[1], p.score[0].data(), p.score[1].data(), p.cutoff.data(), &p.ncutoff,
           r.bic.data(), r.aic.data(), s, s + t0, s + t0 + t1, s + 2 * t0 + t1);
    return r;
}

TEST(Concurrency, ThreadsOnDisjointStorageMatchSerialCalls) {
    std::vector<Problem> problems;
    std::vector<Results> serial;
    for (int t = 0; t < kThreads; ++t) problems.emplace_back(t);
    for (int t = 0; t < kThreads; ++t) serial.push_back(run_all(problems[t]));
    // The serial results are real fits, not marks of failure.
    for (const Results& r : serial) {
        ASSERT_TRUE(std::isfinite(r.crit0[0]) && std::isfinite(r.crit0[1]));
        ASSERT_EQ(r.crit0, r.crit);
        for (double v : r.bic) ASSERT_TRUE(std::isfinite(v));
    }

    std::atomic<int> ready{0};
    std::vector<int> mismatches(kThreads, 0);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            // Start together, so that the calls overlap.
            ready.fetch_add(1);
            while (ready.load() < kThreads) std::this_thread::yield();
            for (int round = 0; round < kRounds; ++round) {
                if (!(run_all(problems[t]) == serial[t])) ++mismatches[t];
            }
        });
    }
    for (auto& th : threads) th.join();
    for (int t = 0; t < kThreads; ++t) EXPECT_EQ(mismatches[t], 0) << "thread " << t;

    // And the serial calls again, after all that: the same once more.
    for (int t = 0; t < kThreads; ++t) EXPECT_TRUE(run_all(problems[t]) == serial[t]) << "problem " << t;
    RecordProperty("threads", kThreads);
    RecordProperty("calls", kThreads * kRounds * 6);
}

}  // namespace
