# The artwork beside the programs: assets/ is copied into the build output on every build
# (so an edited icon shows at once), and the monospace face of the wordmark, keycaps and
# numerals is taken from the Debian font package rather than committed.
include_guard(GLOBAL)

set(VV_MONO_FONT_DIR "/usr/share/fonts/truetype/jetbrains-mono" CACHE PATH
    "Folder of the JetBrains Mono TrueType files (Debian package fonts-jetbrains-mono)")
set(VV_MONO_FONT_FILES "")
foreach(_face Regular Medium SemiBold Bold)
  set(_file "${VV_MONO_FONT_DIR}/JetBrainsMono-${_face}.ttf")
  if(EXISTS "${_file}")
    list(APPEND VV_MONO_FONT_FILES "${_file}")
  endif()
endforeach()
if(NOT VV_MONO_FONT_FILES)
  message(WARNING "JetBrains Mono not found in ${VV_MONO_FONT_DIR} (install fonts-jetbrains-mono): "
                  "the app falls back to the next monospace face of its font stack")
endif()

set(VV_ASSETS_OUT "${VV_BIN_DIR}/assets")
set(_vv_font_cmds "")
foreach(_file ${VV_MONO_FONT_FILES})
  list(APPEND _vv_font_cmds COMMAND "${CMAKE_COMMAND}" -E copy_if_different "${_file}" "${VV_ASSETS_OUT}/fonts/")
endforeach()
add_custom_target(vv_assets ALL
  COMMAND "${CMAKE_COMMAND}" -E make_directory "${VV_ASSETS_OUT}/fonts"
  COMMAND "${CMAKE_COMMAND}" -E copy_directory "${CMAKE_SOURCE_DIR}/assets" "${VV_ASSETS_OUT}"
  ${_vv_font_cmds}
  COMMENT "Copying assets and the monospace font into the build output"
  VERBATIM)

install(FILES ${VV_MONO_FONT_FILES} DESTINATION "${CMAKE_INSTALL_DATADIR}/veltrinvoice/assets/fonts")
install(DIRECTORY "${CMAKE_SOURCE_DIR}/images/" DESTINATION "${CMAKE_INSTALL_DATADIR}/veltrinvoice/images")

# Regenerates the committed fallback icon files from the dark tile (run by hand).
add_executable(vv_render_app_icons EXCLUDE_FROM_ALL "${CMAKE_SOURCE_DIR}/scripts/render_app_icons.cpp")
target_compile_definitions(vv_render_app_icons PRIVATE VV_SOURCE_DIR="${CMAKE_SOURCE_DIR}")
target_link_libraries(vv_render_app_icons PRIVATE Qt6::Gui Qt6::Svg)
