# Test helpers shared by every component.
#
# tavix_add_gtests(DIR <dir> LIBS <libs...> [LABELS <labels...>])
#   Every <dir>/*_test.cpp becomes one test binary linked with GoogleTest, the
#   test support library and LIBS. Each test case is registered with CTest on
#   its own, so every case runs in a process of its own: the device library
#   keeps per-process state (log client, handle, locks). The binaries share
#   one main (tests/support/main) that puts that state back before each case,
#   so a whole binary also runs in one process. LABELS go on every case (for
#   example e2e for cases that start the real programs).
#
# tavix_test_programs(DIR <dir> PREFIX <prefix> PROGRAMS <targets...>)
#   Every test binary made from <dir>/*_test.cpp learns the path of each
#   program as the definition <TARGET>_PROGRAM (sprockd -> SPROCKD_PROGRAM)
#   and is built after it.
#
# tavix_add_fuzzer(NAME <name> SOURCES <files...> LIBS <libs...>)
#   A libFuzzer target, built only with TAVIX_FUZZ=ON.
#
# Like every program that links libtavix, each test binary and fuzz target
# links the filter tree optimizer (bpfopt) and exports BPFOptimizeTree. A test
# that defines BPFOptimizeTree itself replaces it.

# The optimizer library, listed first so that the libraries after it resolve
# what it uses.
function(_tavix_optimizer_lib out)
  if(EXISTS ${PROJECT_SOURCE_DIR}/bpfopt/CMakeLists.txt)
    set(${out} bpfopt PARENT_SCOPE)
  else()
    set(${out} "" PARENT_SCOPE)
  endif()
endfunction()

# A binary that links the static archive gets it through tavix_client too.
function(_tavix_static_when_internal target)
  if("tavix_internal" IN_LIST ARGN)
    set_target_properties(${target} PROPERTIES TAVIX_LINK_STATIC ON)
  endif()
endfunction()

function(tavix_add_gtests)
  cmake_parse_arguments(T "" "DIR;PREFIX" "LIBS;LABELS" ${ARGN})
  set(_props TIMEOUT 120)
  if(T_LABELS)
    list(APPEND _props LABELS "${T_LABELS}")
  endif()
  file(GLOB _tests CONFIGURE_DEPENDS ${T_DIR}/*_test.cpp)
  _tavix_optimizer_lib(_opt)
  foreach(src ${_tests})
    get_filename_component(name ${src} NAME_WE)
    set(target ${T_PREFIX}${name})
    add_executable(${target} ${src})
    target_link_libraries(${target} PRIVATE ${_opt} ${T_LIBS} tavix_testsupport tavix_testmain GTest::gtest GTest::gmock Threads::Threads)
    _tavix_static_when_internal(${target} ${T_LIBS})
    gtest_discover_tests(${target} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
                         PROPERTIES ${_props})
  endforeach()
endfunction()

function(tavix_test_programs)
  cmake_parse_arguments(T "" "DIR;PREFIX" "PROGRAMS" ${ARGN})
  file(GLOB _tests CONFIGURE_DEPENDS ${T_DIR}/*_test.cpp)
  foreach(src ${_tests})
    get_filename_component(name ${src} NAME_WE)
    foreach(program ${T_PROGRAMS})
      string(TOUPPER ${program} _define)
      target_compile_definitions(${T_PREFIX}${name} PRIVATE ${_define}_PROGRAM="$<TARGET_FILE:${program}>")
      add_dependencies(${T_PREFIX}${name} ${program})
    endforeach()
  endforeach()
endfunction()

function(tavix_add_fuzzer)
  cmake_parse_arguments(F "" "NAME" "SOURCES;LIBS" ${ARGN})
  if(NOT TAVIX_FUZZ)
    return()
  endif()
  add_executable(${F_NAME} ${F_SOURCES})
  _tavix_optimizer_lib(_opt)
  target_link_libraries(${F_NAME} PRIVATE ${_opt} ${F_LIBS})
  _tavix_static_when_internal(${F_NAME} ${F_LIBS})
  target_link_options(${F_NAME} PRIVATE -fsanitize=fuzzer)
  set_property(GLOBAL APPEND PROPERTY TAVIX_FUZZERS ${F_NAME})
endfunction()
