# The agent's whole life cycle with the four real programs, inside private namespaces against the
# test manager and a download server.
tavik_namespace_test(tst_lifecycle tst_lifecycle.cpp)
target_link_libraries(tst_lifecycle PRIVATE tavik_testsupport)
add_dependencies(tst_lifecycle tavik-service pevrin nuvelto install-tavik)
# Several minutes: the first tick and each watchdog pass come a minute apart.
set_tests_properties(tst_lifecycle PROPERTIES TIMEOUT 1200)

# Faults the enrolled agent survives: the manager unreachable, bad answers, a full disk, spoilt
# files.
tavik_namespace_test(tst_lifecycle_faults tst_lifecycle_faults.cpp)
target_link_libraries(tst_lifecycle_faults PRIVATE tavik_testsupport)
add_dependencies(tst_lifecycle_faults tavik-service nuvelto install-tavik)
set_tests_properties(tst_lifecycle_faults PROPERTIES TIMEOUT 1200)

# What an unprivileged local user or another container can do against the enrolled agent, with
# every program of the agent traced (strace) from enrolment to uninstall.
tavik_namespace_test(tst_localuser tst_localuser.cpp)
target_link_libraries(tst_localuser PRIVATE tavik_testsupport)
add_dependencies(tst_localuser tavik-service pevrin nuvelto install-tavik)
set_tests_properties(tst_localuser PROPERTIES TIMEOUT 1200)
