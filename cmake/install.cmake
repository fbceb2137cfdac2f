# Installing: the programs and their man pages, the library with its headers
# and a CMake package, so that another project can
#
#   find_package(tree_condense 2.0 REQUIRED)
#   target_link_libraries(app PRIVATE tree_condense::tree_condense)
#
# or build against it through pkg-config (tree_condense.pc), and the packages
# CPack makes of all of it: a .tar.gz, a .tar.gz of the sources, and, from a
# build with BUILD_SHARED_LIBS, the Debian packages. The library and the
# programs are hardened (cmake/hardening.cmake).
#
# Every file belongs to one component, and each component is one Debian
# package: runtime (libtree-condense2: the shared library), dev
# (libtree-condense-dev: headers, the static library, the CMake and
# pkg-config files), programs (tree-condense: the programs and their man
# pages) and python (python3-tree-condense, with TREE_CONDENSE_PYTHON; its
# files are installed by python/CMakeLists.txt).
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

if(TREE_CONDENSE_PROGRAMS)
    install(TARGETS ${TREE_CONDENSE_PROGRAMS} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR}
            COMPONENT programs)
endif()
# The targets' include directory is their own INSTALL_INTERFACE. The shared
# library's libtree_condense.so.2 is the runtime's; the link to it that the
# linker looks for, libtree_condense.so, is for building and goes with the
# headers.
install(TARGETS ${TREE_CONDENSE_LIBRARIES} EXPORT tree_condense_targets
        ARCHIVE DESTINATION ${libDir} COMPONENT dev
        LIBRARY DESTINATION ${libDir} COMPONENT runtime NAMELINK_COMPONENT dev)
install(DIRECTORY ${PROJECT_SOURCE_DIR}/include/tree_condense ${PROJECT_BINARY_DIR}/include/tree_condense
        DESTINATION ${CMAKE_INSTALL_INCLUDEDIR} COMPONENT dev)

set(packageDir ${libDir}/cmake/tree_condense)
install(EXPORT tree_condense_targets NAMESPACE tree_condense:: FILE tree_condenseTargets.cmake
        DESTINATION ${packageDir} COMPONENT dev)
configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/tree_condenseConfig.cmake.in
    ${PROJECT_BINARY_DIR}/tree_condenseConfig.cmake INSTALL_DESTINATION ${packageDir})
# An N.x library keeps the API of every N.y before it.
write_basic_package_version_file(${PROJECT_BINARY_DIR}/tree_condenseConfigVersion.cmake
    VERSION ${PROJECT_VERSION} COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/tree_condenseConfig.cmake
              ${PROJECT_BINARY_DIR}/tree_condenseConfigVersion.cmake
        DESTINATION ${packageDir} COMPONENT dev)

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
install(CODE "${installPkgconfig}" COMPONENT dev)

# Stripped installs (CPack's, and cmake --install --strip) drop the
# compilers' .comment sections too, as Debian's dh_strip does; objcopy takes
# that section and nothing else, so the static library keeps its symbols.
# Each component strips its own files, the only ones its install has.
if(CMAKE_OBJCOPY AND CMAKE_EXECUTABLE_FORMAT STREQUAL "ELF")
    # Adds the stripping of FILES (under the prefix unless absolute) to COMPONENT's install.
    function(tree_condense_strip_comments component)
        string(CONFIGURE [[
if(CMAKE_INSTALL_DO_STRIP)
    foreach(file @ARGN@)
        if(NOT IS_ABSOLUTE "${file}")
            set(file "${CMAKE_INSTALL_PREFIX}/${file}")
        endif()
        execute_process(COMMAND "@CMAKE_OBJCOPY@" --remove-section=.comment "$ENV{DESTDIR}${file}"
                        COMMAND_ERROR_IS_FATAL ANY)
    endforeach()
endif()
]] stripComments @ONLY)
        install(CODE "${stripComments}" COMPONENT ${component})
    endfunction()
    set(programFiles)
    foreach(program ${TREE_CONDENSE_PROGRAMS})
        list(APPEND programFiles ${CMAKE_INSTALL_BINDIR}/$<TARGET_FILE_NAME:${program}>)
    endforeach()
    if(programFiles)
        tree_condense_strip_comments(programs ${programFiles})
    endif()
    tree_condense_strip_comments(dev ${libDir}/$<TARGET_FILE_NAME:tree_condense_static>)
    if(TARGET tree_condense_shared)
        tree_condense_strip_comments(runtime ${libDir}/$<TARGET_FILE_NAME:tree_condense_shared>)
    endif()
    if(TARGET tree_condense_python)
        tree_condense_strip_comments(python
            ${TREE_CONDENSE_PYTHON_INSTALL_DIR}/tree_condense/$<TARGET_FILE_NAME:tree_condense_python>)
    endif()
