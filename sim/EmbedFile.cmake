# cmake -DINPUT=file -DOUTPUT=file.cpp -DFUNCTION=name -P EmbedFile.cmake
# Writes a C++ file whose function `vyx::sim::FUNCTION()` returns the bytes of INPUT.
file(READ ${INPUT} hex HEX)
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
string(REGEX REPLACE "(0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,)"
       "\\1\n" bytes "${bytes}")
file(WRITE ${OUTPUT} "// Made from ${FUNCTION}'s file by EmbedFile.cmake.\n#include \"kernel/bytes.h\"\n\n"
     "namespace vyx::sim {\n\nByteView ${FUNCTION}() {\n    static constexpr uint8_t bytes[] = {\n${bytes}};\n"
     "    return bytes;\n}\n\n}  // namespace vyx::sim\n")
