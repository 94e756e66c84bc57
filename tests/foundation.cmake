# Tests of the common library's base: settings store, JSON files, logging, shell runner, helpers.
tavik_add_test(tst_settings tst_settings.cpp)
tavik_add_test(tst_jsonfiles tst_jsonfiles.cpp)
tavik_add_test(tst_helpers tst_helpers.cpp)
tavik_add_test(tst_console tst_console.cpp)

# A second process that appends log lines, for the logging tests across processes.
add_executable(tavik_logwriter logwriter.cpp)
target_link_libraries(tavik_logwriter PRIVATE tavik_common)
tavik_add_test(tst_logging tst_logging.cpp)
add_dependencies(tst_logging tavik_logwriter)
target_compile_definitions(tst_logging PRIVATE
    TAVIK_LOGWRITER="$<TARGET_FILE:tavik_logwriter>")

# Runs CTavik::verificarRoot() and prints its answer, for the test inside a mount namespace.
add_executable(tavik_rootprobe rootprobe.cpp)
target_link_libraries(tavik_rootprobe PRIVATE tavik_common)
add_dependencies(tst_helpers tavik_rootprobe)
target_compile_definitions(tst_helpers PRIVATE
    TAVIK_ROOTPROBE="$<TARGET_FILE:tavik_rootprobe>")
tavik_add_test(tst_dropfolder tst_dropfolder.cpp)