endif()

# Man pages and the changelog compressed, as Debian's policy has them; plain
# where gzip is missing.
find_program(TREE_CONDENSE_GZIP gzip)
# Installs SOURCE as DESTINATION/NAME.gz, or as DESTINATION/NAME without gzip,
# in COMPONENT.
function(tree_condense_install_compressed source destination name component)
    if(NOT TREE_CONDENSE_GZIP)
        install(FILES ${source} DESTINATION ${destination} RENAME ${name} COMPONENT ${component})
        return()
    endif()
    set(compressed ${PROJECT_BINARY_DIR}/compressed/${name}.gz)
    if(NOT TARGET tree_condense_compress_${name})
        add_custom_command(OUTPUT ${compressed}
            COMMAND ${CMAKE_COMMAND} -E make_directory ${PROJECT_BINARY_DIR}/compressed
            COMMAND sh -c "\"$0\" -9nc \"$1\" > \"$2\"" ${TREE_CONDENSE_GZIP} ${source} ${compressed}
            DEPENDS ${source} VERBATIM)
        add_custom_target(tree_condense_compress_${name} ALL DEPENDS ${compressed})
    endif()
    install(FILES ${compressed} DESTINATION ${destination} COMPONENT ${component})
endfunction()
foreach(page ${TREE_CONDENSE_MAN_PAGES})
    tree_condense_install_compressed(${PROJECT_SOURCE_DIR}/doc/${page} ${CMAKE_INSTALL_MANDIR}/man1
                                     ${page} programs)
endforeach()

# The Debian package of each component, and the documentation directory each
# has under share/doc: the licence as its copyright file, and the changelog.
# The package is native (its version has no Debian revision), so its Debian
# changelog is changelog.gz. The README goes with the programs.
set(TREE_CONDENSE_CHANGELOG ${PROJECT_SOURCE_DIR}/debian/changelog)
set(TREE_CONDENSE_RUNTIME_PACKAGE libtree-condense${PROJECT_VERSION_MAJOR})
set(packageOfComponent
    runtime:${TREE_CONDENSE_RUNTIME_PACKAGE} dev:libtree-condense-dev programs:tree-condense)
if(TARGET tree_condense_python)
    list(APPEND packageOfComponent python:python3-tree-condense)
endif()
set(TREE_CONDENSE_COMPONENTS)
foreach(pair ${packageOfComponent})
    string(REPLACE ":" ";" pair ${pair})
    list(GET pair 0 component)
    list(GET pair 1 package)
    if(component STREQUAL "runtime" AND NOT TARGET tree_condense_shared)
        continue()  # a static library has no runtime
    endif()
    if(component STREQUAL "programs" AND NOT TREE_CONDENSE_PROGRAMS)
        continue()
    endif()
    list(APPEND TREE_CONDENSE_COMPONENTS ${component})
    string(TOUPPER ${component} upper)
    set(CPACK_DEBIAN_${upper}_PACKAGE_NAME ${package})
    set(docDir ${CMAKE_INSTALL_DATAROOTDIR}/doc/${package})
    tree_condense_install_compressed(${TREE_CONDENSE_CHANGELOG} ${docDir} changelog ${component})
    install(FILES ${PROJECT_SOURCE_DIR}/LICENSE DESTINATION ${docDir} RENAME copyright
            COMPONENT ${component})
    if(component STREQUAL "programs")
        install(FILES ${PROJECT_SOURCE_DIR}/README.md DESTINATION ${docDir} COMPONENT ${component})
    endif()
endforeach()
# The compressed files are made with the targets whose components hold them,
# so that building those targets alone (--target) is enough to install the
# components.
if(TREE_CONDENSE_GZIP)
    foreach(target tree_condense_static tree_condense_shared tree_condense_python
                   ${TREE_CONDENSE_PROGRAMS})
        if(TARGET ${target})
            add_dependencies(${target} tree_condense_compress_changelog)
        endif()
    endforeach()
    foreach(page ${TREE_CONDENSE_MAN_PAGES})
        foreach(program ${TREE_CONDENSE_PROGRAMS})
            add_dependencies(${program} tree_condense_compress_${page})
        endforeach()
    endforeach()
