// What every fuzz target shares: a reader that turns the fuzzer's bytes into
// counts and reals, the check that stops the run, the inputs of one group,
// and reference versions of the steps whose results are defined exactly (the
// basis block, the criteria, the compaction), written from their definitions
// and not from the library's code. The arrays that show any write outside
// their extent come from tests/support, shared with the native tests.
//
// Each target defines LLVMFuzzerTestOneInput. Built with libFuzzer it is
// driven by the fuzzer; built with regression_main.cpp it runs over the files
// of a corpus directory, so the corpus is a plain test of every build.
#ifndef QUELMO_FUZZ_SUPPORT_HPP
#define QUELMO_FUZZ_SUPPORT_HPP

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <vector>

#include "support/arrays.hpp"

namespace quelmo_fuzz {

using namespace quelmo_test;

// Name of the input being run, for the message of a failed check (set by the
// regression runner; libFuzzer saves the failing input itself).
inline const char*& current_input() {
    static const char* name = "(fuzzer input)";
    return name;
}

[[noreturn]] inline void fail(const char* file, int line, const char* what) {
    std::fprintf(stderr, "%s:%d: check failed: %s\n  input: %s\n", file, line, what, current_input());
    std::fflush(stderr);
    std::abort();
}

#define QF_CHECK(cond)                                               \
    do {                                                             \
        if (!(cond)) ::quelmo_fuzz::fail(__FILE__, __LINE__, #cond); \
    } while (0)

inline std::ptrdiff_t extent(int c) { return c > 0 ? c : 0; }

// ---------------------------------------------------------------------------
// Bytes to values. Every field takes a fixed number of bytes, so a mutation
// of one byte changes one value and the rest of the input keeps its meaning.
// An exhausted input reads as zeros.
class Reader {
public:
    Reader(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}

    std::uint8_t byte() { return pos_ < size_ ? data_[pos_++] : 0; }

    // A count in lo .. hi.
    int count(int lo, int hi) {
        const unsigned span = static_cast<unsigned>(hi - lo) + 1u;
        return lo + static_cast<int>(byte() % span);
    }

    // Mostly a count in lo .. hi; now and then one of the extremes that a
    // careless caller might pass (they must never size anything here).
    int wild_count(int lo, int hi) {
        const std::uint8_t b = byte();
        switch (b) {
            case 255: return std::numeric_limits<int>::max();
            case 254: return std::numeric_limits<int>::min();
            case 253: return std::numeric_limits<int>::max() - 1;
            case 252: return -1;
            default: {
                const unsigned span = static_cast<unsigned>(hi - lo) + 1u;
                return lo + static_cast<int>(b % span);
            }
        }
    }

    // A real. Most bytes give a value on a coarse grid, so that ties between
    // data and knots, equal knots and exact fits are common; some give the
    // values where arithmetic changes character; a few take 8 raw bytes.
    double real() {
        const std::uint8_t b = byte();
        if (b < 160) return (static_cast<int>(b % 41) - 20) * 0.5;
        if (b < 224) return static_cast<int>(b - 160) * 0.171875 - 3.0;
        switch (b) {
            case 224: return std::numeric_limits<double>::quiet_NaN();
            case 225: return std::numeric_limits<double>::infinity();
            case 226: return -std::numeric_limits<double>::infinity();
            case 227: return -0.0;
            case 228: return 1e300;
            case 229: return -1e300;
            case 230: return 1e-300;
            case 231: return std::numeric_limits<double>::denorm_min();
            case 232: return std::numeric_limits<double>::max();
            case 233: return -std::numeric_limits<double>::max();
            case 234: return 1e8;
            case 235: return 1e-8;
            case 236: return 0.1;
            case 237: return 1.0 / 3.0;
            default: break;
        }
        std::uint64_t bits = 0;
        for (int i = 0; i < 8; ++i) bits = (bits << 8) | byte();
        double v;
        std::memcpy(&v, &bits, sizeof v);
        return v;
    }

    // A rank tolerance: mostly usual ones, sometimes ones that make every
    // column negligible (>= 1, NaN) or none (<= 0).
    double tol() {
        static const double kTol[] = {1e-7, 1e-7, 1e-7, 1e-7, 1e-10, 1e-3, 0.0, -1.0, 0.999, 1.0,
                                      2.0,  std::numeric_limits<double>::quiet_NaN(),
                                      std::numeric_limits<double>::infinity(), 1e-300};
        return kTol[byte() % (sizeof kTol / sizeof kTol[0])];
    }

    bool flag() { return (byte() & 1) != 0; }

private:
    const std::uint8_t* data_;
    std::size_t size_;
    std::size_t pos_ = 0;
};

// Ascending order with NaNs last (a strict weak order, which std::sort needs
// even when the data hold NaNs).
inline void sort_reals(double* first, double* last) {
    std::sort(first, last, [](double a, double b) { return a < b || (!std::isnan(a) && std::isnan(b)); });
}

// ---------------------------------------------------------------------------
// Reference computations, written from the definitions rather than from the
// library's code.

// The basis block of x(0..n-1) with knots t(0..K-1), K >= 0, into out
// (n × (K + 1), column-major). The block starts as zeros and each rule writes
// a copy or one subtraction, chosen by ordered comparisons.
inline void reference_block(const double* x, std::ptrdiff_t n, const double* t, std::ptrdiff_t K, double* out) {
    if (K == 0) {
        for (std::ptrdiff_t i = 0; i < n; ++i) out[i] = x[i];
        return;
    }
    for (std::ptrdiff_t i = 0; i < n * (K + 1); ++i) out[i] = 0.0;
    for (std::ptrdiff_t i = 0; i < n; ++i) {
        const double v = x[i];
        out[i] = (v <= t[0]) ? v : t[0];
        for (std::ptrdiff_t k = 1; k < K; ++k) {
            const double a = t[k - 1], b = t[k];
            if (a <= v && v <= b) out[k * n + i] = v - a;
            if (v > b) out[k * n + i] = b - a;
        }
        if (v > t[K - 1]) out[K * n + i] = v - t[K - 1];
    }
}

// AIC and BIC of two fits with one shared variance, with the three
// single-precision steps: Ns = float(N), Ls = float(log(Ns)), P = Ls * Ms.
inline Criteria reference_criteria(const double* r0, std::ptrdiff_t m0, const double* r1, std::ptrdiff_t m1,
                                   int n0, int n1, int rank0, int rank1) {
    volatile double rss0 = 0.0, rss1 = 0.0;
    for (std::ptrdiff_t i = 0; i < m1; ++i) {
        volatile double sq = r1[i] * r1[i];
        rss1 = rss1 + sq;
    }
    for (std::ptrdiff_t i = 0; i < m0; ++i) {
        volatile double sq = r0[i] * r0[i];
        rss0 = rss0 + sq;
    }
    const double rss = rss1 + rss0;
    const int N = static_cast<int>(static_cast<std::uint32_t>(n0) + static_cast<std::uint32_t>(n1));
    const float Ns = static_cast<float>(N);
    const float Ls = static_cast<float>(std::log(static_cast<double>(Ns)));
    volatile double first = 2.8378770664093453 - static_cast<double>(Ls);
    volatile double second = first + std::log(rss);
    const double K = second * static_cast<double>(Ns);
    const int M = static_cast<int>(static_cast<std::uint32_t>(rank0) + static_cast<std::uint32_t>(rank1) + 1u);
    const float Ms = static_cast<float>(M);
    volatile float P = Ls * Ms;
    Criteria c;
    c.aic = (static_cast<double>(Ms) + static_cast<double>(Ms)) + K;
    c.bic = static_cast<double>(P) + K;
    return c;
}

// A group's compaction by its selection table, from the rules of the
// selection table: count(j) is 0 when the table has no rows or sel(1, j) is
// 0, else the number of positive entries of the whole column; the first
// count(j) entries name the chosen rows. valid is false when one of them
// names no row of the table.
struct Compaction {
    bool valid = true;
    std::vector<int> counts;       // ncov
    long long total = 0;
    std::vector<double> knots;     // ld × ncov: the chosen knots from row 1, the rest as the caller's
};

inline Compaction reference_compaction(const double* knots, const int* sel, std::ptrdiff_t ld,
                                       std::ptrdiff_t ncov) {
    Compaction c;
    c.counts.assign(static_cast<std::size_t>(ncov), 0);
    c.knots.assign(knots, knots + ld * ncov);
    for (std::ptrdiff_t j = 0; j < ncov; ++j) {
        const int* col = sel + j * ld;
        int count = 0;
        if (ld > 0 && col[0] != 0)
            for (std::ptrdiff_t l = 0; l < ld; ++l) count += col[l] > 0;
        for (int l = 0; l < count; ++l)
            if (col[l] < 1 || col[l] > ld) c.valid = false;
        if (c.valid)
            for (int l = 0; l < count; ++l) c.knots[j * ld + l] = knots[j * ld + col[l] - 1];
        c.counts[j] = count;
        c.total += count;
    }
    return c;
}

// The data of one group, read in a fixed order: y (rows), x (rows × cov) and
// the knot table (ldx × cov), each column sorted when the input says so.
inline void read_group_data(Reader& in, std::ptrdiff_t rows, std::ptrdiff_t cov, std::ptrdiff_t ldx,
                            Exact<double>& y, Exact<double>& x, Exact<double>& knots) {
    y = Exact<double>(rows);
    x = Exact<double>(rows * cov);
    knots = Exact<double>(ldx * cov);
    for (std::ptrdiff_t i = 0; i < y.size(); ++i) y[i] = in.real();
    for (std::ptrdiff_t i = 0; i < x.size(); ++i) x[i] = in.real();
    for (std::ptrdiff_t j = 0; j < cov; ++j) {
        double* col = knots.data() + j * ldx;
        for (std::ptrdiff_t l = 0; l < ldx; ++l) col[l] = in.real();
        if (in.flag()) sort_reals(col, col + ldx);
    }
}

// One group's inputs of a two-group routine, each an exact heap array; a
// target without scores or selections leaves those empty.
struct GroupIn {
    int n = 0, ld = 0, totknots = 0;
    std::ptrdiff_t rows = 0, ldx = 0;
    Exact<double> y{0}, x{0}, knots{0}, score{0};
    Exact<int> nknots{0}, sel{0};

    void snapshot() {
        y.snapshot(), x.snapshot(), knots.snapshot(), score.snapshot(), nknots.snapshot(), sel.snapshot();
    }
    bool unchanged() const {
        return y.unchanged() && x.unchanged() && knots.unchanged() && score.unchanged() && nknots.unchanged() &&
               sel.unchanged();
    }
};

// Reads a group whose n and ld are set: its knot counts (each from
// `count()`, which may look at g.ldx), a totknots in totknots_lo .. 20 (now
// and then an extreme) and its data, in that order.
template <class KnotCount>
void read_group_in(Reader& in, GroupIn& g, std::ptrdiff_t cov, int totknots_lo, KnotCount&& count) {
    g.rows = extent(g.n);
    g.ldx = extent(g.ld);
    g.nknots = Exact<int>(cov);
    for (std::ptrdiff_t j = 0; j < cov; ++j) g.nknots[j] = count();
    g.totknots = in.wild_count(totknots_lo, 20);
    read_group_data(in, g.rows, cov, g.ldx, g.y, g.x, g.knots);
}

// Both groups' inputs of a two-group routine and the counts they share.
// read_counts() reads, in this order, n of each group (-1 .. max_n, now and
// then an extreme), ncov (-1 .. 3, the same), ldknots of each group
// (-1 .. 4) and the tolerance; the target then reads each group's arrays.
// snapshot() and unchanged() cover every argument of the call.
struct TwoGroupIn {
    GroupIn g[2];
    int ncov = 0;
    double tol = 0.0;
    std::ptrdiff_t cov = 0;

    void read_counts(Reader& in, int max_n) {
        g[0].n = in.wild_count(-1, max_n);
        g[1].n = in.wild_count(-1, max_n);
        ncov = in.wild_count(-1, 3);
        g[0].ld = in.count(-1, 4);
        g[1].ld = in.count(-1, 4);
        tol = in.tol();
        cov = extent(ncov);
    }
    // Counts that would ask the caller for more memory than a fuzz run wants.
    bool too_large() const { return extent(g[0].n) > 64 || extent(g[1].n) > 64 || cov > 8; }

    void snapshot() {
        for (auto& grp : g) grp.snapshot();
        const int counts[7] = {g[0].n, g[1].n, ncov, g[0].ld, g[1].ld, g[0].totknots, g[1].totknots};
        std::copy(counts, counts + 7, counts_);
        tol_ = tol;
    }
    bool unchanged() const {
        const int counts[7] = {g[0].n, g[1].n, ncov, g[0].ld, g[1].ld, g[0].totknots, g[1].totknots};
        return g[0].unchanged() && g[1].unchanged() && std::equal(counts, counts + 7, counts_) && same_bits(tol, tol_);
    }

private:
    int counts_[7] = {};
    double tol_ = 0.0;
};

}  // namespace quelmo_fuzz

#endif
