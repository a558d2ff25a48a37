# libFuzzer targets of the web framework (built with TAVIX_FUZZ=ON).
foreach(name fcgi_records fcgi_params multipart json)
  tavix_add_fuzzer(NAME fuzz_web_${name}
                   SOURCES ${CMAKE_CURRENT_LIST_DIR}/${name}_fuzz.cpp
                   LIBS veltro_web tavix_internal)
endforeach()
