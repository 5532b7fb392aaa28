// Heap scratch owned by the routine that needs it and released on every
// path. Allocation never throws: a request that cannot be met leaves the
// array empty and the caller checks ok() before it writes through it.
#ifndef QUELMO_CORE_SCRATCH_HPP
#define QUELMO_CORE_SCRATCH_HPP

#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <new>

namespace quelmo {

// a * b, or false when the product does not fit.
inline bool checked_mul(std::size_t a, std::size_t b, std::size_t& out) noexcept {
    if (a != 0 && b > std::numeric_limits<std::size_t>::max() / a) return false;
    out = a * b;
    return true;
}

template <class T>
class Scratch {
public:
    Scratch() noexcept = default;
    explicit Scratch(std::size_t n) noexcept { reserve(n); }

    // Makes room for at least n elements; the contents are not kept when the
    // array has to grow. Even an empty request gets one element, so that no
    // routine (dqrls included) is ever handed a null array. Growing only, so a
    // workspace sized once up front is never reallocated in a loop.
    bool reserve(std::size_t n) noexcept {
        if (n == 0) n = 1;
        if (data_ && n <= capacity_) return true;
        data_.reset();
        capacity_ = 0;
        if (n > static_cast<std::size_t>(std::numeric_limits<std::ptrdiff_t>::max()) / sizeof(T)) return false;
        data_.reset(new (std::nothrow) T[n]);  // default-initialised: no clearing pass
        if (!data_) return false;
        capacity_ = n;
        return true;
    }

    bool ok() const noexcept { return static_cast<bool>(data_); }
    T* get() const noexcept { return data_.get(); }
    std::size_t capacity() const noexcept { return capacity_; }

private:
    std::unique_ptr<T[]> data_;
    std::size_t capacity_ = 0;
};

}  // namespace quelmo

#endif
