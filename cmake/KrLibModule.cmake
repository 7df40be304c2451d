# krlib_module(NAME [OPENGL_TESTS] [DEPS target...] [LIBS lib...] [TEST_DEPS target...] [TEST_LIBS lib...])
#
# Builds the .cpp files of the calling folder into the static library
# krlib_NAME. Library code is compiled without exceptions and RTTI, with
# UTF-8 sources and Shift-JIS (CP932) narrow literals. When tests/NAME/
# exists, its .cpp files become the GoogleTest program test_NAME; with
# OPENGL_TESTS its tests are listed a second time against the OpenGL device.
#
# Modules are declared bottom layer first, and DEPS names exactly the modules
# whose headers the folder includes, each declared before it: so the module
# graph has no cycle and the link order follows the layers. The layers test
# (cmake/CheckLayers.cmake) compares the includes with DEPS.
set(KRLIB_ROOT ${CMAKE_CURRENT_LIST_DIR}/..)
set(KRLIB_MODULE_TARGETS "" CACHE INTERNAL "")
set(KRLIB_MODULE_GRAPH "" CACHE INTERNAL "")

set(KRLIB_LIBRARY_FLAGS -Wall -Wextra -fno-exceptions -fno-rtti -finput-charset=UTF-8)
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  list(APPEND KRLIB_LIBRARY_FLAGS -fexec-charset=CP932)
else()
  # Clang only knows UTF-8 literals: fine for fuzzing, where log texts do not matter.
  message(STATUS "KrLib: ${CMAKE_CXX_COMPILER_ID} keeps narrow literals in UTF-8")
endif()

function(krlib_library_flags target)
  target_compile_options(${target} PRIVATE ${KRLIB_LIBRARY_FLAGS})
  target_include_directories(${target} PUBLIC ${KRLIB_ROOT} ${KRLIB_ROOT}/include)
endfunction()

function(krlib_module name)
  cmake_parse_arguments(M "OPENGL_TESTS" "" "DEPS;LIBS;TEST_DEPS;TEST_LIBS" ${ARGN})
  foreach(dep ${M_DEPS})
    if(NOT dep IN_LIST KRLIB_MODULE_TARGETS)
      message(FATAL_ERROR "KrLib: module ${name} depends on ${dep}, which is not a module below it")
    endif()
  endforeach()
  file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  add_library(krlib_${name} STATIC ${srcs})
  krlib_library_flags(krlib_${name})
  # Only the calls of KrLib.h (pushed to default visibility there) are seen
  # outside the installed library; inline variables are plain weak symbols
  # (not GNU unique ones) so that they are made local with the rest.
  target_compile_options(krlib_${name} PRIVATE -fvisibility=hidden -fvisibility-inlines-hidden
                         $<$<CXX_COMPILER_ID:GNU>:-fno-gnu-unique>)
  target_link_libraries(krlib_${name} PUBLIC ${M_DEPS} ${M_LIBS} Threads::Threads)
  set(KRLIB_MODULE_TARGETS ${KRLIB_MODULE_TARGETS} krlib_${name} CACHE INTERNAL "")
  file(RELATIVE_PATH dir ${KRLIB_ROOT} ${CMAKE_CURRENT_SOURCE_DIR})
  string(REPLACE ";" "," deps "${M_DEPS}")
  set(KRLIB_MODULE_GRAPH ${KRLIB_MODULE_GRAPH} "krlib_${name}|${dir}|${deps}" CACHE INTERNAL "")

  set(testdir ${KRLIB_ROOT}/tests/${name})
  if(KRLIB_BUILD_TESTS AND EXISTS ${testdir})
    file(GLOB tsrcs CONFIGURE_DEPENDS ${testdir}/*.cpp)
    if(tsrcs)
      add_executable(test_${name} ${tsrcs})
      target_compile_options(test_${name} PRIVATE -Wall -Wextra)
      target_link_libraries(test_${name} PRIVATE krlib_${name} ${M_TEST_DEPS} ${M_TEST_LIBS}
                            krlib_test_support GTest::gtest GTest::gtest_main)
      krlib_add_gtests(test_${name} ${name})
      if(M_OPENGL_TESTS)
        krlib_add_opengl_gtests(test_${name} opengl.${name})
      endif()
    endif()
  endif()
endfunction()
