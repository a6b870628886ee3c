# Read by cpack for each generator.
# The portable archive holds the install tree relative to its own folder; the
# service settings and units, installed to /etc and /lib for a system, land
# in its etc and lib folders instead of the building machine's.
if(CPACK_GENERATOR STREQUAL "TGZ")
    set(CPACK_SET_DESTDIR ON)
    set(CPACK_INSTALL_PREFIX "/")
endif()
