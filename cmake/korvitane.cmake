# Shared helpers for the project's folders.
#
# korvitane_library(NAME DEPS...)
#   A static library from every .cpp under <folder>/src; includes are rooted
#   at the repository ("engine/src/wire.hpp"). Files ending in _linux.cpp or
#   _windows.cpp are built on that system only.
#
# korvitane_tests(NAME DEPS...)
#   One test program per <folder>/tests/*_test.cpp. The file name gives the
#   CTest label: *_netns_test.cpp -> netns, *_net_test.cpp -> net, else unit.
#   Every .cpp under <folder>/tests/support is a support library linked into
#   each test; every .cpp under <folder>/tests/tools is a helper program that
#   tests start as a child process (its path is passed in as a define).

function(korvitane_library name)
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/src/*.cpp)
  # Platform code lives in files of its own per system; only this system's are built.
  if(WIN32)
    list(FILTER sources EXCLUDE REGEX "_linux\\.cpp$")
  else()
    list(FILTER sources EXCLUDE REGEX "_windows\\.cpp$")
  endif()
  if(NOT sources)
    # A folder whose modules are still to come: its dependents link nothing.
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${PROJECT_SOURCE_DIR})
    target_link_libraries(${name} INTERFACE ${ARGN})
    return()
  endif()
  add_library(${name} STATIC ${sources})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR})
  target_link_libraries(${name} PUBLIC ${ARGN})
endfunction()

function(korvitane_tests name)
  if(NOT KORVITANE_TESTS)
    return()
  endif()
  set(deps ${ARGN})

  file(GLOB tools CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/tests/tools/*.cpp)
  set(tool_defines)
  foreach(tool ${tools})
    get_filename_component(tool_name ${tool} NAME_WE)
    set(tool_target ${name}_tool_${tool_name})
    add_executable(${tool_target} ${tool})
    target_link_libraries(${tool_target} PRIVATE ${deps})
    string(TOUPPER ${tool_name} upper)
    list(APPEND tool_defines "KORVITANE_TOOL_${upper}=\"$<TARGET_FILE:${tool_target}>\"")
    list(APPEND tool_targets ${tool_target})
  endforeach()

  file(GLOB_RECURSE support CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/tests/support/*.cpp)
  set(support_target)
  if(support)
    set(support_target ${name}_test_support)
    add_library(${support_target} STATIC ${support})
    target_link_libraries(${support_target} PUBLIC ${deps} GTest::gtest)
    target_compile_definitions(${support_target} PUBLIC
      KORVITANE_SOURCE_DIR="${PROJECT_SOURCE_DIR}" ${tool_defines})
  endif()

  file(GLOB tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/tests/*_test.cpp)
  foreach(test ${tests})
    get_filename_component(test_name ${test} NAME_WE)
    set(target ${name}_${test_name})
    add_executable(${target} ${test})
    target_link_libraries(${target} PRIVATE ${deps} ${support_target} GTest::gtest_main GTest::gmock)
    target_compile_definitions(${target} PRIVATE
      KORVITANE_SOURCE_DIR="${PROJECT_SOURCE_DIR}" ${tool_defines})
    if(tool_targets)
      add_dependencies(${target} ${tool_targets})
    endif()
    if(test_name MATCHES "_netns_test$")
      set(label netns)
    elseif(test_name MATCHES "_net_test$")
      set(label net)
    else()
      set(label unit)
    endif()
    gtest_discover_tests(${target}
      TEST_PREFIX "${target}."
      PROPERTIES LABELS ${label}
      DISCOVERY_TIMEOUT 60)
  endforeach()
endfunction()
