netroster_test(command_line_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/command_line_test.cc LIBS netroster_service UNPRIVILEGED)
