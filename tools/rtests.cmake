# The R side as CTest tests: build the source package (its vignette
# included), install it into a library inside the build tree, run the
# testthat suite against that installation, and run R CMD check --as-cran on
# the tarball. The machine running the tests may have no network, so the
# check's look-ups of CRAN and of URLs are switched off; what is left of
# --as-cran is offline.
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

add_test(NAME r_check
         COMMAND ${CMAKE_COMMAND} -E env _R_CHECK_FORCE_SUGGESTS_=false
                 _R_CHECK_CRAN_INCOMING_REMOTE_=false
                 ${R_EXECUTABLE} CMD check --as-cran --no-manual -o "${R_WORK_DIR}" "${R_TARBALL}")
set_tests_properties(r_check PROPERTIES FIXTURES_REQUIRED r_tarball TIMEOUT 900
                     FAIL_REGULAR_EXPRESSION "Status: .*(ERROR|WARNING)")
