// The cut-off scan against its floor.
//
// Every scan makes (ncutoff + 1) x 2 calls of dqrls; that is the work no
// implementation can avoid. Each benchmark here runs, per iteration, the
// whole scan through selic_ and the floor (the same dqrls calls on the same
// design matrices, prebuilt before the clock starts; see Floor in
// workload.hpp), one after the other and in alternating order, so that both
// see the same state of this shared machine. The counters are per scan:
//   selic_ms   the scan through the public entry point
//   floor_ms   memcpy of each prebuilt design into a work buffer + dqrls
//   copy_ms    those memcpys alone (floor_ms - copy_ms is dqrls alone)
//   ratio      selic_ms / floor_ms of the same repetition
//   overhead_per_fit_us  (selic_ms - floor_ms) / fits
// With --benchmark_repetitions the median of each is reported, and a summary
// of the medians with the targets closes the run.
//
// Own flags (taken out before Google Benchmark sees the rest):
//   --suite=standard|scaling|all   which benchmarks to register (standard)
//   --summary_csv=PATH             also write the summary as CSV
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "model/infocrit.hpp"
#include "workload.hpp"

namespace {

using quelmo_bench::Floor;
using quelmo_bench::ScanOutput;
using quelmo_bench::Shape;
using quelmo_bench::Workload;
using Clock = std::chrono::steady_clock;

bool same_bits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

// The floor must be the scan's own work: the criteria of its residuals and
// ranks, computed by the library's criteria step, must equal the scan's
// output bit for bit. Otherwise the comparison would be meaningless.
void verify(const Workload& w, Floor& f) {
    ScanOutput o(w);
    quelmo_bench::run_selic(w, o);
    for (int i = 0; i <= w.shape.ncutoff; ++i) {
        f.fit(2 * i);
        f.fit(2 * i + 1);
        const auto c = quelmo::model::infocrit(quelmo::Span<const double>(f.resid[0].data(), w.g[0].n),
                                               quelmo::Span<const double>(f.resid[1].data(), w.g[1].n),
                                               w.g[0].n, w.g[1].n, f.rank[0], f.rank[1]);
        if (!same_bits(c.bic, o.bic[i]) || !same_bits(c.aic, o.aic[i])) {
            std::fprintf(stderr, "%s: the floor's model %d gives bic %.17g aic %.17g, the scan %.17g %.17g\n",
                         w.shape.name.c_str(), i, c.bic, c.aic, o.bic[i], o.aic[i]);
            std::exit(1);
        }
    }
}

struct Case {
    Workload w;
    std::unique_ptr<Floor> floor;
    std::int64_t runs = 0;  // across repetitions, so that the order alternates even at one iteration each
};

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

void pair_benchmark(benchmark::State& state, Case* c) {
    const Workload& w = c->w;
    Floor& f = *c->floor;
    ScanOutput o(w);
    double selic = 0, floor = 0, copy = 0;
    std::int64_t iterations = 0;
    for (auto _ : state) {
        const bool selic_first = (c->runs++ & 1) == 0;
        Clock::duration ds{}, df{};
        for (int part = 0; part < 2; ++part) {
            const auto t0 = Clock::now();
            if ((part == 0) == selic_first) {
                quelmo_bench::run_selic(w, o);
                benchmark::DoNotOptimize(o.bic.data());
                ds = Clock::now() - t0;
            } else {
                f.run();
                benchmark::DoNotOptimize(f.resid[1].data());
                df = Clock::now() - t0;
            }
        }
        const auto t1 = Clock::now();
        for (const auto& fit : f.fits)
            std::memcpy(f.work.data(), fit.design->data(), fit.design->size() * sizeof(double));
        benchmark::ClobberMemory();
        copy += ms(Clock::now() - t1);
        selic += ms(ds);
        floor += ms(df);
        ++iterations;
    }
    const double it = static_cast<double>(iterations);
    state.counters["selic_ms"] = selic / it;
    state.counters["floor_ms"] = floor / it;
    state.counters["copy_ms"] = copy / it;
    state.counters["ratio"] = selic / floor;
    state.counters["overhead_per_fit_us"] = 1000.0 * (selic - floor) / it / w.fits();
    state.counters["fits"] = w.fits();
    state.counters["n"] = w.shape.n;
    state.counters["ncutoff"] = w.shape.ncutoff;
}

// Keeps the median aggregates for the closing summary.
class SummaryReporter : public benchmark::ConsoleReporter {
public:
    struct Row {
        std::string name;
        std::map<std::string, double> median;
    };
    std::vector<Row> rows;

    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& r : runs) {
            const bool single = r.run_type == Run::RT_Iteration && r.repetitions <= 1;
            if (!(r.aggregate_name == "median" || single)) continue;
            Row row;
            row.name = r.run_name.function_name + (r.run_name.args.empty() ? "" : "/" + r.run_name.args);
            for (const auto& kv : r.counters) row.median[kv.first] = kv.second.value;
            rows.push_back(row);
        }
        ConsoleReporter::ReportRuns(runs);
    }
};

