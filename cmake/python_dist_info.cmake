# Install rules for the module's files that pip reads. Their folder is found at install time,
# under the prefix the install uses, so that `cmake --install --prefix X` puts them where
# configuring with X as the prefix would.

# Sets the install script's variable <variable> to the module folder that the interpreter
# searches under the install prefix, relative to it. The module's run path was made for the
# folder found at configure time, `configured`: a folder of another depth stops the install.
function(qxmsg_install_python_site executable variable configured)
  string(REGEX MATCHALL "/" depth "${configured}")
  install(CODE "
    execute_process(COMMAND \"${executable}\" \"${PROJECT_SOURCE_DIR}/binding/probe_python.py\"
                            site \"\${CMAKE_INSTALL_PREFIX}\"
                    OUTPUT_VARIABLE ${variable} OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE rc)
    string(REGEX MATCHALL \"/\" depth \"\${${variable}}\")
    if(NOT rc EQUAL 0 OR \"\${${variable}}\" STREQUAL \"\" OR NOT depth STREQUAL \"${depth}\")
      message(FATAL_ERROR \"${executable} names the module folder '\${${variable}}' under \"
                          \"\${CMAKE_INSTALL_PREFIX}, where the module's run path needs one as \"
                          \"deep as '${configured}'\")
    endif()")
endfunction()

# Makes a module that CMake installs known to pip, as if a wheel had put it there: its stubs
# under the names build.json gives (the stub-only package and a copy beside the module),
# then its .dist-info (METADATA, INSTALLER, RECORD) written at install time by the Python
# build's own code, so that `pip show`, `pip list` and `pip uninstall` find it.
#   qxmsg_install_python_dist_info(<interpreter> <install-time site variable> <module file>)
function(qxmsg_install_python_dist_info executable site_variable module_file)
  qxmsg_description(stubs module stubs)
  qxmsg_description(installed_stubs module installed_stubs)
  set(site "\${${site_variable}}")
  foreach(installed ${installed_stubs})
    get_filename_component(folder ${installed} DIRECTORY)
    get_filename_component(name ${installed} NAME)
    install(FILES ${PROJECT_SOURCE_DIR}/${stubs} DESTINATION ${site}/${folder} RENAME ${name})
  endforeach()
  list(JOIN installed_stubs " " installed_stubs)
  set(where "\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${site}")
  install(CODE "
    execute_process(COMMAND \"${executable}\" \"${PROJECT_SOURCE_DIR}/pybuild/qxmsg_pybuild.py\"
                            dist-info \"${where}\" cmake ${module_file} ${installed_stubs}
                    RESULT_VARIABLE rc)
    if(NOT rc EQUAL 0)
      message(FATAL_ERROR \"could not write the module's .dist-info in ${where}\")
    endif()")
endfunction()
