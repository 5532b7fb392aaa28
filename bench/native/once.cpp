// One scan, or its floor, for profilers that count instructions: callgrind
// gives the same count on every run, where wall-clock time on a shared
// machine does not. The work to be measured runs inside the two functions
// below, so that
//   valgrind --tool=callgrind --collect-atstart=no \
//            --toggle-collect=quelmo_bench_region_selic quelmo_bench_once medium selic
// counts exactly the scan (and ..._floor the floor), without the set-up.
//
//   quelmo_bench_once WORKLOAD selic|floor|print [REPEATS]
//   WORKLOAD: small, medium, large, or N:NCOV:KNOTS:NCUTOFF
// `print` writes the scan's criteria in hexadecimal, one model a line
// ("WORKLOAD i bic aic"), then its four selection tables: the form in which
// tools/bench.sh compares them with the R run and across builds.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "workload.hpp"

extern "C" {
__attribute__((noinline)) void quelmo_bench_region_selic(const quelmo_bench::Workload& w,
                                                         quelmo_bench::ScanOutput& o) {
    quelmo_bench::run_selic(w, o);
}
__attribute__((noinline)) void quelmo_bench_region_floor(quelmo_bench::Floor& f) { f.run(); }
}

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: %s small|medium|large|N:NCOV:KNOTS:NCUTOFF selic|floor|print [REPEATS]\n", argv[0]);
        return 2;
    }
    const std::string name = argv[1], what = argv[2];
    const int repeats = argc > 3 ? std::atoi(argv[3]) : 1;
    quelmo_bench::Shape shape;
    bool found = false;
    for (const auto& s : quelmo_bench::standard_shapes())
        if (s.name == name) shape = s, found = true;
    if (!found && std::sscanf(name.c_str(), "%d:%d:%d:%d", &shape.n, &shape.ncov, &shape.nknots, &shape.ncutoff) == 4) {
        shape.name = name;
        found = true;
    }
    if (!found) {
        std::fprintf(stderr, "unknown workload %s\n", name.c_str());
        return 2;
    }
    const auto w = quelmo_bench::make_workload(shape);
    quelmo_bench::ScanOutput o(w);
    if (what == "selic") {
        for (int r = 0; r < repeats; ++r) quelmo_bench_region_selic(w, o);
        std::printf("%s selic: bic[last] = %.17g\n", name.c_str(), o.bic.back());
    } else if (what == "floor") {
        quelmo_bench::Floor f(w);
        for (int r = 0; r < repeats; ++r) quelmo_bench_region_floor(f);
        std::printf("%s floor: %zu fits\n", name.c_str(), f.fits.size());
    } else if (what == "print") {
        quelmo_bench::run_selic(w, o);
        for (std::size_t i = 0; i < o.bic.size(); ++i)
            std::printf("%s %zu %a %a\n", name.c_str(), i, o.bic[i], o.aic[i]);
        const std::vector<int>* tables[] = {&o.bicsel[0], &o.bicsel[1], &o.aicsel[0], &o.aicsel[1]};
        for (const auto* t : tables) {
            std::printf("%s sel", name.c_str());
            for (int v : *t) std::printf(" %d", v);
            std::printf("\n");
        }
    } else {
        std::fprintf(stderr, "unknown part %s (selic, floor or print)\n", what.c_str());
        return 2;
    }
    return 0;
}
