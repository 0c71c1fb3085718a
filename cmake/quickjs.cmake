# QuickJS 2021-03-27, built from the sources scripts/deps unpacks into
# deps/ (checked against deps/package-lock.json; never kept in the
# repository). `quickjs` is the engine as codemode embeds it; with the
# benchmarks, `qjs` is the engine's own shell from the same sources.
set(VELMORAN_QUICKJS_DIR ${PROJECT_SOURCE_DIR}/deps/quickjs_2021_03_27)
if(NOT EXISTS ${VELMORAN_QUICKJS_DIR}/quickjs.c)
  message(FATAL_ERROR "QuickJS is missing from ${VELMORAN_QUICKJS_DIR}: run scripts/deps")
endif()

set(quickjs_definitions _GNU_SOURCE CONFIG_VERSION="2021-03-27" CONFIG_BIGNUM)
# Not our code: its warnings are its maintainers' to mend, and so is the
# undefined behaviour it knowingly relies on (shifts of signed values, null
# with a zero length); fuzzing still runs it under the address sanitizer.
set(quickjs_options -w -funsigned-char)
if(VELMORAN_FUZZ)
  list(APPEND quickjs_options -fno-sanitize=undefined)
endif()

add_library(quickjs STATIC
  ${VELMORAN_QUICKJS_DIR}/quickjs.c ${VELMORAN_QUICKJS_DIR}/libregexp.c ${VELMORAN_QUICKJS_DIR}/libunicode.c
  ${VELMORAN_QUICKJS_DIR}/cutils.c ${VELMORAN_QUICKJS_DIR}/libbf.c)
target_compile_definitions(quickjs PRIVATE ${quickjs_definitions})
target_compile_options(quickjs PRIVATE ${quickjs_options})
target_include_directories(quickjs SYSTEM INTERFACE ${VELMORAN_QUICKJS_DIR})
# Its value macros (JS_UNDEFINED and the like) are C compound literals, which
# clang flags where C++ code of ours expands them.
target_compile_options(quickjs INTERFACE $<$<AND:$<COMPILE_LANGUAGE:CXX>,$<CXX_COMPILER_ID:Clang>>:-Wno-c99-extensions>)
target_link_libraries(quickjs PUBLIC m Threads::Threads)

if(VELMORAN_BENCH)
  # The shell embeds its REPL and calculator as bytecode that the engine's
  # own compiler makes.
  add_executable(quickjs_qjsc ${VELMORAN_QUICKJS_DIR}/qjsc.c ${VELMORAN_QUICKJS_DIR}/quickjs-libc.c)
  target_compile_definitions(quickjs_qjsc PRIVATE ${quickjs_definitions})
  target_compile_options(quickjs_qjsc PRIVATE ${quickjs_options})
  target_link_libraries(quickjs_qjsc PRIVATE quickjs ${CMAKE_DL_LIBS})
  set(shell_parts)
  foreach(part repl qjscalc)
    set(flags -m)
    if(part STREQUAL "qjscalc")
      set(flags -fbignum)
    endif()
    add_custom_command(OUTPUT ${CMAKE_CURRENT_BINARY_DIR}/quickjs_${part}.c
      COMMAND quickjs_qjsc ${flags} -c -o ${CMAKE_CURRENT_BINARY_DIR}/quickjs_${part}.c ${part}.js
      WORKING_DIRECTORY ${VELMORAN_QUICKJS_DIR}
      DEPENDS quickjs_qjsc ${VELMORAN_QUICKJS_DIR}/${part}.js VERBATIM)
    list(APPEND shell_parts ${CMAKE_CURRENT_BINARY_DIR}/quickjs_${part}.c)
  endforeach()
  add_executable(qjs ${VELMORAN_QUICKJS_DIR}/qjs.c ${VELMORAN_QUICKJS_DIR}/quickjs-libc.c ${shell_parts})
  target_compile_definitions(qjs PRIVATE ${quickjs_definitions})
  target_compile_options(qjs PRIVATE ${quickjs_options})
  target_link_libraries(qjs PRIVATE quickjs ${CMAKE_DL_LIBS})
endif()
