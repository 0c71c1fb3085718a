# One library per folder under src/: the folder's own .cpp files (its
# sub-folders are libraries of their own) except tests, fuzz targets and
# program entry points; its tests (*_test.cpp) make one gtest binary. DEPS
# are what the library links, TEST_DEPS what its tests link besides,
# TEST_LABELS the CTest labels of its tests.
function(velmoran_library name dir)
  cmake_parse_arguments(ARG "" "" "DEPS;TEST_DEPS;TEST_LABELS" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS ${dir}/*.cpp)
  set(lib_sources)
  set(test_sources)
  foreach(f IN LISTS sources)
    if(f MATCHES "_test\\.cpp$")
      list(APPEND test_sources ${f})
    elseif(NOT f MATCHES "(_fuzz|/main)\\.cpp$")
      list(APPEND lib_sources ${f})
    endif()
  endforeach()
  if(lib_sources)
    add_library(${name} STATIC ${lib_sources})
    target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
    target_link_libraries(${name} PUBLIC ${ARG_DEPS})
  else()
    # A folder not yet built still links, so the folders above it can.
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${PROJECT_SOURCE_DIR}/src)
    target_link_libraries(${name} INTERFACE ${ARG_DEPS})
  endif()
  if(test_sources AND NOT VELMORAN_FUZZ)
    add_executable(${name}_tests ${test_sources})
    target_link_libraries(${name}_tests PRIVATE ${name} ${ARG_TEST_DEPS} velmoran_test_paths GTest::gmock velmoran_test_main)
    if(ARG_TEST_LABELS)
      gtest_discover_tests(${name}_tests DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 300 LABELS "${ARG_TEST_LABELS}")
    else()
      gtest_discover_tests(${name}_tests DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 300)
    endif()
  endif()
endfunction()

# Where the checkout and build tree lie, for tests and benchmarks
# (base/test_paths.hpp): one generated file, so that no other object holds
# the checkout's path and a clone elsewhere reuses them from the cache.
function(velmoran_test_paths)
  configure_file(${PROJECT_SOURCE_DIR}/cmake/test_paths.cpp.in ${PROJECT_BINARY_DIR}/test_paths.cpp @ONLY)
  add_library(velmoran_test_paths STATIC ${PROJECT_BINARY_DIR}/test_paths.cpp)
  target_include_directories(velmoran_test_paths PUBLIC ${PROJECT_SOURCE_DIR}/src)
  # The main of every gtest program: a home of its own, telemetry off.
  add_library(velmoran_test_main STATIC ${PROJECT_SOURCE_DIR}/tests/support/test_main.cpp)
  target_link_libraries(velmoran_test_main PUBLIC GTest::gtest)
endfunction()

# A libFuzzer target over a library; CTest runs it briefly (label "fuzz").
function(velmoran_fuzz name source)
  cmake_parse_arguments(ARG "" "SECONDS" "DEPS" ${ARGN})
  if(NOT ARG_SECONDS)
    set(ARG_SECONDS 60)
  endif()
  add_executable(fuzz_${name} ${source})
  target_link_libraries(fuzz_${name} PRIVATE ${ARG_DEPS})
  target_link_options(fuzz_${name} PRIVATE -fsanitize=fuzzer)
  set(corpus ${PROJECT_BINARY_DIR}/fuzz_corpus/${name})
  file(MAKE_DIRECTORY ${corpus})
  # A dictionary (tests/fixtures/<name>.dict) and seeds (<name>_seed/), if any.
  set(fixtures ${PROJECT_SOURCE_DIR}/tests/fixtures/${name})
  set(inputs)
  if(EXISTS ${fixtures}.dict)
    list(APPEND inputs -dict=${fixtures}.dict)
  endif()
  list(APPEND inputs ${corpus})
  if(EXISTS ${fixtures}_seed)
    list(APPEND inputs ${fixtures}_seed)
  endif()
  add_test(NAME fuzz_${name}
           COMMAND fuzz_${name} -max_total_time=${ARG_SECONDS} -rss_limit_mb=4096
                   -print_final_stats=0 ${inputs})
  set_tests_properties(fuzz_${name} PROPERTIES LABELS fuzz TIMEOUT 600)
  add_dependencies(fuzz_targets fuzz_${name})
endfunction()

# A program from one main.cpp, when the folder has one.
function(velmoran_program name main)
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  if(EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/${main})
    add_executable(${name} ${main})
    target_link_libraries(${name} PRIVATE ${ARG_DEPS})
  endif()
endfunction()

# Builds the text of `file` (under src/) into `target` as the string_view
# `symbol` (namespace-qualified), rebuilt whenever the file changes.
function(velmoran_embed target file symbol)
  string(MAKE_C_IDENTIFIER ${file} stem)
  set(out ${CMAKE_CURRENT_BINARY_DIR}/embedded/${stem}.cpp)
  add_custom_command(OUTPUT ${out}
    COMMAND ${CMAKE_COMMAND} -DSOURCE=${PROJECT_SOURCE_DIR}/src/${file} -DOUT=${out} -DSYMBOL=${symbol}
            -P ${PROJECT_SOURCE_DIR}/cmake/embed.cmake
    DEPENDS ${PROJECT_SOURCE_DIR}/src/${file} ${PROJECT_SOURCE_DIR}/cmake/embed.cmake VERBATIM)
  target_sources(${target} PRIVATE ${out})
endfunction()
