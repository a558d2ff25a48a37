# libFuzzer targets of the device library (built with TAVIX_FUZZ=ON).
tavix_add_fuzzer(NAME fuzz_settings_files
                 SOURCES ${CMAKE_CURRENT_LIST_DIR}/settings_files_fuzz.cpp
                 LIBS tavix_internal)
tavix_add_fuzzer(NAME fuzz_daemon_messages
                 SOURCES ${CMAKE_CURRENT_LIST_DIR}/daemon_messages_fuzz.cpp
                 LIBS tavix_internal)
