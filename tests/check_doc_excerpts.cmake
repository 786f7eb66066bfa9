# Fails when a code excerpt of a guide (a fenced block right after a line `<!-- path -->`
# naming the file it comes from) is not found in that file as whole lines, as written, so that
# what the guide shows is what the file holds.
#
# Takes SOURCE_DIR and GUIDES (the guides' paths under SOURCE_DIR).
foreach(guide ${GUIDES})
  file(READ ${SOURCE_DIR}/${guide} text)
  string(REGEX MATCHALL "<!-- ([^ ]+) -->\n```[a-z+]*\n" markers "${text}")
  if(NOT markers)
    message(FATAL_ERROR "${guide} shows no excerpt")
  endif()
  set(rest "${text}")
  foreach(marker ${markers})
    string(REGEX REPLACE "<!-- ([^ ]+) -->.*" "\\1" path "${marker}")
    # Each marker from where the last excerpt ended, so that two excerpts of one file are
    # each checked.
    string(FIND "${rest}" "${marker}" at)
    string(LENGTH "${marker}" length)
    math(EXPR start "${at} + ${length}")
    string(SUBSTRING "${rest}" ${start} -1 rest)
    string(FIND "${rest}" "\n```\n" end)
    math(EXPR end "${end} + 1")
    string(SUBSTRING "${rest}" 0 ${end} shown)
    string(SUBSTRING "${rest}" ${end} -1 rest)
    if(NOT EXISTS ${SOURCE_DIR}/${path})
      message(FATAL_ERROR "${guide} shows an excerpt of ${path}, which does not exist")
    endif()
    file(READ ${SOURCE_DIR}/${path} source)
    string(FIND "\n${source}" "\n${shown}" found)
    if(found EQUAL -1)
      string(REGEX MATCH "^[^\n]*" first "${shown}")
      message(FATAL_ERROR "${guide}: the excerpt of ${path} that starts\n  ${first}\n"
                          "is not in the file as shown")
    endif()
  endforeach()
endforeach()
