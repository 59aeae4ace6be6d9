# How everything in this project is compiled, and the function that declares a layer.

set(CMAKE_CXX_STANDARD 20)
set(CMAKE_CXX_STANDARD_REQUIRED ON)
set(CMAKE_CXX_EXTENSIONS OFF)
set(CMAKE_POSITION_INDEPENDENT_CODE ON)
set(CMAKE_C_VISIBILITY_PRESET hidden)
set(CMAKE_CXX_VISIBILITY_PRESET hidden)
set(CMAKE_VISIBILITY_INLINES_HIDDEN ON)

# Log lines name their source file; the binary should not also carry the builder's directories.
add_compile_options(-fmacro-prefix-map=${PROJECT_SOURCE_DIR}/=)

if(VYX_SANITIZE)
    add_compile_options(-O1 -fsanitize=${VYX_SANITIZE} -fno-sanitize-recover=all -fno-omit-frame-pointer)
    add_compile_definitions(VYX_SANITIZED _GLIBCXX_ASSERTIONS)
    add_link_options(-fsanitize=${VYX_SANITIZE})
endif()

add_library(vyx_settings INTERFACE)
target_include_directories(vyx_settings INTERFACE ${PROJECT_SOURCE_DIR}/src ${PROJECT_SOURCE_DIR}/include)
target_compile_definitions(vyx_settings INTERFACE VYXC_BUILDING)
target_compile_options(vyx_settings INTERFACE
    -Wall -Wextra -Wpedantic -Wshadow -Wconversion -Wno-sign-conversion -Wno-missing-field-initializers
    $<$<BOOL:${VYX_WERROR}>:-Werror>)

# vyx_layer(NAME SOURCES file... USES target...)
# Whatever links a layer gets its objects and those of the layers below it.
function(vyx_layer name)
    cmake_parse_arguments(PARSE_ARGV 1 arg "" "" "SOURCES;USES")
    add_library(${name}_objects OBJECT ${arg_SOURCES})
    target_link_libraries(${name}_objects PUBLIC vyx_settings ${arg_USES})
    add_library(${name} INTERFACE)
    target_link_libraries(${name} INTERFACE ${name}_objects $<TARGET_OBJECTS:${name}_objects>)
endfunction()
