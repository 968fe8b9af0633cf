netroster_test(conn_session_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/conn_session_test.cc LIBS netroster_service UNPRIVILEGED)
