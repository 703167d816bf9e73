# The ThreadSanitizer build of the search index's race test, on its own and
# lean: the index's sources and the few platform files they use, nothing else
# (`make test` builds it in build-tsan and runs it).
find_package(GTest REQUIRED)
file(GLOB search_storage_sources CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/src/search/storage/*.cpp)
add_executable(test_search_race
  ${CMAKE_SOURCE_DIR}/tests/search/race_test.cpp
  ${search_storage_sources}
  ${CMAKE_SOURCE_DIR}/src/utils/pluralize.cpp
  ${CMAKE_SOURCE_DIR}/src/common/error.cpp
  ${CMAKE_SOURCE_DIR}/src/common/time.cpp
  ${CMAKE_SOURCE_DIR}/src/common/strings.cpp
  ${CMAKE_SOURCE_DIR}/src/common/json_writer.cpp)
target_include_directories(test_search_race PRIVATE ${CMAKE_SOURCE_DIR}/src ${CMAKE_SOURCE_DIR}/tests)
target_link_libraries(test_search_race PRIVATE GTest::gtest_main Boost::headers Boost::json fmt::fmt Threads::Threads)
set_target_properties(test_search_race PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR})
