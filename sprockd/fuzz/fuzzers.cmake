# libFuzzer targets of the hardware daemon (built with TAVIX_FUZZ=ON).
tavix_add_fuzzer(NAME fuzz_client_messages
                 SOURCES ${CMAKE_CURRENT_LIST_DIR}/client_messages_fuzz.cpp
                 LIBS sprockd_core tavix_hw tavix_internal)
tavix_add_fuzzer(NAME fuzz_spi_rx
                 SOURCES ${CMAKE_CURRENT_LIST_DIR}/spi_rx_fuzz.cpp
                 LIBS sprockd_core tavix_hw tavix_internal)
tavix_add_fuzzer(NAME fuzz_firmware_sections
                 SOURCES ${CMAKE_CURRENT_LIST_DIR}/firmware_sections_fuzz.cpp
                 LIBS sprockd_core tavix_hw tavix_internal tavix_testsupport)
