netroster_test(acceptor_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/acceptor_test.cc LIBS netroster_service UNPRIVILEGED CONCURRENT)
