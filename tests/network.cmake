# The manager client and the file download, against real servers on 127.0.0.1.

# Starting and stopping the test certificate authority, the test manager and the download
# servers from Qt Tests; later areas link it too.
add_library(tavik_testsupport STATIC support/testservers.h support/testservers.cpp)
target_include_directories(tavik_testsupport PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/support)
target_link_libraries(tavik_testsupport PUBLIC tavik_common Qt5::Core Qt5::Network)
target_compile_definitions(tavik_testsupport PRIVATE
    TAVIK_TESTS_DIR="${CMAKE_CURRENT_SOURCE_DIR}")

tavik_add_test(tst_comm tst_comm.cpp)
target_link_libraries(tst_comm PRIVATE tavik_testsupport)

tavik_add_test(tst_download tst_download.cpp)
target_link_libraries(tst_download PRIVATE tavik_testsupport)
# FTP downloads given up half-way, on their own: Qt's FTP layer never frees the objects of such a
# session, which the leak checker of the sanitizer build reports at exit.
add_test(NAME tst_download_ftpbounds COMMAND tst_download boundedDownloads)
set_tests_properties(tst_download_ftpbounds PROPERTIES ENVIRONMENT
    "TAVIK_TEST_FTP_BOUNDS=1;ASAN_OPTIONS=detect_leaks=0:abort_on_error=1:strict_string_checks=1")

# One manager exchange in a child process, for checking how child programs trust the test
# authority.
add_executable(tavik_commprobe support/commprobe.cpp)
target_link_libraries(tavik_commprobe PRIVATE tavik_common)
add_dependencies(tst_comm tavik_commprobe)
target_compile_definitions(tst_comm PRIVATE TAVIK_COMMPROBE="$<TARGET_FILE:tavik_commprobe>")
