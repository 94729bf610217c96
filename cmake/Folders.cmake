# quorvane_add_folders(<folder>... [EXEMPT <folder>...]): add_subdirectory for
# each listed folder, in the order given. A listed folder without a
# CMakeLists.txt fails the configuration, and so does a folder beside them
# that has one but is not listed (or exempt): a folder is never skipped or
# left out silently.
function(quorvane_add_folders)
  cmake_parse_arguments(ARG "" "" "EXEMPT" ${ARGN})
  set(listed ${ARG_UNPARSED_ARGUMENTS})
  foreach(dir IN LISTS listed)
    if(NOT EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/${dir}/CMakeLists.txt)
      message(FATAL_ERROR "${CMAKE_CURRENT_SOURCE_DIR}/${dir}/CMakeLists.txt is missing: "
                          "the folder is listed in ${CMAKE_CURRENT_LIST_FILE}")
    endif()
  endforeach()
  file(GLOB present RELATIVE ${CMAKE_CURRENT_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR}/*/CMakeLists.txt)
  foreach(file IN LISTS present)
    get_filename_component(dir ${file} DIRECTORY)
    if(NOT dir IN_LIST listed AND NOT dir IN_LIST ARG_EXEMPT)
      message(FATAL_ERROR "${CMAKE_CURRENT_SOURCE_DIR}/${dir}/ has a CMakeLists.txt but is not listed in "
                          "${CMAKE_CURRENT_LIST_FILE}: add it to the folder list")
    endif()
  endforeach()
  foreach(dir IN LISTS listed)
    add_subdirectory(${dir})
  endforeach()
endfunction()
