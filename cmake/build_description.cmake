# Reads build.json, the description of the library's and the module's compilation that CMake
# shares with the Python build: qxmsg_description(<out> <key>...) sets <out> to the value at
# that path, a JSON array becoming a CMake list.
file(READ ${PROJECT_SOURCE_DIR}/build.json QXMSG_BUILD_DESCRIPTION)
set_property(DIRECTORY ${PROJECT_SOURCE_DIR} APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
             ${PROJECT_SOURCE_DIR}/build.json)

function(qxmsg_description out)
  string(JSON type TYPE "${QXMSG_BUILD_DESCRIPTION}" ${ARGN})
  if(NOT type STREQUAL "ARRAY")
    string(JSON value GET "${QXMSG_BUILD_DESCRIPTION}" ${ARGN})
    set(${out} "${value}" PARENT_SCOPE)
    return()
  endif()
  string(JSON count LENGTH "${QXMSG_BUILD_DESCRIPTION}" ${ARGN})
  set(values)
  if(count GREATER 0)
    math(EXPR last "${count} - 1")
    foreach(index RANGE ${last})
      string(JSON value GET "${QXMSG_BUILD_DESCRIPTION}" ${ARGN} ${index})
      list(APPEND values "${value}")
    endforeach()
  endif()
  set(${out} "${values}" PARENT_SCOPE)
endfunction()
