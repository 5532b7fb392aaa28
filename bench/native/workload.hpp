// The benchmark workloads: deterministic two-group problems laid out as
// selic_ takes them, the scan run through the public entry point, and the
// floor, the (ncutoff + 1) x 2 calls of dqrls on the same design matrices
// prebuilt once.
//
// The data come from closed formulas of double arithmetic (Weyl sequences,
// absolute values, sums in a fixed order) that bench/r/workload.R evaluates
// identically, so the native and the R benchmarks run on the very same
// numbers and their criteria can be compared bit for bit.
#ifndef QUELMO_BENCH_WORKLOAD_HPP
#define QUELMO_BENCH_WORKLOAD_HPP

#include <R_ext/Applic.h>
#include <R_ext/RS.h>

#include <cmath>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "quelmo.h"

namespace quelmo_bench {

struct Shape {
    std::string name;
    int n = 0;        // observations of each group
    int ncov = 0;     // covariates
    int nknots = 0;   // candidate knots of each covariate, both groups
    int ncutoff = 0;  // cut-offs
};

// The three workloads of the performance targets.
inline std::vector<Shape> standard_shapes() {
    return {{"small", 100, 2, 5, 10}, {"medium", 2000, 4, 10, 20}, {"large", 50000, 5, 15, 30}};
}

struct GroupData {
    int n = 0;
    std::vector<double> y, x;      // n, n x ncov
    std::vector<double> knots;     // ld x ncov
    std::vector<double> score;     // ld x ncov
    std::vector<int> nknots;       // ncov
    int ld = 0, total = 0;
};

struct Workload {
    Shape shape;
    int ncov = 0;
    double tol = 1e-7;
    GroupData g[2];
    std::vector<double> cutoff;
    int fits() const { return 2 * (shape.ncutoff + 1); }
};

inline double frac(double t) { return t - std::floor(t); }

// Covariate j (from 1) of group g, observation i (from 1):
//   x = 10 frac(i a_j + g / 2),   a_j = frac(sqrt(p_j)), p = 2, 3, 5, 7, ...
// The response adds, in covariate order, f_j(x) = (0.2 j) x + |x - 3| - 0.5 |x - 6.5|
// and then the noise frac(i^2 * 0.7548776662466927 + g / 4) - 0.5.
// Knot k of K: 10 k / (K + 1) + 0.05 j + 0.03 g; its score
// frac(k * 0.618.. + j * 0.414.. + g * 0.236..). Cut-off i of m: i / m.
inline Workload make_workload(const Shape& s) {
    static const double primes[] = {2, 3, 5, 7, 11, 13, 17, 19, 23, 29, 31, 37};
    Workload w;
    w.shape = s;
    w.ncov = s.ncov;
    for (int g = 0; g < 2; ++g) {
        GroupData& d = w.g[g];
        d.n = s.n;
        d.ld = s.nknots;
        d.total = s.nknots * s.ncov;
        d.nknots.assign(s.ncov, s.nknots);
        const std::size_t n = static_cast<std::size_t>(s.n);
        d.x.resize(n * s.ncov);
        d.y.assign(n, 0.0);
        for (int j = 1; j <= s.ncov; ++j) {
            const double a = frac(std::sqrt(primes[j - 1]));
            double* col = d.x.data() + (j - 1) * n;
            for (std::size_t i = 1; i <= n; ++i) col[i - 1] = 10.0 * frac(static_cast<double>(i) * a + 0.5 * g);
            for (std::size_t i = 0; i < n; ++i) {
                const double v = col[i];
                d.y[i] = d.y[i] + (((0.2 * j) * v + std::fabs(v - 3.0)) - 0.5 * std::fabs(v - 6.5));
            }
        }
        for (std::size_t i = 1; i <= n; ++i) {
            const double di = static_cast<double>(i);
            d.y[i - 1] = d.y[i - 1] + (frac(di * di * 0.7548776662466927 + 0.25 * g) - 0.5);
        }
        d.knots.resize(static_cast<std::size_t>(d.ld) * s.ncov);
        d.score.resize(d.knots.size());
        for (int j = 1; j <= s.ncov; ++j) {
            for (int k = 1; k <= s.nknots; ++k) {
                const std::size_t at = static_cast<std::size_t>(j - 1) * d.ld + (k - 1);
                d.knots[at] = 10.0 * k / (s.nknots + 1) + 0.05 * j + 0.03 * g;
                d.score[at] = frac(k * 0.6180339887498949 + j * 0.4142135623730951 + g * 0.2360679774997897);
            }
        }
    }
    w.cutoff.resize(s.ncutoff);
    for (int i = 1; i <= s.ncutoff; ++i) w.cutoff[i - 1] = static_cast<double>(i) / s.ncutoff;
    return w;
}

// Outputs of one scan, sized once so that the timed call does nothing else.
struct ScanOutput {
    std::vector<double> bic, aic;
    std::vector<int> bicsel[2], aicsel[2];
    explicit ScanOutput(const Workload& w) : bic(w.shape.ncutoff + 1), aic(w.shape.ncutoff + 1) {
        for (int g = 0; g < 2; ++g) {
            bicsel[g].assign(static_cast<std::size_t>(w.g[g].ld) * w.ncov, 0);
            aicsel[g].assign(bicsel[g].size(), 0);
        }
    }
};

inline void run_selic(const Workload& w, ScanOutput& o, int ncutoff) {
    const GroupData &a = w.g[0], &b = w.g[1];
    selic_(a.y.data(), b.y.data(), a.x.data(), b.x.data(), &a.n, &b.n, &w.ncov, &w.tol, a.knots.data(),
           a.nknots.data(), &a.ld, &a.total, b.knots.data(), b.nknots.data(), &b.ld, &b.total, a.score.data(),
           b.score.data(), w.cutoff.data(), &ncutoff, o.bic.data(), o.aic.data(), o.bicsel[0].data(),
           o.bicsel[1].data(), o.aicsel[0].data(), o.aicsel[1].data());
}

inline void run_selic(const Workload& w, ScanOutput& o) { run_selic(w, o, w.shape.ncutoff); }

// The design matrix of one group for the knots chosen at a cut-off (every
// knot whose score is at or below it; no cut-off: none), laid out as the
// library lays it: intercept, then per covariate the columns
//   v <= t1 ? v : t1,  per interval a <= v <= b ? v - a : (v > b ? b - a : 0),
//   v > tK ? v - tK : 0   (just v without knots).
// Written here from those rules rather than taken from the library, so that
// the floor's bit-for-bit agreement with the scan checks both.
inline std::vector<double> build_design(const Workload& w, int g, const double* cutoff, int& ncol,
                                        std::vector<int>& chosen) {
    const GroupData& d = w.g[g];
    const std::size_t n = static_cast<std::size_t>(d.n);
    chosen.clear();
    std::vector<std::vector<double>> knots(w.ncov);
    for (int j = 0; j < w.ncov; ++j) {
        for (int l = 0; l < d.nknots[j]; ++l) {
            const std::size_t at = static_cast<std::size_t>(j) * d.ld + l;
            if (cutoff && *cutoff >= d.score[at]) {
                knots[j].push_back(d.knots[at]);
                chosen.push_back(j * 1000 + l);
            }
        }
        chosen.push_back(-1);
    }
    ncol = 1;
    for (int j = 0; j < w.ncov; ++j) ncol += static_cast<int>(knots[j].size()) + 1;
    std::vector<double> X(n * ncol);
    double* out = X.data();
    for (std::size_t i = 0; i < n; ++i) out[i] = 1.0;
    out += n;
    for (int j = 0; j < w.ncov; ++j) {
        const double* x = d.x.data() + j * n;
        const std::vector<double>& t = knots[j];
        const std::size_t K = t.size();
        if (K == 0) {
            std::memcpy(out, x, n * sizeof(double));
            out += n;
            continue;
        }
        for (std::size_t i = 0; i < n; ++i) out[i] = x[i] <= t[0] ? x[i] : t[0];
        out += n;
        for (std::size_t k = 1; k < K; ++k) {
            const double a = t[k - 1], b = t[k];
            for (std::size_t i = 0; i < n; ++i) {
                const double v = x[i];
                out[i] = (a <= v && v <= b) ? v - a : (v > b ? b - a : 0.0);
            }
            out += n;
        }
        for (std::size_t i = 0; i < n; ++i) out[i] = x[i] > t[K - 1] ? x[i] - t[K - 1] : 0.0;
        out += n;
    }
    return X;
}

// The floor: one dqrls call per group and model, on design matrices built
// before the clock starts. dqrls factors its matrix in place, so each call
// gets a fresh copy in one work buffer: that memcpy is the least any caller
// of dqrls must spend to hand it a matrix, and it is timed with the call
// (its share is reported separately). dqrls only reads y, so y is passed as
// it is. Identical selections share one prebuilt matrix.
struct Floor {
    struct Fit {
        int group = 0;
        int ncol = 0;
        const std::vector<double>* design = nullptr;
    };
    const Workload* w = nullptr;
    std::map<std::pair<int, std::vector<int>>, std::vector<double>> designs;
    std::vector<Fit> fits;  // in scan order: model i of group 0, then of group 1
    std::vector<double> work, qraux, dwork, coef, resid[2], effects[2];
    std::vector<int> pivot;
    int rank[2] = {0, 0};