double target_for(const std::string& name) {
    if (name == "scan/small") return 1.2;
    if (name == "scan/medium" || name == "scan/large") return 1.05;
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    std::string suite = "standard", csv;
    std::vector<char*> rest;
    for (int i = 0; i < argc; ++i) {
        const std::string a = argv[i];
        if (a.rfind("--suite=", 0) == 0) {
            suite = a.substr(8);
        } else if (a.rfind("--summary_csv=", 0) == 0) {
            csv = a.substr(14);
        } else {
            rest.push_back(argv[i]);
        }
    }
    int rest_argc = static_cast<int>(rest.size());
    benchmark::Initialize(&rest_argc, rest.data());
    if (benchmark::ReportUnrecognizedArguments(rest_argc, rest.data())) return 2;

    std::vector<Shape> shapes;
    if (suite == "standard" || suite == "all") {
        for (Shape s : quelmo_bench::standard_shapes()) {
            s.name = "scan/" + s.name;
            shapes.push_back(s);
        }
    }
    if (suite == "scaling" || suite == "all") {
        // The medium problem (4 covariates, 10 candidate knots, 20 cut-offs)
        // at growing n, then at n = 2000 with growing numbers of cut-offs.
        for (int n : {1000, 3000, 10000, 30000, 100000})
            shapes.push_back({"scaling_n/" + std::to_string(n), n, 4, 10, 20});
        for (int m : {5, 10, 20, 40, 80}) shapes.push_back({"scaling_cutoffs/" + std::to_string(m), 2000, 4, 10, m});
    }
    if (shapes.empty()) {
        std::fprintf(stderr, "unknown --suite=%s (standard, scaling or all)\n", suite.c_str());
        return 2;
    }

    std::vector<std::unique_ptr<Case>> cases;
    for (const Shape& s : shapes) {
        auto c = std::make_unique<Case>();
        c->w = quelmo_bench::make_workload(s);
        c->floor = std::make_unique<Floor>(c->w);
        verify(c->w, *c->floor);
        std::printf("%-24s n0 = n1 = %d, ncov %d, %d knots each, %d cut-offs: %d fits, %zu distinct designs "
                    "(%.1f MB prebuilt); the floor reproduces the scan's criteria bit for bit\n",
                    s.name.c_str(), s.n, s.ncov, s.nknots, s.ncutoff, c->w.fits(), c->floor->designs.size(),
                    c->floor->prebuilt_bytes() / 1e6);
        benchmark::RegisterBenchmark(s.name.c_str(), pair_benchmark, c.get())->Unit(benchmark::kMillisecond);
        cases.push_back(std::move(c));
    }
    std::fflush(stdout);

    SummaryReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();

    std::printf("\nSummary (medians over repetitions; ratio = selic / floor, the floor being copy + dqrls)\n");
    std::printf("%-24s %8s %12s %12s %10s %8s %14s %8s %s\n", "benchmark", "n", "selic_ms", "floor_ms", "copy_ms",
                "ratio", "overhead/fit", "target", "");
    std::FILE* out = csv.empty() ? nullptr : std::fopen(csv.c_str(), "w");
    if (out) std::fprintf(out, "benchmark,n,ncutoff,fits,selic_ms,floor_ms,copy_ms,ratio,overhead_per_fit_us,target\n");
    for (auto& r : reporter.rows) {
        const double target = target_for(r.name);
        auto& m = r.median;
        char verdict[16] = "";
        if (target > 0) std::snprintf(verdict, sizeof verdict, "%s", m["ratio"] <= target ? "met" : "MISSED");
        std::printf("%-24s %8.0f %12.3f %12.3f %10.3f %8.4f %11.2f us %8s %s\n", r.name.c_str(), m["n"],
                    m["selic_ms"], m["floor_ms"], m["copy_ms"], m["ratio"], m["overhead_per_fit_us"],
                    target > 0 ? std::to_string(target).substr(0, 4).c_str() : "-", verdict);
        if (out)
            std::fprintf(out, "%s,%.0f,%.0f,%.0f,%.6f,%.6f,%.6f,%.6f,%.4f,%g\n", r.name.c_str(), m["n"], m["ncutoff"],
                         m["fits"], m["selic_ms"], m["floor_ms"], m["copy_ms"], m["ratio"], m["overhead_per_fit_us"],
                         target);
    }
    if (out) std::fclose(out);
    return 0;
}
