# telvano_write_if_changed(FILE CONTENT): writes a generated file only when its text
# changes, so that configuring again does not make everything that uses it rebuild.
function(telvano_write_if_changed file content)
  if(EXISTS ${file})
    file(READ ${file} old)
    if(old STREQUAL content)
      return()
    endif()
  endif()
  file(WRITE ${file} "${content}")
endfunction()

# telvano_library(NAME DIRS dir... LIBS lib...)
# A static library of every .cpp/.c/.ui file in the given folders (not recursive).
function(telvano_library name)
  cmake_parse_arguments(ARG "" "" "DIRS;LIBS" ${ARGN})
  set(sources)
  foreach(dir ${ARG_DIRS})
    file(GLOB found CONFIGURE_DEPENDS
      ${CMAKE_SOURCE_DIR}/${dir}/*.cpp ${CMAKE_SOURCE_DIR}/${dir}/*.c
      ${CMAKE_SOURCE_DIR}/${dir}/*.h ${CMAKE_SOURCE_DIR}/${dir}/forms/*.ui)
    list(APPEND sources ${found})
  endforeach()
  set(stub ${CMAKE_BINARY_DIR}/stubs/${name}_stub.cpp)
  telvano_write_if_changed(${stub} "// keeps the library non-empty\n")
  add_library(${name} STATIC ${sources} ${stub})
  target_include_directories(${name} PUBLIC ${CMAKE_SOURCE_DIR})
  target_link_libraries(${name} PUBLIC ${ARG_LIBS})
endfunction()

# telvano_test(NAME SOURCES file... [LIBS lib...] [HARNESS flag...] [TIMEOUT s] [RESOURCES])
# A Qt Test program run by CTest through the test harness (tests/harness/harness.py).
# HARNESS flags go to the harness: --x, --pulse, --netns, --links N, --screen WxH.
function(telvano_test name)
  cmake_parse_arguments(ARG "RESOURCES" "TIMEOUT" "SOURCES;LIBS;HARNESS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} telvano_testsupport Qt5::Test)
  if(ARG_RESOURCES)
    target_link_libraries(${name} PRIVATE telvano_resources)
  endif()
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
  add_test(NAME ${name}
    COMMAND ${TELVANO_PYTHON} ${CMAKE_SOURCE_DIR}/tests/harness/harness.py ${ARG_HARNESS} -- $<TARGET_FILE:${name}>)
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 300)
  endif()
  set_tests_properties(${name} PROPERTIES TIMEOUT ${ARG_TIMEOUT}
    ENVIRONMENT "TELVANO_SOURCE_DIR=${CMAKE_SOURCE_DIR};TELVANO_BINARY_DIR=${CMAKE_BINARY_DIR}")
endfunction()

# telvano_bench(NAME SOURCES file... [LIBS lib...] [RESOURCES])
# A benchmark program in build/bench/; it prints its own figures.
function(telvano_bench name)
  cmake_parse_arguments(ARG "RESOURCES" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS})
  if(ARG_RESOURCES)
    target_link_libraries(${name} PRIVATE telvano_resources)
  endif()
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bench)
endfunction()
