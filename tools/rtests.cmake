# The R side as CTest tests: build the source package (its vignette
# included), install it into a library inside the build tree, run the
# testthat suite against that installation, and run R CMD check --as-cran on
# the tarball.
set(R_LIB_DIR "${CMAKE_BINARY_DIR}/Rlib")
set(R_WORK_DIR "${CMAKE_BINARY_DIR}/rpkg")
file(MAKE_DIRECTORY "${R_LIB_DIR}" "${R_WORK_DIR}")
file(STRINGS "${CMAKE_SOURCE_DIR}/DESCRIPTION" r_version_line REGEX "^Version:")
string(REGEX REPLACE "^Version: *" "" R_PKG_VERSION "${r_version_line}")
set(R_TARBALL "${R_WORK_DIR}/quelmo_${R_PKG_VERSION}.tar.gz")

add_test(NAME r_build
         COMMAND ${R_EXECUTABLE} CMD build --no-manual "${CMAKE_SOURCE_DIR}"
         WORKING_DIRECTORY "${R_WORK_DIR}")
set_tests_properties(r_build PROPERTIES FIXTURES_SETUP r_tarball)

add_test(NAME r_install COMMAND ${R_EXECUTABLE} CMD INSTALL --no-multiarch -l "${R_LIB_DIR}" "${R_TARBALL}")
set_tests_properties(r_install PROPERTIES FIXTURES_REQUIRED r_tarball FIXTURES_SETUP r_installed)

add_test(NAME r_testthat
         COMMAND ${R_EXECUTABLE} --vanilla --no-echo -e
                 "res <- testthat::test_dir('tests/testthat', package = 'quelmo', load_package = 'installed', reporter = testthat::ProgressReporter$new(show_praise = FALSE), stop_on_failure = TRUE)"
         WORKING_DIRECTORY "${CMAKE_SOURCE_DIR}")
set_tests_properties(r_testthat PROPERTIES FIXTURES_REQUIRED r_installed
                     ENVIRONMENT "R_LIBS=${R_LIB_DIR};NOT_CRAN=true")

# --as-cran in full, nothing switched off. Without a network its incoming
# checks say so in a NOTE ("need Internet access") and go on. Suggested
# packages are not excused: tools/setup.sh installs every one, and a missing
# one would send the check to a package repository and fail it.
add_test(NAME r_check
         COMMAND ${R_EXECUTABLE} CMD check --as-cran --no-manual -o "${R_WORK_DIR}" "${R_TARBALL}")
set_tests_properties(r_check PROPERTIES FIXTURES_REQUIRED r_tarball TIMEOUT 900
                     FAIL_REGULAR_EXPRESSION "Status: .*(ERROR|WARNING)")

# DESCRIPTION and tools/setup.sh name the same R packages.
add_test(NAME setup_covers_description
         COMMAND bash "${CMAKE_SOURCE_DIR}/tests/setup/setup_covers_description.sh" "${CMAKE_SOURCE_DIR}")

# knot_stability() on a one-node Slurm cluster started on this machine, its
# seeded result identical to the sequential one (about 45 s). slurmd must be
# root to start jobs; elsewhere the script exits 77 and the test is skipped.
add_test(NAME slurm_stability COMMAND bash "${CMAKE_SOURCE_DIR}/tools/test-slurm.sh")
set_tests_properties(slurm_stability PROPERTIES TIMEOUT 600 SKIP_RETURN_CODE 77)
