# Writes OUT (a C++ source) with the version document, build time and source revision.
file(READ ${SRC}/version.json VERSION_JSON)
string(TIMESTAMP NOW "%a, %d %b %Y %H:%M:%S +0000" UTC)
execute_process(COMMAND git -C ${SRC} rev-parse HEAD OUTPUT_VARIABLE SHA
                OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET RESULT_VARIABLE rc)
if(NOT rc EQUAL 0 OR SHA STREQUAL "")
  set(SHA "unknown")
endif()
set(CONTENT "// Generated at build time. Do not edit.\n#include <string_view>\nnamespace vmwp::buildinfo {\nextern const std::string_view kVersionJSON = R\"vmwpjson(${VERSION_JSON})vmwpjson\";\nextern const std::string_view kCompiledOn = \"${NOW}\";\nextern const std::string_view kBuildSHA = \"${SHA}\";\n}\n")
# Only touch the file when the content changes, so that unchanged builds stay incremental.
if(EXISTS ${OUT})
  file(READ ${OUT} OLD)
endif()
if(NOT "${OLD}" STREQUAL "${CONTENT}")
  file(WRITE ${OUT} "${CONTENT}")
endif()
