# End-to-end tests: the real daemon against a client whose messages protoc
# generates from message.proto, independent of the daemon's own codec.
netroster_test(daemon_e2e_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/daemon_e2e_test.cc
  LIBS protobuf::libprotobuf
  NETNS CONCURRENT)
netroster_message_pb(daemon_e2e_test)
# g++ 12 warns inside <regex> under the sanitizers (a false alarm).
target_compile_options(daemon_e2e_test PRIVATE $<$<CXX_COMPILER_ID:GNU>:-Wno-maybe-uninitialized>)
target_compile_definitions(daemon_e2e_test PRIVATE NETROSTER_DAEMON="$<TARGET_FILE:netroster-daemon>")
add_dependencies(daemon_e2e_test netroster-daemon)
