netroster_test(classifier_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/classifier_test.cc
               LIBS netroster_service netroster_ipset netroster_protocol NETNS CONCURRENT)
