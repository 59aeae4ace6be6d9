# Finds the crypto library of mbed TLS and defines MbedCrypto::MbedCrypto.
find_path(MbedCrypto_INCLUDE_DIR mbedtls/aes.h)
find_library(MbedCrypto_LIBRARY mbedcrypto)

include(FindPackageHandleStandardArgs)
find_package_handle_standard_args(MbedCrypto REQUIRED_VARS MbedCrypto_LIBRARY MbedCrypto_INCLUDE_DIR)

if(MbedCrypto_FOUND AND NOT TARGET MbedCrypto::MbedCrypto)
    add_library(MbedCrypto::MbedCrypto UNKNOWN IMPORTED)
    set_target_properties(MbedCrypto::MbedCrypto PROPERTIES
        IMPORTED_LOCATION ${MbedCrypto_LIBRARY}
        INTERFACE_INCLUDE_DIRECTORIES ${MbedCrypto_INCLUDE_DIR})
    if(WIN32)
        # The system's entropy source: advapi32 for mbed TLS 2, bcrypt from 3.5 on.
        set_target_properties(MbedCrypto::MbedCrypto PROPERTIES INTERFACE_LINK_LIBRARIES "advapi32;bcrypt")
    endif()
endif()
