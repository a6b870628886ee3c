# Read by cpack for each generator.
if(CPACK_GENERATOR STREQUAL "DEB" AND NOT CPACK_VELMORA_INSTALL_PREFIX STREQUAL "/usr")
    message(FATAL_ERROR "The Debian package installs into /usr, but this build was configured for "
        "${CPACK_VELMORA_INSTALL_PREFIX}; configure with -DCMAKE_INSTALL_PREFIX=/usr (make package does).")
endif()

# The portable archive holds the install tree relative to its own folder; the
# service settings, installed to /etc for the Debian package, land in its etc
# folder instead of the building machine's /etc.
if(CPACK_GENERATOR STREQUAL "TGZ")
    set(CPACK_SET_DESTDIR ON)
    set(CPACK_INSTALL_PREFIX "/")
endif()
