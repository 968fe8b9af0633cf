# A batch's deadlines and their wake-ups.
netroster_test(batch_deadlines_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/batch_deadlines_test.cc
  LIBS netroster_ipset
  UNPRIVILEGED)
