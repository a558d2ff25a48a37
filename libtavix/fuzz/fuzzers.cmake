# libFuzzer targets of the device library (built with TAVIX_FUZZ=ON).
tavix_add_fuzzer(NAME fuzz_settings_files
                 SOURCES ${CMAKE_CURRENT_LIST_DIR}/settings_files_fuzz.cpp
                 LIBS tavix_internal)
tavix_add_fuzzer(NAME fuzz_daemon_messages
                 SOURCES ${CMAKE_CURRENT_LIST_DIR}/daemon_messages_fuzz.cpp
                 LIBS tavix_internal)
tavix_add_fuzzer(NAME fuzz_bpf_parse
                 SOURCES ${CMAKE_CURRENT_LIST_DIR}/bpf_parse_fuzz.cpp
                 LIBS tavix_internal)
tavix_add_fuzzer(NAME fuzz_bpf_check
                 SOURCES ${CMAKE_CURRENT_LIST_DIR}/bpf_check_fuzz.cpp
                 LIBS tavix_internal)
tavix_add_fuzzer(NAME fuzz_bpf_scan
                 SOURCES ${CMAKE_CURRENT_LIST_DIR}/bpf_scan_fuzz.cpp
                 LIBS tavix_internal)
tavix_add_fuzzer(NAME fuzz_tapfile
                 SOURCES ${CMAKE_CURRENT_LIST_DIR}/tapfile_fuzz.cpp
                 LIBS tavix_internal)
tavix_add_fuzzer(NAME fuzz_compiled_layout
                 SOURCES ${CMAKE_CURRENT_LIST_DIR}/compiled_layout_fuzz.cpp
                 LIBS tavix_internal)
tavix_add_fuzzer(NAME fuzz_bpf_compile
                 SOURCES ${CMAKE_CURRENT_LIST_DIR}/bpf_compile_fuzz.cpp
                 LIBS tavix_internal switchboard_filter tavix_testsupport)
tavix_add_fuzzer(NAME fuzz_hwf_parse
                 SOURCES ${CMAKE_CURRENT_LIST_DIR}/hwf_parse_fuzz.cpp
                 LIBS tavix_internal switchboard_filter tavix_testsupport)
tavix_add_fuzzer(NAME fuzz_compiled_image_check
                 SOURCES ${CMAKE_CURRENT_LIST_DIR}/compiled_image_check_fuzz.cpp
                 LIBS tavix_internal)
tavix_add_fuzzer(NAME fuzz_backup_archive
                 SOURCES ${CMAKE_CURRENT_LIST_DIR}/backup_archive_fuzz.cpp
                 LIBS tavix_internal)
