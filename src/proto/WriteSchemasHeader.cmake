# Writes OUTPUT, which includes the generated HEADERS and leads from each message's type to its descriptor.
# protobuf-c ties the two by name only, and a template needs more than that.
set(init_function "void +([a-z0-9_]+)__init[ \r\n]+\\(([A-Za-z0-9_]+) ")

foreach(header IN LISTS HEADERS)
    cmake_path(GET header FILENAME name)
    string(APPEND includes "#include \"${name}\"\n")

    file(READ ${header} text)
    string(REGEX MATCHALL "${init_function}" declarations "${text}")
    foreach(declaration IN LISTS declarations)
        string(REGEX REPLACE "${init_function}"
            "template <> inline const ProtobufCMessageDescriptor& descriptor_of<\\2>() { return \\1__descriptor; }\n"
            specialization "${declaration}")
        string(APPEND specializations "${specialization}")
    endforeach()
endforeach()

file(WRITE ${OUTPUT} "// Generated from the schemas. Do not edit.
#pragma once

${includes}
namespace vyx {

template <class M> const ProtobufCMessageDescriptor& descriptor_of() = delete;

${specializations}
}  // namespace vyx
")
