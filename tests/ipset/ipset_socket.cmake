# The shared ipset socket: batches and reply routing without the kernel.
netroster_test(ipset_socket_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/ipset_socket_test.cc
  LIBS netroster_ipset
  CONCURRENT)
target_include_directories(ipset_socket_test PRIVATE ${CMAKE_SOURCE_DIR}/tests)
