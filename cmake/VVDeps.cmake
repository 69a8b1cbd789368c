# Imported targets for everything the product links. Debian packages come through
# find_package/pkg-config; the speech and language-model runtimes come from the
# archives that scripts/bootstrap.sh unpacks into VV_DEPS_DIR.
include_guard(GLOBAL)
find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)
find_package(Qt6 6.4 REQUIRED COMPONENTS Core Gui Widgets Svg Network Test Concurrent)
find_package(nlohmann_json 3.11 REQUIRED)
find_package(CURL REQUIRED)
find_package(ICU REQUIRED COMPONENTS uc i18n data)
find_package(OpenSSL REQUIRED)
find_package(ZLIB REQUIRED)
find_package(LibArchive REQUIRED)
find_package(X11 REQUIRED)
find_package(GTest REQUIRED)
pkg_check_modules(PORTAUDIO REQUIRED IMPORTED_TARGET portaudio-2.0)
# PortAudio's ALSA backend reports through ALSA's error handler, which the recorder sets.
pkg_check_modules(ALSA REQUIRED IMPORTED_TARGET alsa)
pkg_check_modules(SODIUM REQUIRED IMPORTED_TARGET libsodium)
pkg_check_modules(PCRE2 REQUIRED IMPORTED_TARGET libpcre2-8)
if(CMAKE_SYSTEM_NAME STREQUAL "Linux")
  pkg_check_modules(FONTCONFIG REQUIRED IMPORTED_TARGET fontconfig)
endif()

file(STRINGS "${CMAKE_SOURCE_DIR}/scripts/deps.env" _vv_pins REGEX "^SHERPA_ONNX_VERSION=")
string(REPLACE "SHERPA_ONNX_VERSION=" "" VV_SHERPA_ONNX_VERSION "${_vv_pins}")
set(_sherpa "${VV_DEPS_DIR}/sherpa-onnx-${VV_SHERPA_ONNX_VERSION}/sherpa_onnx")
set(_genai "${VV_DEPS_DIR}/onnxruntime-genai")
set(_ort "${VV_DEPS_DIR}/onnxruntime-headers")
foreach(_f "${_sherpa}/include/sherpa-onnx/c-api/c-api.h" "${_genai}/include/ort_genai_c.h" "${_ort}/include/onnxruntime_c_api.h")
  if(NOT EXISTS "${_f}")
    message(FATAL_ERROR "${_f} is missing: run scripts/bootstrap.sh (./test and ./run do) first")
  endif()
endforeach()

# The runtime libraries are copied next to the programs; exactly one libonnxruntime.so
# (the one sherpa-onnx was built against) ever ships.
file(MAKE_DIRECTORY "${VV_BIN_DIR}")
foreach(_lib "${_sherpa}/lib/libonnxruntime.so" "${_sherpa}/lib/libsherpa-onnx-c-api.so"
             "${_sherpa}/lib/libsherpa-onnx-cxx-api.so" "${_genai}/lib/libonnxruntime-genai.so")
  get_filename_component(_name "${_lib}" NAME)
  configure_file("${_lib}" "${VV_BIN_DIR}/${_name}" COPYONLY)
endforeach()

add_library(vv::onnxruntime SHARED IMPORTED GLOBAL)
set_target_properties(vv::onnxruntime PROPERTIES
  IMPORTED_LOCATION "${VV_BIN_DIR}/libonnxruntime.so"
  IMPORTED_NO_SONAME ON
  INTERFACE_INCLUDE_DIRECTORIES "${_ort}/include")

add_library(vv::sherpa_onnx_c SHARED IMPORTED GLOBAL)
set_target_properties(vv::sherpa_onnx_c PROPERTIES
  IMPORTED_LOCATION "${VV_BIN_DIR}/libsherpa-onnx-c-api.so"
  IMPORTED_NO_SONAME ON
  INTERFACE_INCLUDE_DIRECTORIES "${_sherpa}/include"
  INTERFACE_LINK_LIBRARIES vv::onnxruntime)

