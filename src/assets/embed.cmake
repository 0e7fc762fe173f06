# cmake -DINPUT=<file> -DOUTPUT=<file.cpp> -DSYMBOL=<name> -P embed.cmake
# Writes the bytes of INPUT as a C++ array orvek::assets::detail::<SYMBOL> with its size.
# A string literal of \x escapes compiles far faster than a list of integers.
file(READ "${INPUT}" hex HEX)
file(SIZE "${INPUT}" size)
# 16 bytes per line keeps the generated file readable in an editor.
string(REGEX REPLACE "([0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f])" "\\1\"\n\"" hex "${hex}")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "\\\\x\\1" body "${hex}")
file(WRITE "${OUTPUT}.tmp"
"// Generated from ${INPUT}; do not edit.\n"
"#include <cstddef>\n\n"
"namespace orvek::assets::detail {\n"
"extern const unsigned char ${SYMBOL}[];\n"
"extern const std::size_t ${SYMBOL}Size;\n"
"alignas(16) const unsigned char ${SYMBOL}[] =\n\"${body}\";\n"
"const std::size_t ${SYMBOL}Size = ${size};\n"
"} // namespace orvek::assets::detail\n")
file(RENAME "${OUTPUT}.tmp" "${OUTPUT}")
