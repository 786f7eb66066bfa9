# The example module qxwriter for one interpreter, in ${CMAKE_BINARY_DIR}/examples/<version>/.
# It links the shared library qxmsg, as QXMsgv14_0 does, and includes only installed headers:
# the library's and the binding's declarations (installed as <qxmsg/QXMsgv14_0.h>).
function(qxmsg_add_consumer version include suffix)
  set(target qxwriter_py${version})
  add_library(${target} MODULE ${PROJECT_SOURCE_DIR}/examples/consumer/qxwriter.cpp)
  target_include_directories(${target} SYSTEM PRIVATE ${include})
  target_include_directories(${target} PRIVATE ${PROJECT_SOURCE_DIR}/binding)
  target_link_libraries(${target} PRIVATE qxmsg qxmsg_warnings)
  set_target_properties(${target} PROPERTIES
    OUTPUT_NAME qxwriter PREFIX "" SUFFIX "${suffix}"
    LIBRARY_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/examples/${version}
    CXX_VISIBILITY_PRESET hidden VISIBILITY_INLINES_HIDDEN ON)
endfunction()
