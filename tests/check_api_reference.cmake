# Fails when Doxygen, making the API reference from the public headers, warns: above all when a
# public declaration has no comment of its own (docs/api/filter.py gives a comment to the one
# declaration under it, or to the N under it when it starts with "[N]"), or when the headers'
# filter complains (a group's count that does not match). Says "check skipped" when the reference is not made here
# (no doxygen or Python 3, or QXMSG_BUILD_DOCS off).
#
# Takes DOXYFILE (the build's, empty when the reference is not made) and WORK_DIR.
if(NOT DOXYFILE)
  message(STATUS "the API reference is not made (scripts/install-deps installs doxygen): "
                 "check skipped")
  return()
endif()
file(REMOVE_RECURSE ${WORK_DIR})
file(MAKE_DIRECTORY ${WORK_DIR})
set(warnings ${WORK_DIR}/warnings.txt)
# The build's settings, with this check's own output folder; man pages are the cheapest output.
file(WRITE ${WORK_DIR}/Doxyfile "@INCLUDE = ${DOXYFILE}\nOUTPUT_DIRECTORY = ${WORK_DIR}\n"
                                "WARN_LOGFILE = ${warnings}\nGENERATE_HTML = NO\n")
find_program(DOXYGEN doxygen REQUIRED)
execute_process(COMMAND ${DOXYGEN} ${WORK_DIR}/Doxyfile RESULT_VARIABLE rc OUTPUT_VARIABLE out
                ERROR_VARIABLE err)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "doxygen failed (${rc}):\n${out}${err}")
endif()
file(READ ${warnings} found)
string(APPEND found "${err}") # the filter's complaints
if(NOT found STREQUAL "")
  message(FATAL_ERROR "the headers' comments leave Doxygen's reference incomplete:\n${found}")
endif()
file(REMOVE_RECURSE ${WORK_DIR})
