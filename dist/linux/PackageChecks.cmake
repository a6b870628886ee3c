# Read by cpack for each generator.
if(CPACK_GENERATOR STREQUAL "DEB" AND NOT CPACK_VELMORA_INSTALL_PREFIX STREQUAL "/usr")
    message(FATAL_ERROR "The Debian package installs into /usr, but this build was configured for "
        "${CPACK_VELMORA_INSTALL_PREFIX}; configure with -DCMAKE_INSTALL_PREFIX=/usr (make package does).")
endif()
