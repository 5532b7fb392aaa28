/* A C caller of the public header: builds the block of x = -1, 0, 2 with the
 * single knot 0 and checks the rows (-1, 0), (0, 0), (0, 2). */
#include <stdio.h>

#include "quelmo.h"

int main(void) {
    const quelmo_real x[3] = {-1.0, 0.0, 2.0};
    const quelmo_real knots[1] = {0.0};
    const quelmo_count n = 3, nknots = 1;
    const quelmo_real expected[6] = {-1.0, 0.0, 0.0, 0.0, 0.0, 2.0};
    quelmo_real basis[7] = {9, 9, 9, 9, 9, 9, -7.5};
    int i;

    splinei_(x, &n, knots, &nknots, basis);
    for (i = 0; i < 6; ++i) {
        if (basis[i] != expected[i]) {
            printf("entry %d: %g, expected %g\n", i, basis[i], expected[i]);
            return 1;
        }
    }
    if (basis[6] != -7.5) {
        printf("wrote past the block\n");
        return 1;
    }
    printf("splinei_ through quelmo.h: ok\n");
    return 0;
}
