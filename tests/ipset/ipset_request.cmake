# ipset request bytes, reply codes and error texts.
netroster_test(ipset_request_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/ipset_request_test.cc
  LIBS netroster_ipset
  UNPRIVILEGED)
target_include_directories(ipset_request_test PRIVATE ${CMAKE_SOURCE_DIR}/tests)

# The same requests answered by the kernel, in a private network namespace.
netroster_test(ipset_request_kernel_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/ipset_request_kernel_test.cc
  LIBS netroster_ipset
  NETNS)
target_include_directories(ipset_request_kernel_test PRIVATE ${CMAKE_SOURCE_DIR}/tests)
set_tests_properties(ipset_request_kernel_test PROPERTIES TIMEOUT 120)
