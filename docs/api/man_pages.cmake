# Gives Doxygen's man 3 pages of the headers the library's name, qxmsg_<header>.3 (msg.h.3
# becomes qxmsg_msg.h.3), so that they cannot clash with another package's pages, and points
# the one-line pages of the functions, macros and types at the renamed pages.
#
# Takes MAN_DIR, the folder of the pages.
file(GLOB headers RELATIVE ${MAN_DIR} ${MAN_DIR}/*.h.3 ${MAN_DIR}/*.hpp.3)
file(GLOB pages ${MAN_DIR}/*.3)
foreach(page ${pages})
  file(READ ${page} text)
  set(changed "${text}")
  foreach(header ${headers})
    string(REPLACE ".so man3/${header}\n" ".so man3/qxmsg_${header}\n" changed "${changed}")
  endforeach()
  if(NOT changed STREQUAL text)
    file(WRITE ${page} "${changed}")
  endif()
endforeach()
foreach(header ${headers})
  file(RENAME ${MAN_DIR}/${header} ${MAN_DIR}/qxmsg_${header})
endforeach()
