# The shared ipset socket: batches and reply routing without the kernel.
netroster_test(ipset_socket_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/ipset_socket_test.cc
  LIBS netroster_ipset
  UNPRIVILEGED CONCURRENT)
target_include_directories(ipset_socket_test PRIVATE ${CMAKE_SOURCE_DIR}/tests)
set_tests_properties(ipset_socket_test PROPERTIES TIMEOUT 120)

# The same against the kernel's ipset, in a private network namespace.
netroster_test(ipset_socket_kernel_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/ipset_socket_kernel_test.cc
  LIBS netroster_ipset
  NETNS CONCURRENT)
# A wait that never ends fails the test instead of stalling the suite.
set_tests_properties(ipset_socket_kernel_test PROPERTIES TIMEOUT 300)
