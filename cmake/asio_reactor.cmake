# Which way ReadinessWatch waits (src/loop/readiness_watch.hpp): through
# Asio's epoll reactor directly, which saves system calls but relies on Asio's
# internals (boost::asio::detail), or through Asio's public API.
#
# A change in those internals need not break the build: a wait could simply
# never wake. So the reactor is used only with the Boost versions its tests
# (readiness_tests) passed with; any other version takes the public API.
# Add a version here only after readiness_tests (both paths) and the tests
# that need no database server pass with it, the reactor path forced on.
set(VELLORIN_ASIO_REACTOR_TESTED_BOOST 1.74 1.81 1.83 1.88 1.90 1.92)

set(VELLORIN_ASIO_REACTOR AUTO CACHE STRING
  "Wait through Asio's reactor internals: AUTO (only with the Boost versions they were tested with), ON or OFF")
set_property(CACHE VELLORIN_ASIO_REACTOR PROPERTY STRINGS AUTO ON OFF)

if(VELLORIN_ASIO_REACTOR STREQUAL "AUTO")
  if(VELLORIN_BOOST_VERSION IN_LIST VELLORIN_ASIO_REACTOR_TESTED_BOOST)
    set(use_reactor ON)
    set(reason "Boost ${VELLORIN_BOOST_VERSION} is one it was tested with")
  else()
    set(use_reactor OFF)
    set(reason "Boost ${VELLORIN_BOOST_VERSION} is not one it was tested with (${VELLORIN_ASIO_REACTOR_TESTED_BOOST})")
  endif()
elseif(VELLORIN_ASIO_REACTOR STREQUAL "ON")
  set(use_reactor ON)
  set(reason "asked for")
elseif(VELLORIN_ASIO_REACTOR STREQUAL "OFF")
  set(use_reactor OFF)
  set(reason "asked for")
else()
  message(FATAL_ERROR "VELLORIN_ASIO_REACTOR must be AUTO, ON or OFF, not '${VELLORIN_ASIO_REACTOR}'")
endif()

if(use_reactor)
  set(VELLORIN_READINESS_SOURCE ${PROJECT_SOURCE_DIR}/src/loop/readiness_watch_reactor.cpp)
  message(STATUS "Readiness waits: Asio's epoll reactor (${reason})")
else()
  set(VELLORIN_READINESS_SOURCE ${PROJECT_SOURCE_DIR}/src/loop/readiness_watch_public.cpp)
  message(STATUS "Readiness waits: Asio's public API (${reason})")
endif()
set(VELLORIN_READINESS_PUBLIC_SOURCE ${PROJECT_SOURCE_DIR}/src/loop/readiness_watch_public.cpp)
