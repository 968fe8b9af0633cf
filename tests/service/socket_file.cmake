netroster_test(socket_file_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/socket_file_test.cc LIBS netroster_service CONCURRENT)