# Their headers alone, for a program that opens the libraries on first use instead of linking
# them (src/veltrinvoice/CMakeLists.txt).
add_library(vv::onnxruntime_headers INTERFACE IMPORTED GLOBAL)
set_target_properties(vv::onnxruntime_headers PROPERTIES INTERFACE_INCLUDE_DIRECTORIES "${_ort}/include")
add_library(vv::sherpa_onnx_headers INTERFACE IMPORTED GLOBAL)
set_target_properties(vv::sherpa_onnx_headers PROPERTIES
  INTERFACE_INCLUDE_DIRECTORIES "${_sherpa}/include"
  INTERFACE_LINK_LIBRARIES vv::onnxruntime_headers)

add_library(vv::sherpa_onnx_cxx SHARED IMPORTED GLOBAL)
set_target_properties(vv::sherpa_onnx_cxx PROPERTIES
  IMPORTED_LOCATION "${VV_BIN_DIR}/libsherpa-onnx-cxx-api.so"
  IMPORTED_NO_SONAME ON
  INTERFACE_LINK_LIBRARIES vv::sherpa_onnx_c)

# The program itself loads GenAI only when a local language model is first used (dlopen), so
# it compiles against its headers alone; vv::genai links the library for code that calls it
# directly (the dependency smoke test).
add_library(vv::genai_headers INTERFACE IMPORTED GLOBAL)
set_target_properties(vv::genai_headers PROPERTIES INTERFACE_INCLUDE_DIRECTORIES "${_genai}/include")
add_library(vv::genai SHARED IMPORTED GLOBAL)
set_target_properties(vv::genai PROPERTIES
  IMPORTED_LOCATION "${VV_BIN_DIR}/libonnxruntime-genai.so"
  IMPORTED_NO_SONAME ON
  INTERFACE_LINK_LIBRARIES vv::genai_headers)

# libonnxruntime-genai.so carries its own libjpeg 9 and exports its jpeg_* symbols. Whatever
# comes first in the process wins those names, so Qt's JPEG plugin (built against the system's
# libjpeg 6.2) ends up calling the wrong library and every JPEG read or write fails with a
# version mismatch. The system library goes into every program ahead of the runtime.
set(VV_SYSTEM_JPEG_FIRST "")
if(UNIX AND NOT APPLE)
  find_library(VV_SYSTEM_JPEG NAMES libjpeg.so.62 jpeg)
  if(VV_SYSTEM_JPEG)
    set(VV_SYSTEM_JPEG_FIRST "-Wl,--push-state,--no-as-needed" "${VV_SYSTEM_JPEG}" "-Wl,--pop-state")
  endif()
endif()

set(VV_X11_LIBS ${X11_X11_LIB} ${X11_Xtst_LIB} ${X11_Xi_LIB} ${X11_Xrandr_LIB} ${X11_Xfixes_LIB} ${X11_Xcomposite_LIB})

# A library the program opens on first use instead of linking (util/lazy_library.h): `define`
# becomes the file name with the ABI version (the SONAME) of the first shared library in
# `files`, the one the program compiles against; for the whole target, or with SOURCES only for
# the files that open it.
function(vv_lazy_library target define files)
  cmake_parse_arguments(PARSE_ARGV 3 _arg "" "" "SOURCES")
  foreach(_file IN LISTS files)
    if(TARGET "${_file}")
      get_target_property(_file "${_file}" LOCATION)
    endif()
    if(_file MATCHES "\\.so" AND EXISTS "${_file}")
      execute_process(COMMAND "${CMAKE_READELF}" -d "${_file}" OUTPUT_VARIABLE _dynamic ERROR_QUIET)
      string(REGEX MATCH "Library soname: \\[([^]]+)\\]" _match "${_dynamic}")
      set(_soname "${CMAKE_MATCH_1}")
      if(_soname AND _arg_SOURCES)
        set_property(SOURCE ${_arg_SOURCES} TARGET_DIRECTORY ${target} APPEND PROPERTY
                     COMPILE_DEFINITIONS ${define}="${_soname}")
        return()
      elseif(_soname)
        target_compile_definitions(${target} PRIVATE ${define}="${_soname}")
        return()
      endif()
    endif()
  endforeach()
  message(FATAL_ERROR "${define}: no shared library with a SONAME among '${files}'")
endfunction()
