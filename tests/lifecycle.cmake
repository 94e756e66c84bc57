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

# The agent while it is at work: uninstall during a module run, and a new manager address set by
# configure during a tick.
tavik_namespace_test(tst_atwork tst_atwork.cpp)
target_link_libraries(tst_atwork PRIVATE tavik_testsupport)
add_dependencies(tst_atwork tavik-service pevrin nuvelto install-tavik)
# A module that takes its time, compiled so that its process is the agent's own.
add_executable(tavik_slowmodule support/slowmodule.cpp)
add_dependencies(tst_atwork tavik_slowmodule)
target_compile_definitions(tst_atwork PRIVATE
    TAVIK_SLOWMODULE="$<TARGET_FILE:tavik_slowmodule>")
# Minutes: after each uninstall the machine is watched for two minutes, longer than the first
# tick and a watchdog pass of an agent that something would have started again.
set_tests_properties(tst_atwork PROPERTIES TIMEOUT 1200)

# No password of the manager's address, the login or the download method in any log line,
# printout or upload; and a document the collector replaced during its upload stays owed.
tavik_namespace_test(tst_secrets tst_secrets.cpp)
target_link_libraries(tst_secrets PRIVATE tavik_testsupport)
add_dependencies(tst_secrets tavik-service pevrin nuvelto install-tavik)
# Minutes: the watchdog's first pass comes a minute after its start.
set_tests_properties(tst_secrets PROPERTIES TIMEOUT 1200)
