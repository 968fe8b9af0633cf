# The daemon program.
add_executable(netroster-daemon ${CMAKE_CURRENT_LIST_DIR}/main.cc)
target_link_libraries(netroster-daemon PRIVATE netroster_service_daemon)
