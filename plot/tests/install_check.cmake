# Install the plot component to PREFIX and run the installed frame_stats_plot
# on a small synthetic report: it must find its modules where they were installed.
# Its manual page must be installed with the version filled in.
# Variables: BUILD_DIR, PREFIX, BINDIR, MANDIR, REPORT_SCRIPT, PYTHON.

file(REMOVE_RECURSE "${PREFIX}")
execute_process(COMMAND "${CMAKE_COMMAND}" --install "${BUILD_DIR}" --component plot
                        --prefix "${PREFIX}"
                RESULT_VARIABLE status OUTPUT_QUIET)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "installing the plot component failed: ${status}")
endif()

set(page "${PREFIX}/${MANDIR}/man1/frame_stats_plot.1")
if(NOT EXISTS "${page}")
  message(FATAL_ERROR "the manual page is not installed at ${page}")
endif()
file(STRINGS "${page}" title LIMIT_COUNT 1)
if(NOT title MATCHES "^\\.TH FRAME_STATS_PLOT 1 .*\"frame_stats [0-9]")
  message(FATAL_ERROR "the manual page has no version: ${title}")
endif()

set(report "${PREFIX}/report.txt")
execute_process(COMMAND "${PYTHON}" "${REPORT_SCRIPT}" "${report}" --frames 3
                RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "writing the synthetic report failed: ${status}")
endif()

execute_process(COMMAND "${PREFIX}/${BINDIR}/frame_stats_plot" --summary "${report}"
                RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(NOT status EQUAL 0 OR NOT out MATCHES "^frames 3\n")
  message(FATAL_ERROR "installed frame_stats_plot failed (${status}):\n${out}${err}")
endif()
message(STATUS "installed frame_stats_plot works:\n${out}")
