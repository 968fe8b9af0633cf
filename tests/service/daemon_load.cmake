# The real daemon under sustained load and faults: 512 connections for a
# minute, a set that changes under load, 5,000 idle connections. Labelled
# "load" so that only the plain build runs it (scripts/test.sh).
netroster_test(daemon_load_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/daemon_load_test.cc
  NETNS)
target_include_directories(daemon_load_test PRIVATE ${CMAKE_SOURCE_DIR})
target_compile_definitions(daemon_load_test PRIVATE NETROSTER_DAEMON="$<TARGET_FILE:netroster-daemon>"
                                                    NETROSTER_SOURCE_DIR="${CMAKE_SOURCE_DIR}")
add_dependencies(daemon_load_test netroster-daemon)
set_tests_properties(daemon_load_test PROPERTIES LABELS "netns;load" TIMEOUT 400)
