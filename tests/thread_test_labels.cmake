# Read by CTest after the include file of gtest_discover_tests for
# tree_condense_thread_tests, which leaves its tests' names in
# tree_condense_thread_tests_TESTS: they carry both labels.
if(tree_condense_thread_tests_TESTS)
    set_tests_properties(${tree_condense_thread_tests_TESTS} PROPERTIES LABELS "unit;threads")
endif()
