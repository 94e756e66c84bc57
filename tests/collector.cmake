# The collector: its software inventory and driver in-process against fake package tools, and the
# program as a whole inside a private mount namespace.
tavik_add_test(tst_software collector/tst_software.cpp)
target_link_libraries(tst_software PRIVATE tavik_collector_core)

tavik_add_test(tst_nuvelto collector/tst_nuvelto.cpp)
target_link_libraries(tst_nuvelto PRIVATE tavik_collector_core)

tavik_add_test(tst_collector collector/tst_collector.cpp)
add_dependencies(tst_collector nuvelto)
target_compile_definitions(tst_collector PRIVATE TAVIK_NUVELTO="$<TARGET_FILE:nuvelto>")
