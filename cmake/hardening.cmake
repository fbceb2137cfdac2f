# The hardening Debian gives its packages (dpkg-buildflags with
# hardening=+all) on what the packages hold: the library, both programs and
# the Python module.
# Every flag is added only where the compiler or linker takes it, so a build
# needs nothing but CMake and a compiler. Sanitizer and fuzzing builds go
# without: _FORTIFY_SOURCE hides overflows from AddressSanitizer.
option(TREE_CONDENSE_HARDENING "Build the library and the programs with Debian's hardening flags" ON)
if(NOT TREE_CONDENSE_HARDENING OR TREE_CONDENSE_SANITIZE OR TREE_CONDENSE_THREAD_SANITIZER
   OR TREE_CONDENSE_BUILD_FUZZERS)
    return()
endif()

include(CheckCXXCompilerFlag)
include(CheckCXXSourceCompiles)
include(CheckLinkerFlag)
include(CheckPIESupported)
include(CMakePushCheckState)

# Compiled code, and the linked files among it: programs, and shared objects.
# The programs' own library (their command lines, the progress line) is
# compiled code of the programs.
set(hardenedCode tree_condense_objects)
if(TARGET tree_condense_programs)
    list(APPEND hardenedCode tree_condense_programs)
endif()
set(hardenedPrograms)
set(hardenedSharedObjects)
foreach(program tree-condense tree-check)
    if(TARGET ${program})
        list(APPEND hardenedPrograms ${program})
    endif()
endforeach()
foreach(sharedObject tree_condense_shared tree_condense_python)
    if(TARGET ${sharedObject})
        list(APPEND hardenedSharedObjects ${sharedObject})
    endif()
endforeach()
list(APPEND hardenedCode ${hardenedPrograms} ${hardenedSharedObjects})

check_cxx_compiler_flag(-fstack-protector-strong TREE_CONDENSE_HAS_STACK_PROTECTOR)
if(TREE_CONDENSE_HAS_STACK_PROTECTOR)
    foreach(target ${hardenedCode})
        target_compile_options(${target} PRIVATE -fstack-protector-strong)
    endforeach()
endif()

# glibc's checked string and memory functions work only with optimisation
# (and warn without it), and a level that the compiler or CXXFLAGS already
# set is kept: defining it again to another value is a warning too.
cmake_push_check_state(RESET)
set(CMAKE_REQUIRED_FLAGS -O2)
check_cxx_source_compiles("#ifdef _FORTIFY_SOURCE
#error _FORTIFY_SOURCE is set
#endif
int main() { return 0; }" TREE_CONDENSE_FORTIFY_UNSET)
cmake_pop_check_state()
if(TREE_CONDENSE_FORTIFY_UNSET)
    foreach(target ${hardenedCode})
        target_compile_definitions(${target}
            PRIVATE $<$<CONFIG:Release,RelWithDebInfo,MinSizeRel>:_FORTIFY_SOURCE=2>)
    endforeach()
endif()

check_linker_flag(CXX LINKER:-z,relro,-z,now TREE_CONDENSE_HAS_BIND_NOW)
check_pie_supported(LANGUAGES CXX)
foreach(target ${hardenedPrograms})
    set_target_properties(${target} PROPERTIES POSITION_INDEPENDENT_CODE ON)
endforeach()
if(TREE_CONDENSE_HAS_BIND_NOW)
    foreach(target ${hardenedPrograms} ${hardenedSharedObjects})
        target_link_options(${target} PRIVATE LINKER:-z,relro,-z,now)
    endforeach()
endif()
