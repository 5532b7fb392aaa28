// Arrays that show what a routine did with them, bit-for-bit comparison and
// the pair of criteria of a two-group fit:
// shared by the native tests, the allocation-failure test and the fuzz
// targets. Nothing here knows the library's code; it only watches memory.
#ifndef QUELMO_TESTS_SUPPORT_ARRAYS_HPP
#define QUELMO_TESTS_SUPPORT_ARRAYS_HPP

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

namespace quelmo_test {

// BIC and AIC of one two-group fit (-1 until a routine writes them).
struct Criteria {
    double bic = -1.0, aic = -1.0;
};

inline bool same_bits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }
// Equal bits, or both NaN.
inline bool same_value(double a, double b) { return same_bits(a, b) || (std::isnan(a) && std::isnan(b)); }
// Two arrays of the same length with the same bits throughout.
template <class V>
bool same_bits_all(const V& a, const V& b) {
    return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(a[0])) == 0;
}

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

}  // namespace quelmo_test

#endif