    explicit Floor(const Workload& wl) : w(&wl) {
        std::size_t cells = 0;
        int maxcol = 0;
        for (int i = 0; i <= wl.shape.ncutoff; ++i) {
            const double* c = i == 0 ? nullptr : &wl.cutoff[i - 1];
            for (int g = 0; g < 2; ++g) {
                int ncol = 0;
                std::vector<int> chosen;
                std::vector<double> X = build_design(wl, g, c, ncol, chosen);
                auto key = std::make_pair(g, chosen);
                auto it = designs.find(key);
                if (it == designs.end()) it = designs.emplace(key, std::move(X)).first;
                fits.push_back({g, ncol, &it->second});
                cells = std::max(cells, it->second.size());
                maxcol = std::max(maxcol, ncol);
            }
        }
        work.resize(cells);
        qraux.resize(maxcol);
        dwork.resize(2 * static_cast<std::size_t>(maxcol));
        coef.resize(maxcol);
        pivot.resize(maxcol);
        for (int g = 0; g < 2; ++g) {
            resid[g].resize(wl.g[g].n);
            effects[g].resize(wl.g[g].n);
        }
    }

    std::size_t prebuilt_bytes() const {
        std::size_t b = 0;
        for (const auto& kv : designs) b += kv.second.size() * sizeof(double);
        return b;
    }

    // Fit number f (0 .. 2 (ncutoff + 1) - 1).
    void fit(std::size_t f) {
        const Fit& F = fits[f];
        const GroupData& d = w->g[F.group];
        std::memcpy(work.data(), F.design->data(), F.design->size() * sizeof(double));
        for (int k = 0; k < F.ncol; ++k) pivot[k] = k + 1;
        int n = d.n, p = F.ncol, ny = 1;
        double tol = w->tol;
        F77_CALL(dqrls)(work.data(), &n, &p, const_cast<double*>(d.y.data()), &ny, &tol, coef.data(),
                        resid[F.group].data(), effects[F.group].data(), &rank[F.group], pivot.data(),
                        qraux.data(), dwork.data());
    }

    void run() {
        for (std::size_t f = 0; f < fits.size(); ++f) fit(f);
    }
};

}  // namespace quelmo_bench

#endif
