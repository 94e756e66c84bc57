# Keeping the agent current: the module checker against real download servers, the service's
# drop-folder installation and clean-up, the watchdog's check pass, and the self-update of the
# whole programs.
tavik_add_test(tst_checkmodules tst_checkmodules.cpp)
target_link_libraries(tst_checkmodules PRIVATE tavik_service_core tavik_testsupport)
