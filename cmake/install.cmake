# Installing: the programs and their man pages, the library with its headers
# and a CMake package, so that another project can
#
#   find_package(tree_condense 2.0 REQUIRED)
#   target_link_libraries(app PRIVATE tree_condense::tree_condense)
#
# or build against it through pkg-config (tree_condense.pc), and the packages
# CPack makes of all of it (a .tar.gz and a .deb, and a .tar.gz of the
# sources). The library and the programs are hardened (cmake/hardening.cmake).
include(CMakePackageConfigHelpers)
include(${CMAKE_CURRENT_LIST_DIR}/hardening.cmake)

# The library, its CMake package and its pkg-config file go to Debian's
# multiarch directory (lib/x86_64-linux-gnu) under every prefix, not only
# under /usr as GNUInstallDirs has it: the .deb installs under /usr whatever
# the build's prefix, and Debian's tools look there. A CMAKE_INSTALL_LIBDIR
# other than GNUInstallDirs's plain lib is kept.
set(libDir ${CMAKE_INSTALL_LIBDIR})
if(libDir STREQUAL "lib" AND CMAKE_LIBRARY_ARCHITECTURE AND EXISTS /etc/debian_version)
    set(libDir lib/${CMAKE_LIBRARY_ARCHITECTURE})
endif()

set(TREE_CONDENSE_PROGRAMS tree-condense)
set(TREE_CONDENSE_MAN_PAGES tree-condense.1)
if(TARGET tree-check)
    list(APPEND TREE_CONDENSE_PROGRAMS tree-check)
    list(APPEND TREE_CONDENSE_MAN_PAGES tree-check.1)
endif()

install(TARGETS ${TREE_CONDENSE_PROGRAMS} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
# The target's include directory is its own INSTALL_INTERFACE.
install(TARGETS tree_condense EXPORT tree_condense_targets
        ARCHIVE DESTINATION ${libDir})
install(DIRECTORY ${PROJECT_SOURCE_DIR}/include/tree_condense
        DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})

set(packageDir ${libDir}/cmake/tree_condense)
install(EXPORT tree_condense_targets NAMESPACE tree_condense:: FILE tree_condenseTargets.cmake
        DESTINATION ${packageDir})
configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/tree_condenseConfig.cmake.in
    ${PROJECT_BINARY_DIR}/tree_condenseConfig.cmake INSTALL_DESTINATION ${packageDir})
# An N.x library keeps the API of every N.y before it.
write_basic_package_version_file(${PROJECT_BINARY_DIR}/tree_condenseConfigVersion.cmake
    VERSION ${PROJECT_VERSION} COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/tree_condenseConfig.cmake
              ${PROJECT_BINARY_DIR}/tree_condenseConfigVersion.cmake
        DESTINATION ${packageDir})

# pkg-config's file. A staged install (DESTDIR, as the .deb's) names the
# prefix its files will have; any other finds the prefix from where the file
# lies, as the CMake package does, so that the .tar.gz works wherever it is
# unpacked.
set(pkgconfigDir ${libDir}/pkgconfig)
if(IS_ABSOLUTE "${pkgconfigDir}")
    set(pcPrefix ${CMAKE_INSTALL_PREFIX})
else()
    file(RELATIVE_PATH up /${pkgconfigDir} /)
    string(REGEX REPLACE "/$" "" up "${up}")
    set(pcPrefix "\${pcfiledir}/${up}")
endif()
set(includeDir ${CMAKE_INSTALL_INCLUDEDIR})
foreach(kind lib include)
    if(IS_ABSOLUTE "${${kind}Dir}")
        set(${kind}DirPc "${${kind}Dir}")
    else()
        set(${kind}DirPc "\${prefix}/${${kind}Dir}")
    endif()
endforeach()
configure_file(${PROJECT_SOURCE_DIR}/cmake/tree_condense.pc.in
    ${PROJECT_BINARY_DIR}/pkgconfig/tree_condense.pc @ONLY)
string(CONFIGURE [[
set(pcFile "@PROJECT_BINARY_DIR@/pkgconfig/tree_condense.pc")
if(NOT "$ENV{DESTDIR}" STREQUAL "")
    file(READ "${pcFile}" pc)
    string(REGEX REPLACE "\nprefix=[^\n]*" "\nprefix=${CMAKE_INSTALL_PREFIX}" pc "${pc}")
    set(pcFile "@PROJECT_BINARY_DIR@/pkgconfig/staged/tree_condense.pc")
    file(WRITE "${pcFile}" "${pc}")
endif()
set(destination "@pkgconfigDir@")
if(NOT IS_ABSOLUTE "${destination}")
    set(destination "${CMAKE_INSTALL_PREFIX}/${destination}")
endif()
file(INSTALL DESTINATION "${destination}" TYPE FILE FILES "${pcFile}")
]] installPkgconfig @ONLY)
install(CODE "${installPkgconfig}")

# Stripped installs (CPack's, and cmake --install --strip) drop the
# compilers' .comment sections too, as Debian's dh_strip does; objcopy takes
# that section and nothing else, so the static library keeps its symbols.
if(CMAKE_OBJCOPY AND CMAKE_EXECUTABLE_FORMAT STREQUAL "ELF")
    set(strippedFiles)
    foreach(program ${TREE_CONDENSE_PROGRAMS})
        list(APPEND strippedFiles ${CMAKE_INSTALL_BINDIR}/$<TARGET_FILE_NAME:${program}>)
    endforeach()
    list(APPEND strippedFiles ${libDir}/$<TARGET_FILE_NAME:tree_condense>)
    string(CONFIGURE [[
if(CMAKE_INSTALL_DO_STRIP)
    foreach(file @strippedFiles@)
        if(NOT IS_ABSOLUTE "${file}")
            set(file "${CMAKE_INSTALL_PREFIX}/${file}")
        endif()
        execute_process(COMMAND "@CMAKE_OBJCOPY@" --remove-section=.comment "$ENV{DESTDIR}${file}"
                        COMMAND_ERROR_IS_FATAL ANY)
    endforeach()
endif()
]] stripComments @ONLY)
    install(CODE "${stripComments}")
