# veltro_views: the JSON views of device objects, the JSON key constants, the
# status reply and the id-array collector. Like veltro_web it names the
# headers of libtavix and libmuren only; the program links libtavix.so and
# libmuren.so. Paths are taken from this file's own folder, so it can be
# included from any CMakeLists.txt.
add_library(veltro_views STATIC ${CMAKE_CURRENT_LIST_DIR}/json_views.cpp)
target_include_directories(veltro_views PUBLIC
  ${CMAKE_CURRENT_LIST_DIR}
  ${PROJECT_SOURCE_DIR}/libtavix/include
  ${PROJECT_SOURCE_DIR}/platform/muren/include)
target_link_libraries(veltro_views PUBLIC veltro_web)

# The views' test, linked as the program is linked.
if(EXISTS ${CMAKE_CURRENT_LIST_DIR}/tests/json_views_test.cpp)
  _tavix_optimizer_lib(_views_opt)
  add_executable(api_json_views_test ${CMAKE_CURRENT_LIST_DIR}/tests/json_views_test.cpp)
  target_include_directories(api_json_views_test PRIVATE ${PROJECT_SOURCE_DIR}/veltro/web/tests)
  target_link_libraries(api_json_views_test PRIVATE ${_views_opt} veltro_views muren tavix tavix_testsupport
                        GTest::gtest GTest::gmock GTest::gtest_main Threads::Threads)
  gtest_discover_tests(api_json_views_test DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 120)
endif()

tavix_add_fuzzer(NAME fuzz_api_views
                 SOURCES ${CMAKE_CURRENT_LIST_DIR}/fuzz/views_fuzz.cpp
                 LIBS veltro_views muren tavix)
