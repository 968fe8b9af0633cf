netroster_test(signals_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/signals_test.cc LIBS netroster_service UNPRIVILEGED CONCURRENT)
