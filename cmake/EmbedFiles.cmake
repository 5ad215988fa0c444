# tarnell_embed_files(target NAME name NAMESPACE ns FILES symbol=path ...): compiles the bytes of
# each file into `target` as `std::string_view ns::symbol`, through a source generated at
# configure time (a changed file configures again).
function(tarnell_embed_files target)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "NAME;NAMESPACE" "FILES")
  set(out ${PROJECT_BINARY_DIR}/generated/${arg_NAME}.cpp)
  set(text "// Generated at configure time from the files named below; do not edit.\n#include <string_view>\nnamespace ${arg_NAMESPACE} {\n")
  foreach(pair IN LISTS arg_FILES)
    string(REPLACE "=" ";" parts "${pair}")
    list(GET parts 0 symbol)
    list(GET parts 1 path)
    set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${path})
    file(READ ${path} hex HEX)
    string(REGEX REPLACE "([0-9a-f][0-9a-f])" "\\\\x\\1" escaped "${hex}")
    # Lines of 64 bytes, each its own literal (adjacent literals join).
    string(REGEX REPLACE "((\\\\x[0-9a-f][0-9a-f]){64})" "\\1\"\n\"" escaped "${escaped}")
    file(RELATIVE_PATH shown ${PROJECT_SOURCE_DIR} ${path})
    string(APPEND text "// ${shown}\nconstexpr char ${symbol}_bytes[] =\n\"${escaped}\";\n"
                       "extern const std::string_view ${symbol}{${symbol}_bytes, sizeof ${symbol}_bytes - 1};\n")
  endforeach()
  string(APPEND text "}  // namespace ${arg_NAMESPACE}\n")
  file(CONFIGURE OUTPUT ${out} CONTENT "${text}")
  target_sources(${target} PRIVATE ${out})
endfunction()
