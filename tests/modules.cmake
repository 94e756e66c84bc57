# Keeping the agent current: the module checker against real download servers, the service's
# drop-folder installation and clean-up, the watchdog's check pass, and the self-update of the
# whole programs.
tavik_add_test(tst_checkmodules tst_checkmodules.cpp)
target_link_libraries(tst_checkmodules PRIVATE tavik_service_core tavik_testsupport)

tavik_namespace_test(tst_servicedrop tst_servicedrop.cpp)
target_link_libraries(tst_servicedrop PRIVATE tavik_service_core)

tavik_namespace_test(tst_watchdogpass tst_watchdogpass.cpp)
target_link_libraries(tst_watchdogpass PRIVATE pevrin_core tavik_service_core tavik_testsupport)

tavik_namespace_test(tst_selfupdate tst_selfupdate.cpp)
target_link_libraries(tst_selfupdate PRIVATE tavik_testsupport)
# The installer asks the running service for its ticks.
add_dependencies(tst_selfupdate tavik-service pevrin install-tavik)

# One module check in a process of its own, for the download killed half-way.
add_executable(tavik_checkprobe support/checkprobe.cpp)
target_link_libraries(tavik_checkprobe PRIVATE tavik_service_core)
add_dependencies(tst_checkmodules tavik_checkprobe)
target_compile_definitions(tst_checkmodules PRIVATE
    TAVIK_CHECKPROBE="$<TARGET_FILE:tavik_checkprobe>")
