# veq_package(<name> [DEPS <targets>...] [LIBS <libraries>...])
#
# Builds src/<name> as the static library veq_<name> from its .cpp files and,
# when tests are on, the test binary veq_<name>_test from its *_test.cpp files.
# Packages depend on each other only through DEPS; include paths start at src/.
function(veq_package name)
  cmake_parse_arguments(P "" "" "DEPS;LIBS;TEST_LIBS" ${ARGN})
  file(GLOB_RECURSE all_sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  set(lib_sources)
  set(test_sources)
  foreach(src IN LISTS all_sources)
    if(src MATCHES "_test\\.cpp$" OR src MATCHES "/testing/")
      list(APPEND test_sources ${src})
    else()
      list(APPEND lib_sources ${src})
    endif()
  endforeach()
  if(lib_sources)
    add_library(veq_${name} STATIC ${lib_sources})
    target_include_directories(veq_${name} PUBLIC ${CMAKE_SOURCE_DIR}/src)
    target_link_libraries(veq_${name} PUBLIC ${P_DEPS} PRIVATE ${P_LIBS})
  else()
    # Headers only (so far).
    add_library(veq_${name} INTERFACE)
    target_include_directories(veq_${name} INTERFACE ${CMAKE_SOURCE_DIR}/src)
    target_link_libraries(veq_${name} INTERFACE ${P_DEPS} ${P_LIBS})
  endif()
  if(VEQ_TESTS AND test_sources)
    add_executable(veq_${name}_test ${test_sources})
    # Test data is found from here, not from __FILE__ (the compiler cache may make that relative).
    target_compile_definitions(veq_${name}_test PRIVATE VEQ_PACKAGE_DIR="${CMAKE_CURRENT_SOURCE_DIR}")
    target_link_libraries(veq_${name}_test PRIVATE veq_${name} ${P_DEPS} ${P_TEST_LIBS}
                          veq_testing GTest::gtest GTest::gmock GTest::gtest_main)
    gtest_discover_tests(veq_${name}_test DISCOVERY_TIMEOUT 60
                         PROPERTIES ENVIRONMENT "VEQ_TEST_BIN_DIR=${CMAKE_BINARY_DIR}")
  endif()
endfunction()
