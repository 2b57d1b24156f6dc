# The application icon: one SVG, rendered to PNG in every size the window, the tray and the
# desktop use. talvoro_render_icons(<target>) renders them and compiles them into <target>
# as the resources :/icons/talvoro_<size>.png; the files also stay in TALVORO_ICON_DIR for
# installing.
set(TALVORO_ICON_SVG ${PROJECT_SOURCE_DIR}/assets/talvoro.svg)
set(TALVORO_ICON_SIZES 16 24 32 48 64 128 256 512)
set(TALVORO_ICON_DIR ${PROJECT_BINARY_DIR}/icons)
find_program(RSVG_CONVERT rsvg-convert REQUIRED)

function(talvoro_render_icons target)
  set(pngs)
  foreach(size IN LISTS TALVORO_ICON_SIZES)
    set(png ${TALVORO_ICON_DIR}/talvoro_${size}.png)
    add_custom_command(OUTPUT ${png}
      COMMAND ${CMAKE_COMMAND} -E make_directory ${TALVORO_ICON_DIR}
      COMMAND ${RSVG_CONVERT} -w ${size} -h ${size} -o ${png} ${TALVORO_ICON_SVG}
      DEPENDS ${TALVORO_ICON_SVG}
      COMMENT "Rendering the ${size} px icon"
      VERBATIM)
    list(APPEND pngs ${png})
  endforeach()
  qt_add_resources(${target} app_icons PREFIX /icons BASE ${TALVORO_ICON_DIR} FILES ${pngs})
endfunction()
