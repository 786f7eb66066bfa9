# How tests and benchmarks start a program of this build: the program itself, or, in a
# cross-compiled build, a script that runs it under the build's emulator (a program started
# under the emulator cannot exec the target's programs by itself).

# Sets <var> to the command that starts <target>.
function(qxmsg_target_command var target)
  if(NOT CMAKE_CROSSCOMPILING_EMULATOR)
    set(${var} $<TARGET_FILE:${target}> PARENT_SCOPE)
    return()
  endif()
  set(script ${PROJECT_BINARY_DIR}/emulated/${target})
  get_property(generated GLOBAL PROPERTY qxmsg_emulated_${target})
  if(NOT generated)
    list(JOIN CMAKE_CROSSCOMPILING_EMULATOR " " emulator)
    file(GENERATE OUTPUT ${script}
         CONTENT "#!/bin/sh\nexec ${emulator} $<TARGET_FILE:${target}> \"$@\"\n"
         FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE
                          WORLD_READ WORLD_EXECUTE)
    set_property(GLOBAL PROPERTY qxmsg_emulated_${target} ON)
  endif()
  set(${var} ${script} PARENT_SCOPE)
endfunction()
