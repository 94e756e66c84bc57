# The two daemons: their objects in-process, and the real programs with their framework and the
# init script inside a private mount namespace.
tavik_add_test(tst_tavikservice daemons/tst_tavikservice.cpp)
target_link_libraries(tst_tavikservice PRIVATE tavik_service_core)

tavik_add_test(tst_pevrinservice daemons/tst_pevrinservice.cpp)
target_link_libraries(tst_pevrinservice PRIVATE pevrin_core)

tavik_add_test(tst_daemons daemons/tst_daemons.cpp)
add_dependencies(tst_daemons tavik-service pevrin)

# A service of the tests' own on the framework, for what the two daemons do not exercise.
add_executable(qtserviceprobe daemons/qtserviceprobe.cpp)
target_link_libraries(qtserviceprobe PRIVATE qtservice)
add_dependencies(tst_daemons qtserviceprobe)
