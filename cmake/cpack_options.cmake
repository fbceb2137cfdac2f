# Options CPack reads per generator.
if(CPACK_GENERATOR STREQUAL "DEB")
    set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
    # Each package's description begins with its own summary line, not the
    # project's.
    set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "")
    set(CPACK_DEBIAN_PACKAGE_SOURCE ${CPACK_PACKAGE_NAME})

    # The .debs' Depends come from dpkg-shlibdeps, which reads the programs
    # and libraries that file finds. Without dpkg-shlibdeps CPack would make
    # the packages without Depends and say nothing.
    find_program(TREE_CONDENSE_DPKG_SHLIBDEPS dpkg-shlibdeps)
    find_program(TREE_CONDENSE_FILE file)
    if(NOT TREE_CONDENSE_DPKG_SHLIBDEPS OR NOT TREE_CONDENSE_FILE)
        message(FATAL_ERROR "The .deb needs dpkg-shlibdeps and file to list its dependencies "
                            "(Debian: apt-get install dpkg-dev file)")
    endif()

    # The package's version is the newest in its changelog.
    file(STRINGS ${CPACK_TREE_CONDENSE_CHANGELOG} newest LIMIT_COUNT 1)
    string(FIND "${newest}" "${CPACK_PACKAGE_NAME} (${CPACK_PACKAGE_VERSION}) " at)
    if(NOT at EQUAL 0)
        message(FATAL_ERROR "The first line of ${CPACK_TREE_CONDENSE_CHANGELOG} does not name "
                            "${CPACK_PACKAGE_NAME} (${CPACK_PACKAGE_VERSION}): add an entry for this version")
    endif()
endif()
