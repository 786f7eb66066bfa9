# The module's folder follows the prefix it is installed into, whenever that prefix is given:
# the build, configured for its own prefix, is installed with `cmake --install --prefix` into a
# fresh folder that no interpreter searches, and each interpreter's module, stubs and
# .dist-info must be where configuring with that prefix puts them, the folder its posix_prefix
# scheme names there (lib/pythonX.Y/site-packages; Debian's own Python names dist-packages
# for /usr/local). Each module then imports from there, finding the installed library.
#
# Takes BUILD_DIR, WORK_DIR and PYTHONS (the interpreters the build made modules for).
file(REMOVE_RECURSE ${WORK_DIR})
include(${CMAKE_CURRENT_LIST_DIR}/../install/run.cmake)

set(prefix ${WORK_DIR}/prefix)
run("installing with --prefix" ${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${prefix})
unset(ENV{LD_LIBRARY_PATH})
foreach(python ${PYTHONS})
  run("asking ${python} for its folder" ${python} -c
      "import sysconfig\nprint(sysconfig.get_path('platlib', 'posix_prefix', {'base': '${prefix}', 'platbase': '${prefix}'}))")
  string(STRIP "${run_output}" site)
  file(GLOB installed ${site}/QXMsgv14_0*.so ${site}/QXMsgv14_0.pyi
       ${site}/QXMsgv14_0-stubs/__init__.pyi ${site}/qxmsg-*.dist-info/RECORD)
  list(LENGTH installed count)
  if(NOT count EQUAL 4)
    file(GLOB everything RELATIVE ${prefix} ${prefix}/lib/python*/*)
    message(FATAL_ERROR "${python}: not the module, its stubs and RECORD in ${site}: "
                        "${installed}\nunder the prefix: ${everything}")
  endif()
  set(ENV{PYTHONPATH} ${site})
  run("importing with ${python}" ${python} -c
      "import QXMsgv14_0\nprint('%d %s' % (QXMsgv14_0.newMsg(5).cmd(), QXMsgv14_0.__file__))")
  if(NOT run_output MATCHES "^5 ${site}/QXMsgv14_0")
    message(FATAL_ERROR "${python} imported: ${run_output}")
  endif()
endforeach()
file(REMOVE_RECURSE ${WORK_DIR})
