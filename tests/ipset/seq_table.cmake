# The shared socket's sequence table.
netroster_test(seq_table_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/seq_table_test.cc
  LIBS netroster_ipset
  UNPRIVILEGED)
