# The agent service's tick: the module runner with real child programs, and the tick's stages
# against the scripted test manager.
tavik_namespace_test(tst_tavikthread tst_tavikthread.cpp)

tavik_add_test(tst_tick tst_tick.cpp)
target_link_libraries(tst_tick PRIVATE tavik_service_core tavik_testsupport)
# Some tests run the real programs: the service, the installer and the collector.
add_dependencies(tst_tick tavik-service install-tavik nuvelto)
target_compile_definitions(tst_tick PRIVATE INSTALL_TAVIK="$<TARGET_FILE:install-tavik>")
