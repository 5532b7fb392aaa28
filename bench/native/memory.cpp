// Heap use of one scan. The global allocation functions are replaced by
// counting ones (the core is linked statically, so its scratch comes through
// them; dqrls allocates nothing), and each workload's scan is run with 0, 1,
// half and all of its cut-offs:
//   - the allocation count must not grow with the number of cut-offs: the
//     scan reserves its scratch once and a pass allocates nothing;
//   - the high-water mark of live scratch is set against the larger group's
//     design matrix plus its copies of y and x (target: at most 1.5 times).
//
//   quelmo_bench_memory [--csv=PATH] [--scaling]
#include <cstdio>
#include <cstdlib>
#include <new>
#include <string>
#include <vector>

#include "workload.hpp"

namespace {

struct Counters {
    std::size_t live = 0, peak = 0, count = 0;
    bool on = false;
} heap;

// Every block carries its size in front, 16 bytes so that the block keeps
// malloc's alignment for doubles and pointers.
constexpr std::size_t kHeader = 16;

void* counted_alloc(std::size_t n) noexcept {
    void* p = std::malloc(n + kHeader);
    if (!p) return nullptr;
    *static_cast<std::size_t*>(p) = n;
    if (heap.on) {
        heap.live += n;
        ++heap.count;
        if (heap.live > heap.peak) heap.peak = heap.live;
    }
    return static_cast<char*>(p) + kHeader;
}

void counted_free(void* q) noexcept {
    if (!q) return;
    void* p = static_cast<char*>(q) - kHeader;
    // Blocks obtained before counting started were never added.
    if (heap.on) {
        const std::size_t n = *static_cast<std::size_t*>(p);
        heap.live = n <= heap.live ? heap.live - n : 0;
    }
    std::free(p);
}

}  // namespace

void* operator new(std::size_t n) {
    if (void* p = counted_alloc(n)) return p;
    throw std::bad_alloc();
}
void* operator new[](std::size_t n) {
    if (void* p = counted_alloc(n)) return p;
    throw std::bad_alloc();
}
void* operator new(std::size_t n, const std::nothrow_t&) noexcept { return counted_alloc(n); }
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept { return counted_alloc(n); }
void operator delete(void* p) noexcept { counted_free(p); }
void operator delete[](void* p) noexcept { counted_free(p); }
void operator delete(void* p, std::size_t) noexcept { counted_free(p); }
void operator delete[](void* p, std::size_t) noexcept { counted_free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { counted_free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { counted_free(p); }

namespace {

struct Measure {
    std::size_t peak = 0, count = 0, left = 0;
};

Measure measure_scan(const quelmo_bench::Workload& w, quelmo_bench::ScanOutput& o, int ncutoff) {
    heap = Counters{};
    heap.on = true;
    quelmo_bench::run_selic(w, o, ncutoff);
    heap.on = false;
    return {heap.peak, heap.count, heap.live};
}

}  // namespace

int main(int argc, char** argv) {
    std::string csv;
    bool scaling = false;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a.rfind("--csv=", 0) == 0) {
            csv = a.substr(6);
        } else if (a == "--scaling") {
            scaling = true;
        } else {
            std::fprintf(stderr, "usage: %s [--csv=PATH] [--scaling]\n", argv[0]);
            return 2;
        }
    }
    std::vector<quelmo_bench::Shape> shapes = quelmo_bench::standard_shapes();
    if (scaling)
        for (int n : {1000, 10000, 100000}) shapes.push_back({"n" + std::to_string(n), n, 4, 10, 20});

    std::FILE* out = csv.empty() ? nullptr : std::fopen(csv.c_str(), "w");
    if (out)
        std::fprintf(out, "workload,n,ncol_max,allocs_0,allocs_1,allocs_half,allocs_all,allocs_per_pass,"
                          "peak_bytes,design_bytes,reference_bytes,peak_over_reference,leaked_bytes\n");
    std::printf("%-8s %7s %5s %25s %9s %12s %12s %12s %7s %s\n", "workload", "n", "ncol", "allocations (0/1/half/all)",
                "per pass", "peak", "design", "reference", "ratio", "");
    bool ok = true;
    for (const auto& s : shapes) {
        const auto w = quelmo_bench::make_workload(s);
        quelmo_bench::ScanOutput o(w);
        const int m = s.ncutoff;
        const Measure zero = measure_scan(w, o, 0);
        const Measure one = measure_scan(w, o, 1);
        const Measure half = measure_scan(w, o, m / 2);
        const Measure all = measure_scan(w, o, m);
        const double per_pass = m > 0 ? (static_cast<double>(all.count) - zero.count) / m : 0.0;

        // The largest design matrix of the scan is the one with every knot
        // (the last cut-off, 1, is above every score); the reference adds the
        // group's y and x, which any fit of it holds as well.
        std::size_t design = 0, reference = 0, ncol_max = 0;
        for (int g = 0; g < 2; ++g) {
            const std::size_t n = static_cast<std::size_t>(w.g[g].n);
            const std::size_t ncol = 1 + w.ncov + w.g[g].total;
            const std::size_t d = n * ncol * sizeof(double);
            const std::size_t r = d + n * sizeof(double) + n * w.ncov * sizeof(double);
            if (r > reference) {
                design = d;
                reference = r;
                ncol_max = ncol;
            }
        }
        const double ratio = static_cast<double>(all.peak) / reference;
        const bool good = all.count == zero.count && one.count == zero.count && half.count == zero.count &&
                          ratio <= 1.5 && all.left == 0;
        ok = ok && good;
        char counts[64];
        std::snprintf(counts, sizeof counts, "%zu/%zu/%zu/%zu", zero.count, one.count, half.count, all.count);
        std::printf("%-8s %7d %5zu %25s %9.2f %12zu %12zu %12zu %7.3f %s\n", s.name.c_str(), s.n, ncol_max, counts,
                    per_pass, all.peak, design, reference, ratio, good ? "met" : "MISSED");
        if (out)
            std::fprintf(out, "%s,%d,%zu,%zu,%zu,%zu,%zu,%.4f,%zu,%zu,%zu,%.6f,%zu\n", s.name.c_str(), s.n, ncol_max,
                         zero.count, one.count, half.count, all.count, per_pass, all.peak, design, reference, ratio,
                         all.left);
    }
    if (out) std::fclose(out);
    std::printf("targets: the same allocation count for every number of cut-offs (none per pass), nothing left "
                "allocated, peak <= 1.5 x reference: %s\n",
                ok ? "met" : "MISSED");
    return ok ? 0 : 1;
}