endif()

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
# The Debian packages are made of a build with the shared library, their
# runtime package; without it CPack makes the .tar.gz alone.
if(TARGET tree_condense_shared)
    set(CPACK_GENERATOR TGZ DEB)
else()
    set(CPACK_GENERATOR TGZ)
endif()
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
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE ${PROJECT_HOMEPAGE_URL})
set(CPACK_TREE_CONDENSE_CHANGELOG ${TREE_CONDENSE_CHANGELOG})

# One .deb a component; the .tar.gz holds them all.
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL ${TREE_CONDENSE_COMPONENTS})
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# dpkg-shlibdeps finds the shared library in the build tree, where it has no
# package to name; the packages that link it name the runtime package
# themselves, as its shlibs file does for other packages: a later 2.x keeps
# every symbol of 2.0.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS ${PROJECT_BINARY_DIR})
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS_POLICY ">=")
set(runtimeDependency "${TREE_CONDENSE_RUNTIME_PACKAGE} (>= ${PROJECT_VERSION})")
# Each package's first description line is its own (cmake/cpack_options.cmake
# leaves out the common summary for the .deb).
set(aboutTheTool
    "tree-condense reads two rooted, weighted trees in a plain text format,
contracts every edge of the first tree that the second also has, and writes
the condensed first tree.

")
set(CPACK_DEBIAN_RUNTIME_PACKAGE_SECTION libs)
set(CPACK_DEBIAN_RUNTIME_DESCRIPTION
    "library to condense a rooted, weighted tree against another
${aboutTheTool}This package holds the shared library that reads, condenses, checks and
writes the trees.")
# ldconfig runs on Debian's trigger; cmake/deb_post_build.cmake drops the
# maintainer scripts with which CPack would call it, and adds the symbols
# file debian/libtree-condense2.symbols.
set(CPACK_DEBIAN_RUNTIME_PACKAGE_CONTROL_EXTRA ${PROJECT_SOURCE_DIR}/cmake/deb/triggers)
set(CPACK_DEBIAN_DEV_PACKAGE_SECTION libdevel)
set(CPACK_DEBIAN_DEV_PACKAGE_DEPENDS "${TREE_CONDENSE_RUNTIME_PACKAGE} (= ${PROJECT_VERSION})")
set(CPACK_DEBIAN_DEV_DESCRIPTION
    "library to condense a rooted, weighted tree against another - development files
${aboutTheTool}This package holds the C++ headers, the static library, the CMake package
(find_package(tree_condense)) and the pkg-config file tree_condense.pc.")
set(CPACK_DEBIAN_PROGRAMS_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PROGRAMS_PACKAGE_DEPENDS ${runtimeDependency})
set(CPACK_DEBIAN_PROGRAMS_DESCRIPTION
    "condense a rooted, weighted tree against another
${aboutTheTool}This package holds the programs tree-condense and tree-check, which
reports on one tree file, with their manual pages.")
if(TARGET tree_condense_python)
    # The module is built for one minor version of Python 3 (the
    # interpreter python/ found), and takes its tables as numpy arrays.
    find_package(Python3 REQUIRED COMPONENTS Interpreter)
    set(python "python3 (>= ${Python3_VERSION_MAJOR}.${Python3_VERSION_MINOR}~)")
    math(EXPR nextMinor "${Python3_VERSION_MINOR} + 1")
    string(APPEND python ", python3 (<< ${Python3_VERSION_MAJOR}.${nextMinor}), python3-numpy")
    set(CPACK_DEBIAN_PYTHON_PACKAGE_SECTION python)
    # The module holds the static library (python/CMakeLists.txt).
    set(CPACK_DEBIAN_PYTHON_PACKAGE_DEPENDS ${python})
    set(CPACK_DEBIAN_PYTHON_DESCRIPTION
        "condense a rooted, weighted tree against another - Python 3 module
${aboutTheTool}This package holds the Python 3 module tree_condense, which reads,
condenses, checks and writes trees held as numpy arrays.")
endif()
set(CPACK_POST_BUILD_SCRIPTS ${PROJECT_SOURCE_DIR}/cmake/deb_post_build.cmake)
set(CPACK_TREE_CONDENSE_DEBIAN_DIR ${PROJECT_SOURCE_DIR}/debian)
# The .debs install under /usr, and are made only with their Depends and with
# a changelog entry for their version; the .tar.gz unpacks to its own top
# directory.
set(CPACK_PROJECT_CONFIG_FILE ${PROJECT_SOURCE_DIR}/cmake/cpack_options.cmake)
include(CPack)
