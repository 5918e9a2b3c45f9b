# cmake -DPROGRAM=... -DSCRATCH=... -P test_desktop_required.cmake, inside the test desktop: a GUI test
# program started outside it (no marker, a marker naming no desktop, or another session bus than
# the desktop's) runs none of its tests and fails at once with the sentence saying how to run it.
file(MAKE_DIRECTORY "${SCRATCH}/stale")
file(WRITE "${SCRATCH}/stale/bus-address" "unix:path=${SCRATCH}/stale/bus\n")
set(cases
    "--unset=KOVA_TEST_DESKTOP|KOVA_TEST_DESKTOP is not set"
    "KOVA_TEST_DESKTOP=${SCRATCH}/missing|KOVA_TEST_DESKTOP names no running test desktop"
    "KOVA_TEST_DESKTOP=${SCRATCH}/stale|the session bus is not the test desktop's own"
    "DBUS_SESSION_BUS_ADDRESS=unix:path=${SCRATCH}/other-bus|the session bus is not the test desktop's own")
foreach(case IN LISTS cases)
  string(REPLACE "|" ";" parts "${case}")
  list(GET parts 0 change)
  list(GET parts 1 reason)
  execute_process(COMMAND ${CMAKE_COMMAND} -E env ${change} ${PROGRAM} RESULT_VARIABLE status OUTPUT_VARIABLE out
                  ERROR_VARIABLE err TIMEOUT 60)
  if(status EQUAL 0)
    message(FATAL_ERROR "with ${change}: the program passed (status 0)\n${out}${err}")
  endif()
  if(out MATCHES "\\[ RUN ")
    message(FATAL_ERROR "with ${change}: tests ran\n${out}")
  endif()
  string(FIND "${err}" "Not inside the test desktop (${reason})." at)
  string(FIND "${err}" "run it as `bash scripts/test-session.sh <test program or ctest>`" how)
  if(at EQUAL -1 OR how EQUAL -1)
    message(FATAL_ERROR "with ${change}: not the sentence for '${reason}':\n${err}")
  endif()
endforeach()
# Inside, as it is: the same program runs its tests.
execute_process(COMMAND ${PROGRAM} --gtest_filter=LauncherCount.ObjectPathIsAStableLauncherEntryPath
                RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err TIMEOUT 60)
if(NOT status EQUAL 0 OR NOT out MATCHES "\\[       OK \\] LauncherCount.ObjectPathIsAStableLauncherEntryPath")
  message(FATAL_ERROR "inside the test desktop the program did not run its test (status ${status})\n${out}${err}")
endif()
