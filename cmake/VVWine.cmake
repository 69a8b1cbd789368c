# The Windows test build: the Qt-free Win32 layers and their tests (tests/wine), cross-compiled
# with mingw-w64 as a separate CMake build inside this one, and each of its tests registered
# here under the label `wine`, run through scripts/wine-run.sh inside the test session. When
# the cross compiler or the GoogleTest sources are missing, one failing test says so: the
# Windows tests never pass by not running.
option(VV_WINE_TESTS "Cross-build the Win32 layers with mingw-w64 and run their tests under Wine" ON)
if(NOT VV_WINE_TESTS)
  return()
endif()

set(_vv_wine_src "${CMAKE_SOURCE_DIR}/tests/wine")

# Which product sources the cross build compiles (cmake/windows_sources.cmake): every one that
# needs no Qt. The check fails the build when that list, or the figure README.md gives, falls
# behind, and writes the list out.
file(GLOB_RECURSE _vv_product_files CONFIGURE_DEPENDS "${CMAKE_SOURCE_DIR}/src/veltrinvoice/*.cpp"
     "${CMAKE_SOURCE_DIR}/src/veltrinvoice/*.h")
set(_vv_windows_report "${CMAKE_BINARY_DIR}/windows_coverage.txt")
add_custom_command(OUTPUT "${_vv_windows_report}"
  COMMAND "${CMAKE_COMMAND}" "-DSRC_DIR=${CMAKE_SOURCE_DIR}/src/veltrinvoice" "-DREPORT=${_vv_windows_report}"
          "-DREADME=${CMAKE_SOURCE_DIR}/README.md" -P "${CMAKE_SOURCE_DIR}/cmake/check_windows_coverage.cmake"
  DEPENDS ${_vv_product_files} "${CMAKE_SOURCE_DIR}/cmake/check_windows_coverage.cmake" "${CMAKE_SOURCE_DIR}/README.md"
          "${CMAKE_SOURCE_DIR}/cmake/windows_sources.cmake"
  COMMENT "Checking which product sources the Windows cross build covers"
  VERBATIM)
add_custom_target(vv_windows_coverage ALL DEPENDS "${_vv_windows_report}")
set(_vv_wine_bin "${CMAKE_BINARY_DIR}/wine")
set(VV_GOOGLETEST_DIR "/usr/src/googletest" CACHE PATH "GoogleTest sources for the Windows test build")
find_program(VV_MINGW_CXX x86_64-w64-mingw32-g++-posix)

if(NOT VV_MINGW_CXX OR NOT EXISTS "${VV_GOOGLETEST_DIR}/CMakeLists.txt")
  add_test(NAME WineBuild.CrossCompilerAndGoogleTestSources
           COMMAND sh -c "echo 'The Windows tests were not built: x86_64-w64-mingw32-g++-posix or ${VV_GOOGLETEST_DIR} is missing (scripts/bootstrap.sh installs both).' >&2; exit 1")
  set_tests_properties(WineBuild.CrossCompilerAndGoogleTestSources PROPERTIES LABELS wine)
  return()
endif()

include(ExternalProject)
if(DEFINED ENV{VV_BUILD_JOBS})
  set(_vv_wine_jobs "$ENV{VV_BUILD_JOBS}")
else()
  cmake_host_system_information(RESULT _vv_wine_jobs QUERY NUMBER_OF_LOGICAL_CORES)
endif()
set(_vv_wine_args
  "-DCMAKE_TOOLCHAIN_FILE=${CMAKE_SOURCE_DIR}/cmake/mingw-w64-x86_64.cmake"
  "-DVV_REPO=${CMAKE_SOURCE_DIR}"
  "-DVV_GOOGLETEST_DIR=${VV_GOOGLETEST_DIR}"
  "-DVV_DEPS_DIR=${VV_DEPS_DIR}"
  "-DVV_SHERPA_ONNX_VERSION=${VV_SHERPA_ONNX_VERSION}"
  "-DVV_VERSION=${PROJECT_VERSION}")
if(CCACHE_PROGRAM)
  list(APPEND _vv_wine_args "-DCMAKE_C_COMPILER_LAUNCHER=${CCACHE_PROGRAM}" "-DCMAKE_CXX_COMPILER_LAUNCHER=${CCACHE_PROGRAM}")
endif()
ExternalProject_Add(vv_wine_build
  SOURCE_DIR "${_vv_wine_src}"
  BINARY_DIR "${_vv_wine_bin}"
  CMAKE_GENERATOR Ninja
  CMAKE_ARGS ${_vv_wine_args}
  # The inner build decides itself what is out of date; it keeps to the outer job count.
  BUILD_ALWAYS ON
  BUILD_COMMAND "${CMAKE_COMMAND}" --build "${_vv_wine_bin}" -j ${_vv_wine_jobs}
  INSTALL_COMMAND ""
  USES_TERMINAL_BUILD ON)
add_dependencies(vv_wine_build vv_windows_coverage)

# One CTest test per GoogleTest case, read from the sources (the program cannot be asked for
# its list before Wine is up). They run one at a time, as they share the session's Wine prefix.
# Those that drive the session's display (windows, message boxes, focus, keys, drag and drop)
# run alone; the others run beside the rest of the suite.
set(_vv_wine_on_display "/win_(backend|drag|hotkeys|layers)_test\\.cpp$")
file(GLOB _vv_wine_tests CONFIGURE_DEPENDS "${_vv_wine_src}/*_test.cpp")
foreach(_file ${_vv_wine_tests})
  set(_alone FALSE)
  if(_file MATCHES "${_vv_wine_on_display}")
    set(_alone TRUE)
  endif()
  file(STRINGS "${_file}" _cases REGEX "^TEST(_F)?\\(")
  foreach(_case ${_cases})
    if(_case MATCHES "^TEST(_F)?\\(([A-Za-z0-9_]+), *([A-Za-z0-9_]+)\\)")
      set(_name "${CMAKE_MATCH_2}.${CMAKE_MATCH_3}")
      add_test(NAME "${_name}"
               COMMAND "${CMAKE_SOURCE_DIR}/scripts/wine-run.sh" "${_vv_wine_bin}/vv_wine_tests.exe"
                       "--gtest_filter=${_name}"
               WORKING_DIRECTORY "${_vv_wine_bin}")
      set_tests_properties("${_name}" PROPERTIES LABELS wine RESOURCE_LOCK vv_wine_session RUN_SERIAL ${_alone} TIMEOUT 120
                           FAIL_REGULAR_EXPRESSION "\\[  SKIPPED \\]|0 tests from 0 test suites ran")
    endif()
  endforeach()
endforeach()
