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

#include "quelmo.h"
#include "support/calls.hpp"
#include "support/fit_out.hpp"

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

using namespace quelmo_test;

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
// that spread the knots over the cut-offs; 30 and 24 rows unless asked. Each
// group selects knots 1 and 3 of covariate 1 and knot 2 of covariate 2.
TwoGroups problem(int n0 = 30, int n1 = 24) {
    TwoGroups p;
    p.ncov = kNcov;
    p.tol = 1e-7;
    const int n[2] = {n0, n1};
    const std::vector<int> nknots[2] = {{4, 3}, {4, 4}};
    for (int g = 0; g < 2; ++g) {
        GroupData& d = p.g[g];
        d.n = n[g];
        d.ld = kLd;
        d.nknots = nknots[g];
        for (int j = 0; j < kNcov; ++j)
            for (int i = 0; i < n[g]; ++i) d.x.push_back(std::fmod(0.37 * (i + 1) * (j + 2 + g), 10.0));
        for (int i = 0; i < n[g]; ++i) {
            const double a = d.x[i], b = d.x[n[g] + i];
            d.y.push_back(1.0 + 0.3 * a + (a > 5 ? a - 5 : 0) - 0.2 * b + 0.01 * ((i * 7) % 5));
        }
        for (int j = 0; j < kNcov; ++j)
            for (int l = 0; l < kLd; ++l) {
                d.knots.push_back(2.0 * (l + 1));
                d.score.push_back(0.1 + 0.2 * ((l + j + g) % 5));
            }
        d.sel = {1, 3, 0, 0, 2, 0, 0, 0};
    }
    p.cutoff = {0.15, 0.35, 0.55, 0.75, 0.95};
    return p;
}

// The inputs of a call come back as they were.
void expect_inputs_kept(const TwoGroups& p, const TwoGroups& before) {
    for (int g = 0; g < 2; ++g) {
        EXPECT_EQ(p.g[g].y, before.g[g].y);
        EXPECT_EQ(p.g[g].x, before.g[g].x);
        EXPECT_EQ(p.g[g].knots, before.g[g].knots);
        EXPECT_EQ(p.g[g].score, before.g[g].score);
        EXPECT_EQ(p.g[g].sel, before.g[g].sel);
    }
    EXPECT_EQ(p.cutoff, before.cutoff);
}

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
    const TwoGroups p = problem();
    struct Call {
        const TwoGroups& p;
        FitOut fresh() const { return FitOut(p.ncov + p.g[0].total() + 1, p.g[0].n); }
        void operator()(FitOut& o) const { run_splinefit(p, 0, o.ptrs()); }
    } call{p};
    const TwoGroups before = p;
    const long sites = every_site<FitOut>(
        "splinefit_", call, [](const FitOut& o, const std::string& where) { EXPECT_TRUE(o.marked_failed()) << where; },
        [](const FitOut& a, const FitOut& b) { return a.same_as(b); });
    EXPECT_GE(sites, 3);  // the design matrix and dqrls's two arrays
    expect_inputs_kept(p, before);
}

void modelfit0_into(const TwoGroups& p, CritOut& o) {
    run_modelfit0(p, p.g[0].sel.data(), p.g[1].sel.data(), o.bic.data(), o.aic.data());
}

TEST(AllocationFailure, ModelfitZeroGivesNaNCriteria) {
    const TwoGroups p = problem();
    struct Call {
        const TwoGroups& p;
        CritOut fresh() const { return CritOut(); }
        void operator()(CritOut& o) const { modelfit0_into(p, o); }
    } call{p};
    const TwoGroups before = p;
    const long sites = every_site<CritOut>(
        "modelfit0_", call,
        [](const CritOut& o, const std::string& where) {
            EXPECT_TRUE(std::isnan(o.bic[0]) && std::isnan(o.aic[0])) << where;
            EXPECT_TRUE(o.guards_intact()) << where;
        },
        [](const CritOut& a, const CritOut& b) { return a.same_as(b); });
    EXPECT_GE(sites, 2);
    expect_inputs_kept(p, before);
}

struct FullOut {
    FitOut fit0, fit1;
    CritOut crit;
    FullOut(std::ptrdiff_t ncol, const TwoGroups& p) : fit0(ncol, p.g[0].n), fit1(ncol, p.g[1].n) {}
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
        const TwoGroups p = problem(rows.first, rows.second);
        // Three knots chosen in each group: ncov + 3 + 1 coefficients.
        struct Call {
            const TwoGroups& p;
            FullOut fresh() const { return FullOut(p.ncov + 3 + 1, p); }
            void operator()(FullOut& o) const {
                run_modelfit(p, p.g[0].sel.data(), p.g[1].sel.data(), o.fit0.ptrs(), o.fit1.ptrs(), o.crit.bic.data(),
                             o.crit.aic.data());
            }
        } call{p};
        const long sites = every_site<FullOut>(
            "modelfit_", call,
            [](const FullOut& o, const std::string& where) {
                EXPECT_TRUE(std::isnan(o.crit.bic[0]) && std::isnan(o.crit.aic[0])) << where;
                EXPECT_TRUE(o.crit.guards_intact()) << where;
                EXPECT_TRUE(o.fit0.marked_failed()) << where << ", group 0";
                EXPECT_TRUE(o.fit1.marked_failed()) << where << ", group 1";
            },
            [](const FullOut& a, const FullOut& b) { return a.same_as(b); });
        EXPECT_GE(sites, 2);

        // The criteria of the completed call are modelfit0_'s.
        FullOut full = call.fresh();
        call(full);
        CritOut zero;
        modelfit0_into(p, zero);
        EXPECT_TRUE(full.crit.same_as(zero));
        EXPECT_TRUE(std::isfinite(zero.bic[0]) && std::isfinite(zero.aic[0]));
    }
}

TEST(AllocationFailure, SelicGivesNaNCriteriaAndLeavesTheTables) {
    const TwoGroups p = problem();
    struct Call {
        const TwoGroups& p;
        ScanOut fresh() const { return ScanOut(static_cast<std::ptrdiff_t>(p.cutoff.size()) + 1, kLd * kNcov, kLd * kNcov); }
        void operator()(ScanOut& o) const {
            run_selic(p, p.cutoff.data(), static_cast<int>(p.cutoff.size()), o.bic.data(), o.aic.data(),
                      o.bicsel0.data(), o.bicsel1.data(), o.aicsel0.data(), o.aicsel1.data());
        }
    } call{p};
    const TwoGroups before = p;
    const long sites = every_site<ScanOut>(
        "selic_", call,
        [](const ScanOut& o, const std::string& where) {
            // All or nothing: no entry may look like a result.
            for (std::ptrdiff_t i = 0; i < o.bic.size(); ++i)
                EXPECT_TRUE(std::isnan(o.bic[i]) && std::isnan(o.aic[i])) << where << ", entry " << i;
            EXPECT_TRUE(o.guards_intact()) << where;
            for (const Guarded<int>* t : {&o.bicsel0, &o.bicsel1, &o.aicsel0, &o.aicsel1})
                EXPECT_TRUE(t->all_untouched()) << where;
        },
        [](const ScanOut& a, const ScanOut& b) { return a.same_as(b); });
    EXPECT_GE(sites, 2);
    expect_inputs_kept(p, before);

    // The scan that completes is a real one: finite criteria, knots chosen.
    ScanOut ok = call.fresh();
    call(ok);
    for (std::ptrdiff_t i = 0; i < ok.bic.size(); ++i) EXPECT_TRUE(std::isfinite(ok.bic[i])) << i;
}

}  // namespace
