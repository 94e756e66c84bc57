# The installer: its command line in-process, and the real program, with the agent service's
# forced-collection listener, inside private mount and process namespaces.
tavik_add_test(tst_installer installer/tst_installer.cpp)
target_link_libraries(tst_installer PRIVATE install_tavik_core tavik_service_core tavik_testsupport)
add_dependencies(tst_installer install-tavik)
target_compile_definitions(tst_installer PRIVATE INSTALL_TAVIK="$<TARGET_FILE:install-tavik>")
