# The environment the tests run in, chosen here rather than taken from the
# host, so that the suite behaves the same on a desktop, under Xvfb and on a
# machine without a display:
# - SDL's dummy video driver: one fixed 1024 x 768 desktop mode, no window
#   shown anywhere, whatever DISPLAY says;
# - suites whose name ends in "FullScreen" switch the display to other modes
#   and run on SDL's offscreen driver instead, which takes any mode;
# - SDL's dummy audio driver: no sound card needed.
# The real-window tests choose their X server and driver in their own scripts
# (tests/*/run_xvfb.sh, through scripts/xvfb-session, where the server picks
# a free display number itself) and hold the lock "xvfb-run" (RESOURCE_LOCK):
# their key presses and waits are timed, so they run one at a time. Suites
# ending in "RealWindow" or "Child" are run by those scripts or by another
# test and are not listed on their own.
get_filename_component(KRLIB_TEST_SOURCE_DIR ${CMAKE_CURRENT_LIST_DIR}/.. ABSOLUTE)
# Pictures are compared exactly against the software device: it is pinned.
set(KRLIB_TEST_ENVIRONMENT KRLIB_SOURCE_DIR=${KRLIB_TEST_SOURCE_DIR} SDL_VIDEODRIVER=dummy KRLIB_DEVICE=software
    SDL_AUDIODRIVER=dummy)
set(KRLIB_TEST_NOT_LISTED "*RealWindow.*:*Child.*")

# One discovery of TARGET's tests matching FILTER, run with ENV (a list).
# gtest_discover_tests passes a list-valued property to set_tests_properties
# as separate arguments, which loses it, so the environment is set by a
# script of our own that runs after the discovered tests are added.
function(krlib_discover_gtest_group target prefix group filter env)
  set(skip "")
  if(ARGC GREATER 5)
    set(skip " SKIP_REGULAR_EXPRESSION [==[${ARGV5}]==]")
  endif()
  set(list_var ${target}_${group}_TESTS)
  gtest_discover_tests(${target}
    TEST_PREFIX "${prefix}."
    TEST_FILTER "${filter}"
    TEST_LIST ${list_var}
    WORKING_DIRECTORY ${CMAKE_BINARY_DIR}
    NO_PRETTY_VALUES
    DISCOVERY_TIMEOUT 60)
  set(script ${CMAKE_CURRENT_BINARY_DIR}/${target}_${group}_environment.cmake)
  file(GENERATE OUTPUT ${script} CONTENT
"if(${list_var})
  set_tests_properties(\${${list_var}} PROPERTIES ENVIRONMENT [==[${env}]==]${skip})
endif()
")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${script})
endfunction()

# krlib_add_gtests(TARGET PREFIX [ENV var=value...])
# Lists every test of the GoogleTest program TARGET as "PREFIX.Suite.Test"
# with the test environment above plus ENV.
function(krlib_add_gtests target prefix)
  cmake_parse_arguments(T "" "" "ENV" ${ARGN})
  set(env ${KRLIB_TEST_ENVIRONMENT} ${T_ENV})
  krlib_discover_gtest_group(${target} ${prefix} headless "-*FullScreen.*:${KRLIB_TEST_NOT_LISTED}" "${env}")
  list(TRANSFORM env REPLACE "^SDL_VIDEODRIVER=.*" "SDL_VIDEODRIVER=offscreen")
  krlib_discover_gtest_group(${target} ${prefix} any_mode "*FullScreen.*" "${env}")
endfunction()

# Output of an OpenGL test run that skipped: GoogleTest's mark, or the
# reason the suites give where no OpenGL context can be made.
set(KRLIB_OPENGL_SKIPPED "\\[  SKIPPED \\]|no OpenGL 3.3 core context can be made here")

# krlib_opengl_test_environment(OUT_VAR [VIDEO_DRIVER])
# The test environment with KRLIB_DEVICE=opengl (and SDL's video driver
# VIDEO_DRIVER, for example offscreen; without it, the test's own choice).
function(krlib_opengl_test_environment out)
  set(env ${KRLIB_TEST_ENVIRONMENT})
  list(TRANSFORM env REPLACE "^KRLIB_DEVICE=.*" "KRLIB_DEVICE=opengl")
  if(ARGC GREATER 1)
    list(TRANSFORM env REPLACE "^SDL_VIDEODRIVER=.*" "SDL_VIDEODRIVER=${ARGV1}")
  endif()
  set(${out} ${env} PARENT_SCOPE)
endfunction()

# krlib_add_opengl_gtests(TARGET PREFIX)
# Lists the tests of TARGET a second time as "PREFIX.Suite.Test", drawn by
# the OpenGL device on SDL's offscreen driver (an EGL pbuffer: no display
# needed). Pictures are compared within the OpenGL device's tolerance
# (krtest::PicturesMatch); every test skips where no OpenGL 3.3 context can
# be made.
function(krlib_add_opengl_gtests target prefix)
  krlib_opengl_test_environment(env offscreen)
  krlib_discover_gtest_group(${target} ${prefix} opengl "-${KRLIB_TEST_NOT_LISTED}" "${env}"
                             "${KRLIB_OPENGL_SKIPPED}")
endfunction()

# krlib_add_xvfb_test(NAME SCRIPT [ALSO_OPENGL | OPENGL_ONLY] ARGS arg...)
# A real-window test: SCRIPT runs ARGS (a test program, its filter, ...)
# on a private X server (exit 77: skipped), one at a time. ALSO_OPENGL lists
# it again as opengl.NAME on the OpenGL device (GLX on the X server), which
# skips where no OpenGL context can be made; OPENGL_ONLY lists only that.
function(krlib_add_xvfb_test name script)
  cmake_parse_arguments(X "ALSO_OPENGL;OPENGL_ONLY" "" "ARGS" ${ARGN})
  set(devices soft)
  if(X_ALSO_OPENGL)
    list(APPEND devices opengl)
  elseif(X_OPENGL_ONLY)
    set(devices opengl)
  endif()
  krlib_opengl_test_environment(gl_env)
  foreach(device ${devices})
    set(test ${name})
    set(env ${KRLIB_TEST_ENVIRONMENT})
    if(device STREQUAL "opengl")
      set(test opengl.${name})
      set(env ${gl_env})
    endif()
    add_test(NAME ${test} COMMAND sh ${script} ${X_ARGS} WORKING_DIRECTORY ${CMAKE_BINARY_DIR})
    set_tests_properties(${test} PROPERTIES SKIP_RETURN_CODE 77 TIMEOUT 120 RESOURCE_LOCK xvfb-run
      SKIP_REGULAR_EXPRESSION "${KRLIB_OPENGL_SKIPPED}" ENVIRONMENT "${env}")
  endforeach()
endfunction()
