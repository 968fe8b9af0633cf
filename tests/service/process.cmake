netroster_test(process_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/process_test.cc LIBS netroster_service UNPRIVILEGED)
