# Run by CPack after each generator, with CPACK_PACKAGE_FILES naming what it
# made. A .deb holding a shared library in /usr/lib gets maintainer scripts
# from CPack that call ldconfig; Debian calls it from a trigger instead
# (cmake/deb/triggers, which the package carries), and lintian warns of the
# scripts. The scripts are dropped here, the package otherwise as CPack made
# it, and a script that does more than that call stops the build.
#
# A package with a shared library (one that CPack gave a shlibs file) also
# gets its symbols file, debian/PACKAGE.symbols checked against what the
# library exports: a symbol that the file lists and the library lacks breaks
# the ABI of the SONAME, and one the library has beyond the file must be
# entered there with the version that brings it, so both stop the build.
set(ldconfigScript [[^#!/bin/sh
+set -e
+if \[ "\$1" = "(configure|remove)" \]; then
[	 ]*ldconfig
fi
*$]])
foreach(package ${CPACK_PACKAGE_FILES})
    if(NOT package MATCHES "\\.deb$")
        continue()
    endif()
    get_filename_component(name ${package} NAME)
    set(work ${CPACK_TOPLEVEL_DIRECTORY}/post-build/${name})
    file(REMOVE_RECURSE ${work})
    file(MAKE_DIRECTORY ${CPACK_TOPLEVEL_DIRECTORY}/post-build)
    execute_process(COMMAND dpkg-deb --raw-extract ${package} ${work} COMMAND_ERROR_IS_FATAL ANY)
    set(rebuild FALSE)
    if(EXISTS ${work}/DEBIAN/shlibs)
        execute_process(COMMAND dpkg-deb --field ${package} Package Version
                        OUTPUT_VARIABLE fields COMMAND_ERROR_IS_FATAL ANY)
        string(REGEX REPLACE ".*Package: ([^\n]+).*" "\\1" packageName "${fields}")
        string(REGEX REPLACE ".*Version: ([^\n]+).*" "\\1" version "${fields}")
        file(GLOB_RECURSE libraries ${work}/usr/lib/*.so.*)
        list(TRANSFORM libraries PREPEND -e)
        set(symbols ${CPACK_TREE_CONDENSE_DEBIAN_DIR}/${packageName}.symbols)
        execute_process(COMMAND dpkg-gensymbols -p${packageName} -v${version} -P${work} -I${symbols}
                                -O${work}/DEBIAN/symbols -c4 ${libraries}
                        RESULT_VARIABLE failed OUTPUT_VARIABLE diff ERROR_VARIABLE diff)
        if(failed)
            message(FATAL_ERROR "${name}: the library's symbols differ from ${symbols} "
                                "(+ exported, - listed):\n${diff}")
        endif()
        set(rebuild TRUE)
    endif()
    foreach(script postinst postrm)
        set(path ${work}/DEBIAN/${script})
        if(NOT EXISTS ${path})
            continue()
        endif()
        file(READ ${path} text)
        if(NOT text MATCHES "${ldconfigScript}")
            message(FATAL_ERROR "${name}: its ${script} does more than call ldconfig:\n${text}")
        endif()
        file(REMOVE ${path})
        set(rebuild TRUE)
    endforeach()
    if(rebuild)
        execute_process(COMMAND dpkg-deb --root-owner-group --build ${work} ${package}
                        OUTPUT_QUIET COMMAND_ERROR_IS_FATAL ANY)
        message(STATUS "${name}: ldconfig left to its trigger, symbols file checked")
    endif()
    file(REMOVE_RECURSE ${work})
endforeach()
