netroster_test(ipset_proto_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/ipset_proto_test.cc LIBS netroster_service UNPRIVILEGED)
netroster_test(address_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/address_test.cc LIBS netroster_service UNPRIVILEGED)
