# End-to-end tests: the real daemon against a client whose messages protoc
# generates from message.proto, independent of the daemon's own codec.
find_package(Protobuf REQUIRED)
set(_e2e_proto_dir ${CMAKE_CURRENT_BINARY_DIR}/e2e_proto)
add_custom_command(
  OUTPUT ${_e2e_proto_dir}/message.pb.cc ${_e2e_proto_dir}/message.pb.h
  COMMAND ${CMAKE_COMMAND} -E make_directory ${_e2e_proto_dir}
  COMMAND protobuf::protoc --cpp_out=${_e2e_proto_dir} -I ${CMAKE_SOURCE_DIR} ${CMAKE_SOURCE_DIR}/message.proto
  DEPENDS ${CMAKE_SOURCE_DIR}/message.proto
  COMMENT "protoc message.proto for the end-to-end test client")
set_source_files_properties(${_e2e_proto_dir}/message.pb.cc PROPERTIES COMPILE_OPTIONS "-w")
netroster_test(daemon_e2e_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/daemon_e2e_test.cc ${_e2e_proto_dir}/message.pb.cc
  LIBS protobuf::libprotobuf
  NETNS CONCURRENT)
target_include_directories(daemon_e2e_test PRIVATE ${_e2e_proto_dir})
# g++ 12 warns inside <regex> under the sanitizers (a false alarm).
target_compile_options(daemon_e2e_test PRIVATE $<$<CXX_COMPILER_ID:GNU>:-Wno-maybe-uninitialized>)
target_compile_definitions(daemon_e2e_test PRIVATE NETROSTER_DAEMON="$<TARGET_FILE:netroster-daemon>")
add_dependencies(daemon_e2e_test netroster-daemon)
