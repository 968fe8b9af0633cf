# The shared socket's bound on requests in flight.
netroster_test(in_flight_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/in_flight_test.cc
  LIBS netroster_ipset
  UNPRIVILEGED)
