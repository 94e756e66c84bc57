# Updates, uninstall and manager answers that must never strand the agent, with the real programs
# inside private namespaces against the test manager and a download server.
tavik_namespace_test(tst_updates tst_updates.cpp)
target_link_libraries(tst_updates PRIVATE tavik_testsupport)
add_dependencies(tst_updates tavik-service pevrin install-tavik)
# Minutes: the watchdog's first pass comes a minute after its start, the forced end of a watchdog
# after its bound, and the interval is watched for more than a minute.
set_tests_properties(tst_updates PROPERTIES TIMEOUT 1200)
