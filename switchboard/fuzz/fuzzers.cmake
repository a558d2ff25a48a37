# libFuzzer targets of the switch board (built with TAVIX_FUZZ=ON).
tavix_add_fuzzer(NAME fuzz_board_tx
                 SOURCES ${CMAKE_CURRENT_LIST_DIR}/board_tx_fuzz.cpp
                 LIBS switchboard_core tavix_internal)
tavix_add_fuzzer(NAME fuzz_traffic_frame
                 SOURCES ${CMAKE_CURRENT_LIST_DIR}/traffic_frame_fuzz.cpp
                 LIBS switchboard_traffic tavix_internal)
