/* A native caller of the installed library: lays out the basis of x with the
 * knot 2, builds y = 1 + 2 b1 + 5 b2 from it, and fits y with splinefit_
 * (which reaches R's dqrls through libR). The fit must have full rank 3,
 * the coefficients 1, 2, 5 and residuals zero up to rounding. */
#include <math.h>
#include <stdio.h>

#include "quelmo.h"

int main(void) {
    enum { N = 8 };
    const quelmo_real x[N] = {0.0, 0.5, 1.0, 1.5, 2.5, 3.0, 3.5, 4.0};
    const quelmo_real knot[1] = {2.0};
    const quelmo_count n = N, one = 1, nknots = 1, ld = 1, total = 1;
    const quelmo_real tol = 1e-7, want[3] = {1.0, 2.0, 5.0};
    quelmo_real basis[2 * N], y[N], coef[3], resid[N], effects[N];
    quelmo_count rank = -1, pivot[3] = {1, 2, 3};
    int i;

    splinei_(x, &n, knot, &nknots, basis);
    for (i = 0; i < N; ++i) y[i] = 1.0 + 2.0 * basis[i] + 5.0 * basis[N + i];
    splinefit_(y, x, &n, &one, knot, &nknots, &ld, &total, &tol, &rank, coef, pivot, resid, effects);
    if (rank != 3) {
        printf("rank %d, expected 3\n", (int)rank);
        return 1;
    }
    for (i = 0; i < 3; ++i) {
        if (fabs(coef[i] - want[i]) > 1e-10) {
            printf("coefficient %d: %.17g, expected %g\n", i + 1, coef[i], want[i]);
            return 1;
        }
    }
    for (i = 0; i < N; ++i) {
        if (fabs(resid[i]) > 1e-10) {
            printf("residual %d: %g\n", i + 1, resid[i]);
            return 1;
        }
    }
    printf("installed quelmo: splinefit_ recovers 1, 2, 5\n");
    return 0;
}
