netroster_test(ini_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/ini_test.cc LIBS netroster_service UNPRIVILEGED)
