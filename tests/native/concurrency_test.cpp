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
#include <random>
#include <thread>
#include <vector>

#include "support/calls.hpp"

namespace {

using namespace quelmo_test;

constexpr int kThreads = 8;
constexpr int kRounds = 40;

// Problem `seed`: 1 to 3 covariates, a kinked response, every other
// candidate knot of each column selected (listed from row 1).
TwoGroups problem(int seed) {
    std::mt19937 rng(static_cast<unsigned>(seed) * 7919u + 17u);
    std::uniform_real_distribution<double> u(0.0, 10.0), s(0.0, 1.0);
    std::normal_distribution<double> e(0.0, 0.2);
    TwoGroups p;
    p.ncov = 1 + seed % 3;
    const int ncutoff = 3 + seed % 4;
    for (int g = 0; g < 2; ++g) {
        GroupData& d = p.g[g];
        d.n = 20 + 5 * seed + 3 * g;
        d.ld = 3 + (seed + g) % 3;
        for (int j = 0; j < p.ncov; ++j) d.nknots.push_back(d.ld - (j + g) % 2);
        for (int i = 0; i < d.n * p.ncov; ++i) d.x.push_back(u(rng));
        for (int i = 0; i < d.n; ++i) {
            const double a = d.x[i];
            d.y.push_back(1.0 + 0.4 * a + (a > 4.0 + g ? 1.5 * (a - 4.0 - g) : 0.0) + e(rng));
        }
        for (int j = 0; j < p.ncov; ++j)
            for (int l = 0; l < d.ld; ++l) {
                d.knots.push_back(10.0 * (l + 1) / (d.ld + 1));
                d.score.push_back(s(rng));
                d.sel.push_back(2 * l + 1 <= d.nknots[j] ? 2 * l + 1 : 0);
            }
    }
    for (int i = 0; i < ncutoff; ++i) p.cutoff.push_back((i + 1.0) / (ncutoff + 1));
    return p;
}

int selected(const GroupData& d) {
    int t = 0;
    for (int v : d.sel) t += v > 0;
    return t;
}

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
        return same_bits_all(basis1, o.basis1) && same_bits_all(basis, o.basis) && same_bits_all(coef, o.coef) &&
               same_bits_all(resid, o.resid) && same_bits_all(effects, o.effects) &&
               same_bits_all(rank_pivot, o.rank_pivot) && same_bits_all(crit0, o.crit0) &&
               same_bits_all(crit, o.crit) && same_bits_all(coef01, o.coef01) &&
               same_bits_all(resid01, o.resid01) && same_bits_all(effects01, o.effects01) &&
               same_bits_all(rank01, o.rank01) && same_bits_all(pivot01, o.pivot01) && same_bits_all(bic, o.bic) &&
               same_bits_all(aic, o.aic) && same_bits_all(sels, o.sels);
    }
};

Results run_all(const TwoGroups& p) {
    const GroupData &a = p.g[0], &b = p.g[1];
    Results r;
    // splinei_ on covariate 1 of group 0 with its knots.
    const int K = a.nknots[0];
    r.basis1.assign(static_cast<size_t>(a.n) * (K + 1), -1.0);
    splinei_(a.x.data(), &a.n, a.knots.data(), &K, r.basis1.data());

    int ignored = 0;
    r.basis.assign(static_cast<size_t>(a.n) * (a.total() + p.ncov), -1.0);
    spline_(a.x.data(), &a.n, &p.ncov, a.knots.data(), a.nknots.data(), &a.ld, &ignored, r.basis.data());

    const int ncol = p.ncov + a.total() + 1;
    int rank = -1;
    r.coef.assign(ncol, -1.0);
    r.rank_pivot.resize(ncol + 1);
    for (int k = 0; k < ncol; ++k) r.rank_pivot[k] = k + 1;
    r.resid.assign(a.n, -1.0);
    r.effects.assign(a.n, -1.0);
    run_splinefit(p, 0, FitPtrs{&rank, r.coef.data(), r.rank_pivot.data(), r.resid.data(), r.effects.data()});
    r.rank_pivot[ncol] = rank;

    r.crit0.assign(2, -1.0);
    run_modelfit0(p, a.sel.data(), b.sel.data(), &r.crit0[0], &r.crit0[1]);

    const int c0 = p.ncov + selected(a) + 1, c1 = p.ncov + selected(b) + 1;
    r.crit.assign(2, -1.0);
    r.coef01.assign(c0 + c1, -1.0);
    r.pivot01.resize(c0 + c1);
    for (int k = 0; k < c0; ++k) r.pivot01[k] = k + 1;
    for (int k = 0; k < c1; ++k) r.pivot01[c0 + k] = k + 1;
    r.resid01.assign(a.n + b.n, -1.0);
    r.effects01.assign(a.n + b.n, -1.0);
    r.rank01.assign(2, -1);
    run_modelfit(p, a.sel.data(), b.sel.data(),
                 FitPtrs{&r.rank01[0], r.coef01.data(), r.pivot01.data(), r.resid01.data(), r.effects01.data()},
                 FitPtrs{&r.rank01[1], r.coef01.data() + c0, r.pivot01.data() + c0, r.resid01.data() + a.n,
                         r.effects01.data() + a.n},
                 &r.crit[0], &r.crit[1]);

    const int ncutoff = static_cast<int>(p.cutoff.size());
    r.bic.assign(ncutoff + 1, -1.0);
    r.aic.assign(ncutoff + 1, -1.0);
    const size_t t0 = static_cast<size_t>(a.ld) * p.ncov, t1 = static_cast<size_t>(b.ld) * p.ncov;
    r.sels.assign(2 * (t0 + t1), -1);
    int* s = r.sels.data();
    run_selic(p, p.cutoff.data(), ncutoff, r.bic.data(), r.aic.data(), s, s + t0, s + t0 + t1, s + 2 * t0 + t1);
    return r;
}

TEST(Concurrency, ThreadsOnDisjointStorageMatchSerialCalls) {
    std::vector<TwoGroups> problems;
    std::vector<Results> serial;
    for (int t = 0; t < kThreads; ++t) problems.push_back(problem(t));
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