endif()

# Man pages and the changelog compressed, as Debian's policy has them; plain
# where gzip is missing.
find_program(TREE_CONDENSE_GZIP gzip)
# Installs SOURCE as DESTINATION/NAME.gz, or as DESTINATION/NAME without gzip.
function(tree_condense_install_compressed source destination name)
    if(NOT TREE_CONDENSE_GZIP)
        install(FILES ${source} DESTINATION ${destination} RENAME ${name})
        return()
    endif()
    set(compressed ${PROJECT_BINARY_DIR}/compressed/${name}.gz)
    add_custom_command(OUTPUT ${compressed}
        COMMAND ${CMAKE_COMMAND} -E make_directory ${PROJECT_BINARY_DIR}/compressed
        COMMAND sh -c "\"$0\" -9nc \"$1\" > \"$2\"" ${TREE_CONDENSE_GZIP} ${source} ${compressed}
        DEPENDS ${source} VERBATIM)
    add_custom_target(tree_condense_compress_${name} ALL DEPENDS ${compressed})
    install(FILES ${compressed} DESTINATION ${destination})
endfunction()
foreach(page ${TREE_CONDENSE_MAN_PAGES})
    tree_condense_install_compressed(${PROJECT_SOURCE_DIR}/doc/${page} ${CMAKE_INSTALL_MANDIR}/man1
                                     ${page})
endforeach()
# The package is native (its version has no Debian revision), so its Debian
# changelog is changelog.gz.
set(TREE_CONDENSE_CHANGELOG ${PROJECT_SOURCE_DIR}/debian/changelog)
tree_condense_install_compressed(${TREE_CONDENSE_CHANGELOG} ${CMAKE_INSTALL_DOCDIR} changelog)
install(FILES ${PROJECT_SOURCE_DIR}/LICENSE DESTINATION ${CMAKE_INSTALL_DOCDIR} RENAME copyright)
install(FILES ${PROJECT_SOURCE_DIR}/README.md DESTINATION ${CMAKE_INSTALL_DOCDIR})

# Packages.
set(TREE_CONDENSE_CONTACT "tree-condense maintainers <maintainers@tree-condense.invalid>"
    CACHE STRING "The packages' maintainer, as 'Name <address>'")
set(CPACK_PACKAGE_NAME tree-condense)
set(CPACK_PACKAGE_VENDOR "The tree-condense authors")
set(CPACK_PACKAGE_CONTACT ${TREE_CONDENSE_CONTACT})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY ${PROJECT_DESCRIPTION})
set(CPACK_PACKAGE_DESCRIPTION
    "tree-condense reads two rooted, weighted trees in a plain text format,
contracts every edge of the first tree that the second also has, and writes
the condensed first tree. tree-check reports on one tree file. The package
also holds the C++ library behind both, its headers, its CMake package and
its pkg-config file.")
# Every CPACK_ value reaches CPack as written here, regular expressions too.
set(CPACK_VERBATIM_VARIABLES TRUE)
set(CPACK_RESOURCE_FILE_LICENSE ${PROJECT_SOURCE_DIR}/LICENSE)
set(CPACK_RESOURCE_FILE_README ${PROJECT_SOURCE_DIR}/README.md)
set(CPACK_GENERATOR TGZ DEB)
set(CPACK_STRIP_FILES ON)
set(CPACK_SOURCE_GENERATOR TGZ)
# CPack works and leaves the packages in the build directory, wherever it is
# run from (cpack -B chooses another).
set(CPACK_PACKAGE_DIRECTORY ${PROJECT_BINARY_DIR})
# The sources' package holds the sources alone: no build directory (this one
# wherever it lies, and any build*/ or out/ at the top), no git data, none of
# CPack's work or packages. Anchored at the source directory, so that a
# checkout under a directory named build* still packs.
foreach(dir SOURCE BINARY)
    string(REGEX REPLACE "([][.*+?^$()|\\])" "\\\\\\1" escaped${dir} "${PROJECT_${dir}_DIR}")
endforeach()
set(CPACK_SOURCE_IGNORE_FILES
    "^${escapedSOURCE}/(build[^/]*|out|_CPack_Packages)/"
    "^${escapedSOURCE}/(.*/)?\\.git(/|$)"
    "^${escapedSOURCE}/[^/]*\\.deb$"
    "^${escapedSOURCE}/${CPACK_PACKAGE_NAME}-[^/]*\\.tar\\.gz$")
if(NOT PROJECT_BINARY_DIR STREQUAL PROJECT_SOURCE_DIR)
    list(APPEND CPACK_SOURCE_IGNORE_FILES "^${escapedBINARY}/")
endif()
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE "https://tree-condense.invalid/")
set(CPACK_TREE_CONDENSE_CHANGELOG ${TREE_CONDENSE_CHANGELOG})
# The .deb installs under /usr, and is made only with its Depends and with
# a changelog entry for its version; the .tar.gz unpacks to its own top
# directory.
set(CPACK_PROJECT_CONFIG_FILE ${PROJECT_SOURCE_DIR}/cmake/cpack_options.cmake)
include(CPack)
