# Fails when a file that the README shows (a fenced block right after a line
# `<!-- examples/... -->` naming it) differs from the file itself, so that what a reader pastes
# is what the suite builds and runs.
#
# Takes SOURCE_DIR.
file(READ ${SOURCE_DIR}/README.md readme)
string(REGEX MATCHALL "<!-- (examples/[^ ]+) -->\n```[a-z+]*\n" markers "${readme}")
if(NOT markers)
  message(FATAL_ERROR "the README shows no example file")
endif()
foreach(marker ${markers})
  string(REGEX REPLACE "<!-- ([^ ]+) -->.*" "\\1" path "${marker}")
  string(FIND "${readme}" "${marker}" at)
  string(LENGTH "${marker}" length)
  math(EXPR start "${at} + ${length}")
  string(SUBSTRING "${readme}" ${start} -1 rest)
  string(FIND "${rest}" "\n```\n" end)
  math(EXPR end "${end} + 1")
  string(SUBSTRING "${rest}" 0 ${end} shown)
  file(READ ${SOURCE_DIR}/${path} text)
  if(NOT shown STREQUAL text)
    message(FATAL_ERROR "the README's copy of ${path} differs from the file")
  endif()
endforeach()
