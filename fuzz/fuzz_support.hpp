// What every fuzz target shares: a reader that turns the fuzzer's bytes into
// counts and reals, arrays that show any write outside their extent, the
// check that stops the run, and reference versions of the steps whose results
// are defined exactly (the basis block, the criteria).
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

namespace quelmo_fuzz {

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

inline bool same_bits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }
// Equal bits, or both NaN.
inline bool same_value(double a, double b) { return same_bits(a, b) || (std::isnan(a) && std::isnan(b)); }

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
// Arrays.

// An input array of exactly its extent on the heap, so that AddressSanitizer
// reports a read one element past it. A zero-length array is still a valid
// distinct pointer, as every caller passes one. snapshot()/unchanged() show
// that the routine left it alone.
template <class T>
class Exact {
public:
    explicit Exact(std::ptrdiff_t n) : n_(n > 0 ? n : 0), p_(new T[static_cast<std::size_t>(n_)]) {}
    Exact(const Exact& o) : Exact(o.n_) { std::copy(o.p_.get(), o.p_.get() + n_, p_.get()); }
    Exact(Exact&&) noexcept = default;
    Exact& operator=(Exact&&) noexcept = default;
    Exact& operator=(const Exact&) = delete;

    T* data() { return p_.get(); }
    const T* data() const { return p_.get(); }
    std::ptrdiff_t size() const { return n_; }
    T& operator[](std::ptrdiff_t i) { return p_[i]; }
    const T& operator[](std::ptrdiff_t i) const { return p_[i]; }

    void snapshot() { before_.assign(p_.get(), p_.get() + n_); }
    bool unchanged() const {
        return n_ == 0 || std::memcmp(before_.data(), p_.get(), static_cast<std::size_t>(n_) * sizeof(T)) == 0;
    }

private:
    std::ptrdiff_t n_;
    std::unique_ptr<T[]> p_;
    std::vector<T> before_;
};

template <class T>
struct Sentinel;
// A signalling NaN with a payload that no arithmetic of the library produces
// (results of operations are quiet NaNs) and that no input reader makes.
template <>
struct Sentinel<double> {
    static double value() {
        const std::uint64_t bits = 0x7FF4DEADBEEF5A5AULL;
        double v;
        std::memcpy(&v, &bits, sizeof v);
        return v;
    }
};
template <>
struct Sentinel<int> {
    static int value() { return -559038737; }  // 0xDEADBEEF
};

// An output array with guard zones of sentinel values on both sides inside
// one heap block, which itself ends where AddressSanitizer's red zone starts.
// The payload starts out as sentinels as well, so written() tells which
// entries the routine wrote.
template <class T>
class Guarded {
public:
    static constexpr std::ptrdiff_t kGuard = 16;

    explicit Guarded(std::ptrdiff_t n)
        : n_(n > 0 ? n : 0), p_(new T[static_cast<std::size_t>(n_ + 2 * kGuard)]) {
        std::fill(p_.get(), p_.get() + n_ + 2 * kGuard, Sentinel<T>::value());
    }
    Guarded(const Guarded& o) : Guarded(o.n_) {
        std::copy(o.p_.get(), o.p_.get() + n_ + 2 * kGuard, p_.get());
    }
    Guarded& operator=(const Guarded&) = delete;

    T* data() { return p_.get() + kGuard; }
    const T* data() const { return p_.get() + kGuard; }
    std::ptrdiff_t size() const { return n_; }
    T& operator[](std::ptrdiff_t i) { return data()[i]; }
    const T& operator[](std::ptrdiff_t i) const { return data()[i]; }

    bool untouched(std::ptrdiff_t i) const { return is_sentinel(data()[i]); }
    bool all_untouched() const {
        for (std::ptrdiff_t i = 0; i < n_; ++i)
            if (!untouched(i)) return false;
        return true;
    }
    bool all_written() const {
        for (std::ptrdiff_t i = 0; i < n_; ++i)
            if (untouched(i)) return false;
        return true;
    }
    bool guards_intact() const {
        for (std::ptrdiff_t i = 0; i < kGuard; ++i) {
            if (!is_sentinel(p_[i]) || !is_sentinel(p_[kGuard + n_ + i])) return false;
        }
        return true;
    }
    // Same contents, bit for bit, guards included.
    bool same_as(const Guarded& o) const {
        return n_ == o.n_ &&
               std::memcmp(p_.get(), o.p_.get(), static_cast<std::size_t>(n_ + 2 * kGuard) * sizeof(T)) == 0;
    }

private:
    static bool is_sentinel(const T& v) {
        const T s = Sentinel<T>::value();
        return std::memcmp(&v, &s, sizeof(T)) == 0;
    }
    std::ptrdiff_t n_;
    std::unique_ptr<T[]> p_;
};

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

struct Criteria {
    double bic, aic;
};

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

// The outputs of one fit (splinefit_, or one group of modelfit_), each in a
// guard zone, with the pivot filled 1, 2, .., ncol as the callers must.
struct FitOut {
    Guarded<int> rank{1};
    Guarded<double> coef, resid, effects;
    Guarded<int> pivot;
    FitOut(std::ptrdiff_t ncol, std::ptrdiff_t rows) : coef(ncol), resid(rows), effects(rows), pivot(ncol) {
        for (std::ptrdiff_t k = 0; k < ncol; ++k) pivot[k] = static_cast<int>(k + 1);
    }
    bool same_as(const FitOut& o) const {
        return rank.same_as(o.rank) && coef.same_as(o.coef) && resid.same_as(o.resid) &&
               effects.same_as(o.effects) && pivot.same_as(o.pivot);
    }
    bool guards_intact() const {
        return rank.guards_intact() && coef.guards_intact() && resid.guards_intact() &&
               effects.guards_intact() && pivot.guards_intact();
    }
};

}  // namespace quelmo_fuzz

#endif
