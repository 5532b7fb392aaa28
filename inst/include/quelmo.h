/*
 * quelmo: piecewise-linear spline fits of two groups, scored by AIC and BIC,
 * and the scan over score cut-offs that picks their knots.
 *
 * Native interface. Every argument is the address of storage owned by the
 * caller, as Fortran passes arguments; no routine returns a value, keeps
 * state or reports an error. Counts are 32-bit signed integers, reals IEEE
 * doubles. Tables are stored column by column; a knot, score or selection
 * table has ldknots rows, a covariate table n rows (its leading dimension).
 *
 * Link against the shared library quelmo.so and R's libR, which supplies
 * the least-squares routine dqrls used by the fits: after cmake --install,
 * through find_package(quelmo) (target quelmo::quelmo) or pkg-config
 * (quelmo.pc), which both bring libR along; or the quelmo.so in an installed
 * R package's libs/ folder, with libR named by hand.
 */
#ifndef QUELMO_H
#define QUELMO_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef int32_t quelmo_count;
typedef double quelmo_real;

/* Basis block of one covariate: basis (n x (nknots + 1)) from x (n values)
 * and knots (nknots values, used in the order given). Column 1 holds x up to
 * the first knot, column k the part of x between knots k-1 and k, the last
 * column the part above the last knot. nknots = 0 copies x; a negative
 * nknots writes nothing. */
void splinei_(const quelmo_real *x, const quelmo_count *n, const quelmo_real *knots,
              const quelmo_count *nknots, quelmo_real *basis);

/* Basis blocks of all ncov covariates of x (n x ncov) side by side in basis
 * (n x sum(nknots + 1)); column j of knots (ldknots x ncov) holds the
 * nknots[j] knots of covariate j. `ignored` is never read. A knot count
 * below 0 or above ldknots sets the table to NaN. */
void spline_(const quelmo_real *x, const quelmo_count *n, const quelmo_count *ncov,
             const quelmo_real *knots, const quelmo_count *nknots, const quelmo_count *ldknots,
             const quelmo_count *ignored, quelmo_real *basis);

/* One group's least-squares fit of y on an intercept and the basis blocks of
 * every covariate, by R's dqrls. coef and pivot hold ncov + totknots + 1
 * entries (pivot 1, 2, ... on entry), resid and effects n. A fit that keeps
 * no column (rank 0, as a tol of 1 or more gives) has coef 0 and resid and
 * effects equal to y. totknots must be the sum of nknots; otherwise, or when
 * memory runs out, rank is 0, resid and effects are NaN and coef and pivot
 * are not written. */
void splinefit_(const quelmo_real *y, const quelmo_real *x, const quelmo_count *n,
                const quelmo_count *ncov, const quelmo_real *knots, const quelmo_count *nknots,
                const quelmo_count *ldknots, const quelmo_count *totknots, const quelmo_real *tol,
                quelmo_count *rank, quelmo_real *coef, quelmo_count *pivot, quelmo_real *resid,
                quelmo_real *effects);

/* BIC and AIC of both groups fitted with the knots that sel0 and sel1 choose
 * (column j lists knot numbers of covariate j from row 1, then zeros). Both
 * are NaN when memory runs out or a selection entry names no row of its
 * knot table. nknots0/1 and totknots0/1 have no effect. */
void modelfit0_(const quelmo_real *y0, const quelmo_real *y1, const quelmo_real *x0,
                const quelmo_real *x1, const quelmo_count *n0, const quelmo_count *n1,
                const quelmo_count *ncov, const quelmo_real *tol, const quelmo_real *knots0,
                const quelmo_count *nknots0, const quelmo_count *ldknots0,
                const quelmo_count *totknots0, const quelmo_real *knots1,
                const quelmo_count *nknots1, const quelmo_count *ldknots1,
                const quelmo_count *totknots1, const quelmo_count *sel0, const quelmo_count *sel1,
                quelmo_real *bic, quelmo_real *aic);

/* As modelfit0_, with both fits handed back: coef0 and pivot0 hold
 * ncov + (knots chosen for group 0) + 1 entries (pivot 1, 2, ... on entry),
 * resid0 and effects0 n0; likewise for group 1. The criteria equal those of
 * modelfit0_ bit for bit, and each group's fit is splinefit_'s on its chosen
 * knots. When memory runs out or a selection entry names no row, both
 * criteria are NaN, both ranks 0, all residuals and effects NaN, and no coef
 * or pivot entry of either group is written. */
void modelfit_(const quelmo_real *y0, const quelmo_real *y1, const quelmo_real *x0,
               const quelmo_real *x1, const quelmo_count *n0, const quelmo_count *n1,
               const quelmo_count *ncov, const quelmo_real *tol, const quelmo_real *knots0,
               const quelmo_count *nknots0, const quelmo_count *ldknots0,
               const quelmo_count *totknots0, quelmo_count *rank0, const quelmo_real *knots1,
               const quelmo_count *nknots1, const quelmo_count *ldknots1,
               const quelmo_count *totknots1, quelmo_count *rank1, const quelmo_count *sel0,
               const quelmo_count *sel1, quelmo_real *coef0, quelmo_count *pivot0,
               quelmo_real *coef1, quelmo_count *pivot1, quelmo_real *resid0, quelmo_real *resid1,
               quelmo_real *effects0, quelmo_real *effects1, quelmo_real *bic, quelmo_real *aic);

/* The cut-off scan: for each cutoff[i], every knot whose score is at or below
 * it is chosen. bic and aic (ncutoff + 1 entries) receive the criteria of the
 * model without knots and of each cut-off's model; bicsel0/1 and aicsel0/1
 * the selection tables of the lowest BIC and the lowest AIC (the later
 * cut-off on ties). When memory runs out, bic and aic are NaN throughout. */
void selic_(const quelmo_real *y0, const quelmo_real *y1, const quelmo_real *x0,
            const quelmo_real *x1, const quelmo_count *n0, const quelmo_count *n1,
            const quelmo_count *ncov, const quelmo_real *tol, const quelmo_real *knots0,
            const quelmo_count *nknots0, const quelmo_count *ldknots0,
            const quelmo_count *totknots0, const quelmo_real *knots1,
            const quelmo_count *nknots1, const quelmo_count *ldknots1,
            const quelmo_count *totknots1, const quelmo_real *score0, const quelmo_real *score1,
            const quelmo_real *cutoff, const quelmo_count *ncutoff, quelmo_real *bic,
            quelmo_real *aic, quelmo_count *bicsel0, quelmo_count *bicsel1,
            quelmo_count *aicsel0, quelmo_count *aicsel1);

#ifdef __cplusplus
}
#endif

#endif /* QUELMO_H */
