# Shared helpers for the project's folders.
#
# Platform code lives in files of its own per system: a file whose name ends
# in "_linux.cpp" is built only for Linux, one ending in "_windows.cpp" only
# for Windows (KORVITANE_SYSTEM), everything else for both. This holds for
# sources, test support, test tools and tests ("tap_linux_test.cpp").
#
# korvitane_library(NAME DEPS...)
#   A static library from every .cpp under <folder>/src; includes are rooted
#   at the repository ("engine/src/wire.hpp").
#
# korvitane_tests(NAME DEPS... [LINUX_ONLY TEST...])
#   One test program per <folder>/tests/*_test.cpp. The file name gives the
#   CTest label: *_netns_test.cpp -> netns, *_net_test.cpp -> net, else unit.
#   Every .cpp under <folder>/tests/support is a support library linked into
#   each test; every .cpp under <folder>/tests/tools is a helper program that
#   tests start as a child process (its path is passed in as a define).
#   LINUX_ONLY names tests (without .cpp) and tools that exercise Linux
#   facilities themselves. For Windows the netns tests and those are left
#   out; each of the others runs as one CTest test under Wine, labelled
#   windows.

if(WIN32)
  set(KORVITANE_SYSTEM windows)
  set(KORVITANE_OTHER_SYSTEM linux)
  set(KORVITANE_WINE_ENVIRONMENT "WINEPREFIX=${CMAKE_BINARY_DIR}/wine" "WINEDEBUG=-all")
else()
  set(KORVITANE_SYSTEM linux)
  set(KORVITANE_OTHER_SYSTEM windows)
endif()

# Drops the other system's platform files from a list of sources.
function(korvitane_platform_sources out)
  set(kept ${ARGN})
  list(FILTER kept EXCLUDE REGEX "_${KORVITANE_OTHER_SYSTEM}(_[a-z]+)?_test\\.cpp$")
  list(FILTER kept EXCLUDE REGEX "_${KORVITANE_OTHER_SYSTEM}\\.cpp$")
  set(${out} ${kept} PARENT_SCOPE)
endfunction()

function(korvitane_library name)
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/src/*.cpp)
  korvitane_platform_sources(sources ${sources})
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
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "" "LINUX_ONLY")
  set(deps ${arg_UNPARSED_ARGUMENTS})
  set(skipped)
  if(WIN32)
    set(skipped ${arg_LINUX_ONLY})
  endif()

  file(GLOB tools CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/tests/tools/*.cpp)
  korvitane_platform_sources(tools ${tools})
  set(tool_defines)
  foreach(tool ${tools})
    get_filename_component(tool_name ${tool} NAME_WE)
    if(tool_name IN_LIST skipped)
      continue()
    endif()
    set(tool_target ${name}_tool_${tool_name})
    add_executable(${tool_target} ${tool})
    target_link_libraries(${tool_target} PRIVATE ${deps})
    string(TOUPPER ${tool_name} upper)
    list(APPEND tool_defines "KORVITANE_TOOL_${upper}=\"$<TARGET_FILE:${tool_target}>\"")
    list(APPEND tool_targets ${tool_target})
  endforeach()

  file(GLOB_RECURSE support CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/tests/support/*.cpp)
  korvitane_platform_sources(support ${support})
  set(support_target)
  if(support)
    set(support_target ${name}_test_support)
    add_library(${support_target} STATIC ${support})
    target_link_libraries(${support_target} PUBLIC ${deps} GTest::gtest)
    target_compile_definitions(${support_target} PUBLIC
      KORVITANE_SOURCE_DIR="${PROJECT_SOURCE_DIR}" ${tool_defines})
  endif()

  file(GLOB tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/tests/*_test.cpp)
  korvitane_platform_sources(tests ${tests})
  foreach(test ${tests})
    get_filename_component(test_name ${test} NAME_WE)
    if(test_name IN_LIST skipped OR (WIN32 AND test_name MATCHES "_netns_test$"))
      continue()
    endif()
    set(target ${name}_${test_name})
    add_executable(${target} ${test})
    target_link_libraries(${target} PRIVATE ${deps} ${support_target} GTest::gtest_main GTest::gmock)
    target_compile_definitions(${target} PRIVATE
      KORVITANE_SOURCE_DIR="${PROJECT_SOURCE_DIR}" ${tool_defines})
    if(tool_targets)
      add_dependencies(${target} ${tool_targets})
    endif()
    if(WIN32)
      korvitane_wine_test(${target})
      continue()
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

# A Windows test program as one test under Wine, in the build tree's own Wine
# prefix, which the first test made (a prefix's first start takes a while and
# must not race). Its output reaches CTest through a file (cmake/wine-test.sh).
function(korvitane_wine_test target)
  add_test(NAME ${target}
    COMMAND sh ${PROJECT_SOURCE_DIR}/cmake/wine-test.sh ${KORVITANE_WINE} $<TARGET_FILE:${target}>)
  set_tests_properties(${target} PROPERTIES
    LABELS windows
    ENVIRONMENT "${KORVITANE_WINE_ENVIRONMENT}"
    FIXTURES_REQUIRED wine_prefix)
endfunction()

# The Wine prefix, made once per build tree before any Windows test runs, and
# its server ended after the last.
function(korvitane_wine_prefix)
  if(NOT WIN32 OR NOT KORVITANE_TESTS)
    return()
  endif()
  find_program(KORVITANE_WINEBOOT wineboot REQUIRED)
  find_program(KORVITANE_WINESERVER wineserver REQUIRED)
  add_test(NAME wine_prefix COMMAND sh -c "\"$0\" --init && \"$1\" --wait"
    ${KORVITANE_WINEBOOT} ${KORVITANE_WINESERVER})
  set_tests_properties(wine_prefix PROPERTIES
    LABELS windows
    ENVIRONMENT "${KORVITANE_WINE_ENVIRONMENT}"
    FIXTURES_SETUP wine_prefix)
  # Whatever a test left running in the prefix (a service, say) ends with the run.
  add_test(NAME wine_prefix_end COMMAND ${KORVITANE_WINESERVER} -k)
  set_tests_properties(wine_prefix_end PROPERTIES
    LABELS windows
    ENVIRONMENT "${KORVITANE_WINE_ENVIRONMENT}"
    FIXTURES_CLEANUP wine_prefix)
endfunction()
