# Deletes the coverage counts (*.gcda) under BUILD_DIR, so that the next run counts alone.
file(GLOB_RECURSE counts ${BUILD_DIR}/*.gcda)
if(counts)
  file(REMOVE ${counts})
endif()
