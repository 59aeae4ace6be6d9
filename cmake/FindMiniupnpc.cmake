# Finds miniupnpc and defines Miniupnpc::Miniupnpc.
find_path(Miniupnpc_INCLUDE_DIR miniupnpc/miniupnpc.h)
if(WIN32)
    find_library(Miniupnpc_LIBRARY miniupnpc)
else()
    # Linked in, so that its connect can be replaced by one that a host with more than FD_SETSIZE
    # descriptors survives (src/platform/posix/upnp_connect.cpp).
    find_library(Miniupnpc_ARCHIVE libminiupnpc.a)
    set(Miniupnpc_LIBRARY ${Miniupnpc_ARCHIVE})
endif()

include(FindPackageHandleStandardArgs)
find_package_handle_standard_args(Miniupnpc REQUIRED_VARS Miniupnpc_LIBRARY Miniupnpc_INCLUDE_DIR)

if(Miniupnpc_FOUND AND NOT TARGET Miniupnpc::Miniupnpc)
    add_library(Miniupnpc::Miniupnpc UNKNOWN IMPORTED)
    set_target_properties(Miniupnpc::Miniupnpc PROPERTIES
        IMPORTED_LOCATION ${Miniupnpc_LIBRARY}
        INTERFACE_INCLUDE_DIRECTORIES ${Miniupnpc_INCLUDE_DIR})
    if(WIN32)
        # The library is static there; without the definition its headers declare imports from a DLL.
        set_target_properties(Miniupnpc::Miniupnpc PROPERTIES
            INTERFACE_COMPILE_DEFINITIONS MINIUPNP_STATICLIB
            INTERFACE_LINK_LIBRARIES "ws2_32;iphlpapi")
    else()
        set_target_properties(Miniupnpc::Miniupnpc PROPERTIES
            INTERFACE_LINK_OPTIONS "LINKER:--wrap=connecthostport")
    endif()
endif()
