# The collector's hardware inventory, run against fake system tools first on PATH.
tavik_add_test(tst_hardware hardware/tst_hardware.cpp)
target_link_libraries(tst_hardware PRIVATE tavik_collector_core)
