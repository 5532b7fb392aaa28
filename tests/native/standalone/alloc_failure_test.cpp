// Memory exhaustion. This program replaces the global allocator (every form
// of operator new and delete) so that a chosen allocation request fails, and
// then, for each routine that takes scratch from the heap, fails the 1st
// request of a call, then the 2nd, and so on, until a call completes without
// reaching the failure: every allocation site of the call is hit once. Each
// failing call must return normally (no crash, no exception), must not write
// through the array it did not get (ASan and the guard zones would show it),
// and must flag the failure in its outputs as the library documents:
//   splinefit_  rank 0, residuals and effects NaN, coef and pivot untouched;
//   modelfit0_  both criteria NaN;
//   modelfit_   both criteria NaN, both groups marked failed as above;
//   selic_      every bic and aic entry NaN, the four tables untouched.
// The last call, which hits no failure, must give exactly the results of a
// call without any failure. A second pass makes every request from the k-th
// on fail (memory that stays exhausted), with the same expectations.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "../../../fuzz/fuzz_support.hpp"
#include "quelmo.h"

// ---------------------------------------------------------------------------
// The allocator. Only requests made while armed are counted, so the test's own
// allocations never interfere.
namespace {

std::atomic<bool> g_armed{false};
std::atomic<long> g_requests{0};
std::atomic<long> g_fail_at{0};
std::atomic<bool> g_fail_after{false};  // also fail every request after the k-th
std::atomic<long> g_failures{0};

bool refuse() noexcept {
    if (!g_armed.load()) return false;
    const long k = ++g_requests;
    const long at = g_fail_at.load();
    if (k == at || (g_fail_after.load() && k > at)) {
        ++g_failures;
        return true;
    }
    return false;
}

void* plain(std::size_t n) noexcept { return refuse() ? nullptr : std::malloc(n ? n : 1); }

void* aligned(std::size_t n, std::align_val_t al) noexcept {
    if (refuse()) return nullptr;
    void* p = nullptr;
    const std::size_t a = static_cast<std::size_t>(al) < sizeof(void*) ? sizeof(void*) : static_cast<std::size_t>(al);
    return posix_memalign(&p, a, n ? n : 1) == 0 ? p : nullptr;
}

void* or_throw(void* p) {
    if (!p) throw std::bad_alloc();
    return p;
}

}  // namespace

void* operator new(std::size_t n) { return or_throw(plain(n)); }
void* operator new[](std::size_t n) { return or_throw(plain(n)); }
void* operator new(std::size_t n, const std::nothrow_t&) noexcept { return plain(n); }
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept { return plain(n); }
void* operator new(std::size_t n, std::align_val_t a) { return or_throw(aligned(n, a)); }
void* operator new[](std::size_t n, std::align_val_t a) { return or_throw(aligned(n, a)); }
void* operator new(std::size_t n, std::align_val_t a, const std::nothrow_t&) noexcept { return aligned(n, a); }
void* operator new[](std::size_t n, std::align_val_t a, const std::nothrow_t&) noexcept { return aligned(n, a); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t, const std::nothrow_t&) noexcept { std::free(p); }

namespace {

using quelmo_fuzz::Guarded;

// Runs `call` with the k-th request failing (and, with `after`, every later
// one), and says whether the failure was reached.
template <class Call>
bool with_failure_at(long k, bool after, Call&& call) {
    g_requests = 0;
    g_failures = 0;
    g_fail_at = k;
    g_fail_after = after;
    g_armed = true;
    bool threw = false;
    try {
        call();
    } catch (...) {
        threw = true;
    }
    g_armed = false;
    EXPECT_FALSE(threw) << "an exception left the library with request " << k << " failing";
    return g_failures.load() > 0;
}

// Counts the requests of one call without failing any.
template <class Call>
long requests_of(Call&& call) {
    g_requests = 0;
    g_fail_at = 0;
    g_fail_after = false;
    g_armed = true;
    call();
    g_armed = false;
    return g_requests.load();
}

constexpr int kNcov = 2;
constexpr int kLd = 4;

// Two groups on a smooth grid with candidate knots at 2, 4, 6, 8 and scores
// that spread the knots over the cut-offs; 30 and 24 rows unless asked.
struct Problem {
    int n[2];
    int ncov = kNcov, ld[2] = {kLd, kLd};
    int nknots[2][kNcov] = {{4, 3}, {4, 4}};
    int totknots[2] = {7, 8};
    double tol = 1e-7;
    std::vector<double> y[2], x[2], knots[2], score[2];
    std::vector<int> sel[2];
    std::vector<double> cutoff = {0.15, 0.35, 0.55, 0.75, 0.95};
    int ncutoff = 5;

