# Makes a module that CMake installs known to pip, as if a wheel had put it there: its stubs
# beside it, then its .dist-info (METADATA, INSTALLER, RECORD) written at install time by the
# Python build's own code, so that `pip show`, `pip list` and `pip uninstall` find it.
#   qxmsg_install_python_dist_info(<interpreter> <site folder> <module file name>)
function(qxmsg_install_python_dist_info executable site module_file)
  qxmsg_description(stubs module stubs)
  install(FILES ${PROJECT_SOURCE_DIR}/${stubs} DESTINATION ${site})
  get_filename_component(stubs ${stubs} NAME)
  if(IS_ABSOLUTE "${site}")
    set(where "\$ENV{DESTDIR}${site}")
  else()
    set(where "\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${site}")
  endif()
  install(CODE "
    execute_process(COMMAND \"${executable}\" \"${PROJECT_SOURCE_DIR}/pybuild/qxmsg_pybuild.py\"
                            dist-info \"${where}\" cmake ${module_file} ${stubs}
                    RESULT_VARIABLE rc)
    if(NOT rc EQUAL 0)
      message(FATAL_ERROR \"could not write the module's .dist-info in ${where}\")
    endif()")
endfunction()
