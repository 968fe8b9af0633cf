netroster_test(unix_conn_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/unix_conn_test.cc LIBS netroster_service UNPRIVILEGED CONCURRENT)
