# What `cmake --install` puts in place: the header, the library, a CMake package (find_package(vyxadk),
# target vyxadk::vyxadk) and a pkg-config file.
include(CMakePackageConfigHelpers)

set(package_dir ${CMAKE_INSTALL_LIBDIR}/cmake/vyxadk)
set(pkgconfig_dir ${CMAKE_INSTALL_LIBDIR}/pkgconfig)

install(TARGETS vyxadk EXPORT vyxadk-targets
    RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR}
    LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
    ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
    PUBLIC_HEADER DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
if(WIN32)
    install(FILES ${PROJECT_BINARY_DIR}/vyxadk.def DESTINATION ${CMAKE_INSTALL_LIBDIR})
endif()

install(EXPORT vyxadk-targets NAMESPACE vyxadk:: DESTINATION ${package_dir})
configure_package_config_file(cmake/vyxadk-config.cmake.in vyxadk-config.cmake INSTALL_DESTINATION ${package_dir})
write_basic_package_version_file(vyxadk-config-version.cmake COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/vyxadk-config.cmake ${PROJECT_BINARY_DIR}/vyxadk-config-version.cmake
    DESTINATION ${package_dir})

# The prefix is found from where the file lies, so an installed tree may be moved.
file(RELATIVE_PATH pkgconfig_to_prefix /${pkgconfig_dir} /)
string(REGEX REPLACE "/$" "" pkgconfig_to_prefix ${pkgconfig_to_prefix})
configure_file(cmake/vyxadk.pc.in vyxadk.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/vyxadk.pc DESTINATION ${pkgconfig_dir})
