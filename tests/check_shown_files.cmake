# Fails when a file that a document shows (a fenced block right after a line `<!-- path -->`
# naming it) differs from what the block holds, so that what a reader pastes or reads is what
# the suite builds and runs. The README shows whole files; a guide shows excerpts, each a run of
# whole lines of its file as written (EXCERPTS on).
#
# Takes SOURCE_DIR, DOC (the document's path under SOURCE_DIR) and EXCERPTS.
file(READ ${SOURCE_DIR}/${DOC} text)
string(REGEX MATCHALL "<!-- ([^ ]+) -->\n```[a-z+]*\n" markers "${text}")
if(NOT markers)
  message(FATAL_ERROR "${DOC} shows no file")
endif()
set(rest "${text}")
foreach(marker ${markers})
  string(REGEX REPLACE "<!-- ([^ ]+) -->.*" "\\1" path "${marker}")
  # Each marker is looked for after the last block, so that every excerpt of a file is checked.
  string(FIND "${rest}" "${marker}" at)
  string(LENGTH "${marker}" length)
  math(EXPR start "${at} + ${length}")
  string(SUBSTRING "${rest}" ${start} -1 rest)
  string(FIND "${rest}" "\n```\n" end)
  math(EXPR end "${end} + 1")
  string(SUBSTRING "${rest}" 0 ${end} shown)
  string(SUBSTRING "${rest}" ${end} -1 rest)
  if(NOT EXISTS ${SOURCE_DIR}/${path})
    message(FATAL_ERROR "${DOC} shows ${path}, which does not exist")
  endif()
  file(READ ${SOURCE_DIR}/${path} source)
  if(NOT EXCERPTS AND NOT shown STREQUAL source)
    message(FATAL_ERROR "${DOC}'s copy of ${path} differs from the file")
  endif()
  string(FIND "\n${source}" "\n${shown}" found)
  if(EXCERPTS AND found EQUAL -1)
    string(REGEX MATCH "^[^\n]*" first "${shown}")
    message(FATAL_ERROR "${DOC}: the excerpt of ${path} that starts\n  ${first}\n"
                        "is not in the file as shown")
  endif()
endforeach()
