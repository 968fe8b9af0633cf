netroster_test(classify_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/classify_test.cc
               LIBS netroster_service netroster_ipset netroster_protocol NETNS CONCURRENT)
