# The shared socket's receiving side: draining, loss recovery, the reader.
netroster_test(reply_receiver_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/reply_receiver_test.cc
  LIBS netroster_ipset
  UNPRIVILEGED CONCURRENT)
