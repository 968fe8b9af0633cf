netroster_test(serve_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/serve_test.cc LIBS netroster_service CONCURRENT)
