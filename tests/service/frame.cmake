netroster_test(frame_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/frame_test.cc LIBS netroster_service UNPRIVILEGED)
