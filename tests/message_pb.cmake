# netroster_message_pb(TARGET)
#   Compiles into TARGET the messages that protoc generates from message.proto
#   (namespace ::api, header "message.pb.h"): the protocol library's own
#   reading of the schema, independent of the daemon's codec. TARGET links
#   protobuf::libprotobuf itself.
find_package(Protobuf REQUIRED)
function(netroster_message_pb target)
  set(dir ${CMAKE_CURRENT_BINARY_DIR}/${target}_pb)
  add_custom_command(
    OUTPUT ${dir}/message.pb.cc ${dir}/message.pb.h
    COMMAND ${CMAKE_COMMAND} -E make_directory ${dir}
    COMMAND protobuf::protoc --cpp_out=${dir} -I ${CMAKE_SOURCE_DIR} ${CMAKE_SOURCE_DIR}/message.proto
    DEPENDS ${CMAKE_SOURCE_DIR}/message.proto
    COMMENT "protoc message.proto for ${target}")
  set_source_files_properties(${dir}/message.pb.cc PROPERTIES COMPILE_OPTIONS "-w")
  target_sources(${target} PRIVATE ${dir}/message.pb.cc)
  target_include_directories(${target} PRIVATE ${dir})
endfunction()
