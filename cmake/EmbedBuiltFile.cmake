# cmake -DINPUT=file -DOUTPUT=out.cpp -DSYMBOL=name -DNAMESPACE=ns -P EmbedBuiltFile.cmake: the
# bytes of a file made during the build as `std::string_view ns::name`, the way
# tarnell_embed_files compiles the files it is given at configure time.
file(READ ${INPUT} hex HEX)
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "\\\\x\\1" escaped "${hex}")
string(REGEX REPLACE "((\\\\x[0-9a-f][0-9a-f]){64})" "\\1\"\n\"" escaped "${escaped}")
get_filename_component(shown ${INPUT} NAME)
file(WRITE ${OUTPUT}.new "// Generated during the build from ${shown}; do not edit.\n#include <string_view>\n"
                         "namespace ${NAMESPACE} {\nconstexpr char ${SYMBOL}_bytes[] =\n\"${escaped}\";\n"
                         "extern const std::string_view ${SYMBOL}{${SYMBOL}_bytes, sizeof ${SYMBOL}_bytes - 1};\n"
                         "}  // namespace ${NAMESPACE}\n")
file(RENAME ${OUTPUT}.new ${OUTPUT})
