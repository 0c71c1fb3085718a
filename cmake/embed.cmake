# cmake -DSOURCE=<text file> -DOUT=<.cpp> -DSYMBOL=<ns::name> -P embed.cmake
# writes a C++ file that defines SYMBOL as a std::string_view of the text.
file(READ ${SOURCE} text)
string(FIND "${text}" ")embedded\"" clash)
if(NOT clash EQUAL -1)
  message(FATAL_ERROR "${SOURCE} holds the raw string's closing mark")
endif()
string(REGEX MATCH "^(.*)::([^:]+)$" _ ${SYMBOL})
file(WRITE ${OUT} "// Made from ${SOURCE}; edit that file instead.\n#include <string_view>\n"
  "namespace ${CMAKE_MATCH_1} {\nextern const std::string_view ${CMAKE_MATCH_2};\n"
  "const std::string_view ${CMAKE_MATCH_2} = R\"embedded(${text})embedded\";\n}\n")