    explicit Problem(int n0 = 30, int n1 = 24) : n{n0, n1} {
        for (int g = 0; g < 2; ++g) {
            for (int j = 0; j < kNcov; ++j)
                for (int i = 0; i < n[g]; ++i) x[g].push_back(std::fmod(0.37 * (i + 1) * (j + 2 + g), 10.0));
            for (int i = 0; i < n[g]; ++i) {
                const double a = x[g][i], b = x[g][n[g] + i];
                y[g].push_back(1.0 + 0.3 * a + (a > 5 ? a - 5 : 0) - 0.2 * b + 0.01 * ((i * 7) % 5));
            }
            for (int j = 0; j < kNcov; ++j)
                for (int l = 0; l < kLd; ++l) {
                    knots[g].push_back(2.0 * (l + 1));
                    score[g].push_back(0.1 + 0.2 * ((l + j + g) % 5));
                }
            // Knots 1 and 3 of covariate 1, knot 2 of covariate 2.
            sel[g] = {1, 3, 0, 0, 2, 0, 0, 0};
        }
    }
};

struct FitOut {
    Guarded<int> rank{1};
    Guarded<double> coef, resid, effects;
    Guarded<int> pivot;
    FitOut(std::ptrdiff_t ncol, std::ptrdiff_t n) : coef(ncol), resid(n), effects(n), pivot(ncol) {
        for (std::ptrdiff_t k = 0; k < ncol; ++k) pivot[k] = static_cast<int>(k + 1);
    }
    bool same_as(const FitOut& o) const {
        return rank.same_as(o.rank) && coef.same_as(o.coef) && resid.same_as(o.resid) &&
               effects.same_as(o.effects) && pivot.same_as(o.pivot);
    }
    // The mark of a fit that was not made.
    void expect_failed(const std::string& where) const {
        EXPECT_EQ(rank[0], 0) << where;
        for (std::ptrdiff_t i = 0; i < resid.size(); ++i) {
            EXPECT_TRUE(std::isnan(resid[i]) && std::isnan(effects[i])) << where << ", row " << i;
        }
        EXPECT_TRUE(coef.all_untouched()) << where;
        for (std::ptrdiff_t k = 0; k < pivot.size(); ++k) EXPECT_EQ(pivot[k], k + 1) << where;
        EXPECT_TRUE(rank.guards_intact() && coef.guards_intact() && resid.guards_intact() &&
                    effects.guards_intact() && pivot.guards_intact())
            << where;
    }
};

// Fails the k-th request for k = 1, 2, ... (and then every request from the
// k-th on) until a call reaches no failure; checks each failing call with
// `failed` and the last one against `reference`. Returns the sites covered.
template <class Out, class Call, class Failed, class Same>
long every_site(const char* name, Call&& call, Failed&& failed, Same&& same) {
    Out reference = call.fresh();
    const long requests = requests_of([&] { call(reference); });
    long sites = 0;
    for (int after = 0; after < 2; ++after) {
        for (long k = 1;; ++k) {
            Out out = call.fresh();
            const bool hit = with_failure_at(k, after != 0, [&] { call(out); });
            const std::string where = std::string(name) + (after ? ", requests from " : ", request ") +
                                      std::to_string(k) + " failing";
            if (!hit) {
                EXPECT_TRUE(same(out, reference)) << name << ": the call after the last site differs";
                if (!after) sites = k - 1;
                EXPECT_EQ(k - 1, requests) << where;
                break;
            }
            failed(out, where);
            if (k > 1000) {
                ADD_FAILURE() << name << ": no end to the allocation sites";
                break;
            }
        }
    }
    std::printf("[ sites    ] %s: %ld allocation sites, each failed alone and with every later one\n", name, sites);
    ::testing::Test::RecordProperty(std::string(name) + "_allocation_sites", static_cast<int>(sites));
    return sites;
}

TEST(AllocationFailure, SplinefitMarksTheFitAsNotMade) {
    Problem p;
    const int g = 0;
    const std::ptrdiff_t ncol = p.ncov + p.totknots[g] + 1;
    struct Call {
        Problem& p;
        std::ptrdiff_t ncol;
        FitOut fresh() const { return FitOut(ncol, p.n[0]); }
        void operator()(FitOut& o) const {
            splinefit_(p.y[0].data(), p.x[0].data(), &p.n[0], &p.ncov, p.knots[0].data(), p.nknots[0], &p.ld[0],
                       &p.totknots[0], &p.tol, o.rank.data(), o.coef.data(), o.pivot.data(), o.resid.data(),
                       o.effects.data());
        }
    } call{p, ncol};
    const Problem before = p;
    const long sites = every_site<FitOut>(
        "splinefit_", call, [](const FitOut& o, const std::string& where) { o.expect_failed(where); },
        [](const FitOut& a, const FitOut& b) { return a.same_as(b); });
    EXPECT_GE(sites, 3);  // the design matrix and dqrls's two arrays
    EXPECT_EQ(p.y[0], before.y[0]);
    EXPECT_EQ(p.x[0], before.x[0]);
    EXPECT_EQ(p.knots[0], before.knots[0]);
}

struct Crit {
    Guarded<double> bic{1}, aic{1};
    bool same_as(const Crit& o) const { return bic.same_as(o.bic) && aic.same_as(o.aic); }
};

TEST(AllocationFailure, ModelfitZeroGivesNaNCriteria) {
    Problem p;
    struct Call {
        Problem& p;
        Crit fresh() const { return Crit(); }
        void operator()(Crit& o) const {
            modelfit0_(p.y[0].data(), p.y[1].data(), p.x[0].data(), p.x[1].data(), &p.n[0], &p.n[1], &p.ncov, &p.tol,
                       p.knots[0].data(), p.nknots[0], &p.ld[0], &p.totknots[0], p.knots[1].data(), p.nknots[1],
                       &p.ld[1], &p.totknots[1], p.sel[0].data(), p.sel[1].data(), o.bic.data(), o.aic.data());
        }
    } call{p};
    const Problem before = p;
    const long sites = every_site<Crit>(
        "modelfit0_", call,
        [](const Crit& o, const std::string& where) {
            EXPECT_TRUE(std::isnan(o.bic[0]) && std::isnan(o.aic[0])) << where;
            EXPECT_TRUE(o.bic.guards_intact() && o.aic.guards_intact()) << where;
        },
        [](const Crit& a, const Crit& b) { return a.same_as(b); });
    EXPECT_GE(sites, 2);
    for (int g = 0; g < 2; ++g) {
        EXPECT_EQ(p.y[g], before.y[g]);
        EXPECT_EQ(p.x[g], before.x[g]);
        EXPECT_EQ(p.knots[g], before.knots[g]);
        EXPECT_EQ(p.sel[g], before.sel[g]);
    }
}

struct FullOut {
    FitOut fit0, fit1;
    Crit crit;
    FullOut(std::ptrdiff_t ncol, const int n[2]) : fit0(ncol, n[0]), fit1(ncol, n[1]) {}
    bool same_as(const FullOut& o) const {
        return fit0.same_as(o.fit0) && fit1.same_as(o.fit1) && crit.same_as(o.crit);
    }
};

// Either group may need the larger scratch: when group 1's design is the
// larger one, a failure to grow the scratch for it must not leave group 0's
// fit behind in the caller's arrays.
TEST(AllocationFailure, ModelfitMarksBothGroupsFailed) {
    for (const auto& rows : {std::pair<int, int>{30, 24}, {10, 40}, {40, 10}}) {
        SCOPED_TRACE("n0 = " + std::to_string(rows.first) + ", n1 = " + std::to_string(rows.second));
        Problem p(rows.first, rows.second);
        // Three knots chosen in each group: ncov + 3 + 1 coefficients.
        const std::ptrdiff_t ncol = p.ncov + 3 + 1;
        struct Call {
            Problem& p;
            std::ptrdiff_t ncol;
            FullOut fresh() const { return FullOut(ncol, p.n); }
            void operator()(FullOut& o) const {
                modelfit_(p.y[0].data(), p.y[1].data(), p.x[0].data(), p.x[1].data(), &p.n[0], &p.n[1], &p.ncov,
                          &p.tol, p.knots[0].data(), p.nknots[0], &p.ld[0], &p.totknots[0], o.fit0.rank.data(),
                          p.knots[1].data(), p.nknots[1], &p.ld[1], &p.totknots[1], o.fit1.rank.data(),
                          p.sel[0].data(), p.sel[1].data(), o.fit0.coef.data(), o.fit0.pivot.data(),
                          o.fit1.coef.data(), o.fit1.pivot.data(), o.fit0.resid.data(), o.fit1.resid.data(),
                          o.fit0.effects.data(), o.fit1.effects.data(), o.crit.bic.data(), o.crit.aic.data());
            }
        } call{p, ncol};
        const long sites = every_site<FullOut>(
            "modelfit_", call,
            [](const FullOut& o, const std::string& where) {
                EXPECT_TRUE(std::isnan(o.crit.bic[0]) && std::isnan(o.crit.aic[0])) << where;
                o.fit0.expect_failed(where + ", group 0");
                o.fit1.expect_failed(where + ", group 1");
            },
            [](const FullOut& a, const FullOut& b) { return a.same_as(b); });
        EXPECT_GE(sites, 2);

        // The criteria of the completed call are modelfit0_'s.
        FullOut full = call.fresh();
        call(full);
        Crit zero;
        modelfit0_(p.y[0].data(), p.y[1].data(), p.x[0].data(), p.x[1].data(), &p.n[0], &p.n[1], &p.ncov, &p.tol,
                   p.knots[0].data(), p.nknots[0], &p.ld[0], &p.totknots[0], p.knots[1].data(), p.nknots[1],
                   &p.ld[1], &p.totknots[1], p.sel[0].data(), p.sel[1].data(), zero.bic.data(), zero.aic.data());
        EXPECT_TRUE(full.crit.same_as(zero));
        EXPECT_TRUE(std::isfinite(zero.bic[0]) && std::isfinite(zero.aic[0]));
    }
}

struct ScanOut {
    Guarded<double> bic, aic;
    Guarded<int> bicsel0, bicsel1, aicsel0, aicsel1;
    explicit ScanOut(std::ptrdiff_t fits)
        : bic(fits), aic(fits), bicsel0(kLd * kNcov), bicsel1(kLd * kNcov), aicsel0(kLd * kNcov),
          aicsel1(kLd * kNcov) {}
    bool same_as(const ScanOut& o) const {
        return bic.same_as(o.bic) && aic.same_as(o.aic) && bicsel0.same_as(o.bicsel0) &&
               bicsel1.same_as(o.bicsel1) && aicsel0.same_as(o.aicsel0) && aicsel1.same_as(o.aicsel1);
    }
};

TEST(AllocationFailure, SelicGivesNaNCriteriaAndLeavesTheTables) {
    Problem p;
    struct Call {
        Problem& p;
        ScanOut fresh() const { return ScanOut(p.ncutoff + 1); }
        void operator()(ScanOut& o) const {
            selic_(p.y[0].data(), p.y[1].data(), p.x[0].data(), p.x[1].data(), &p.n[0], &p.n[1], &p.ncov, &p.tol,
                   p.knots[0].data(), p.nknots[0], &p.ld[0], &p.totknots[0], p.knots[1].data(), p.nknots[1],
                   &p.ld[1], &p.totknots[1], p.score[0].data(), p.score[1].data(), p.cutoff.data(), &p.ncutoff,
                   o.bic.data(), o.aic.data(), o.bicsel0.data(), o.bicsel1.data(), o.aicsel0.data(),
                   o.aicsel1.data());
        }
    } call{p};
    const Problem before = p;
    const long sites = every_site<ScanOut>(
        "selic_", call,
        [](const ScanOut& o, const std::string& where) {
            // All or nothing: no entry may look like a result.
            for (std::ptrdiff_t i = 0; i < o.bic.size(); ++i)
                EXPECT_TRUE(std::isnan(o.bic[i]) && std::isnan(o.aic[i])) << where << ", entry " << i;
            EXPECT_TRUE(o.bic.guards_intact() && o.aic.guards_intact()) << where;
            for (const Guarded<int>* t : {&o.bicsel0, &o.bicsel1, &o.aicsel0, &o.aicsel1})
                EXPECT_TRUE(t->all_untouched() && t->guards_intact()) << where;
        },
        [](const ScanOut& a, const ScanOut& b) { return a.same_as(b); });
    EXPECT_GE(sites, 2);
    for (int g = 0; g < 2; ++g) {
        EXPECT_EQ(p.score[g], before.score[g]);
        EXPECT_EQ(p.knots[g], before.knots[g]);
    }
    EXPECT_EQ(p.cutoff, before.cutoff);

    // The scan that completes is a real one: finite criteria, knots chosen.
    ScanOut ok = call.fresh();
    call(ok);
    for (std::ptrdiff_t i = 0; i < ok.bic.size(); ++i) EXPECT_TRUE(std::isfinite(ok.bic[i])) << i;
}

}  // namespace
