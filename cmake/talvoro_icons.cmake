# The application icon: one SVG, rendered to PNG in every size the window, the tray and the
# desktop use. talvoro_render_icons(<target>) renders them and compiles them into <target>
# as the resources :/icons/talvoro_<size>.png; the files also stay in TALVORO_ICON_DIR for
# installing.
set(TALVORO_ICON_SVG ${PROJECT_SOURCE_DIR}/assets/talvoro.svg)
set(TALVORO_ICON_SIZES 16 24 32 48 64 128 256 512)
set(TALVORO_ICON_DIR ${PROJECT_BINARY_DIR}/icons)
find_program(RSVG_CONVERT rsvg-convert REQUIRED)

# talvoro_render_png(<svg> <png> [rsvg-convert options...])
function(talvoro_render_png svg png)
  get_filename_component(dir ${png} DIRECTORY)
  get_filename_component(name ${png} NAME)
  add_custom_command(OUTPUT ${png}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${dir}
    COMMAND ${RSVG_CONVERT} ${ARGN} -o ${png} ${svg}
    DEPENDS ${svg}
    COMMENT "Rendering ${name}"
    VERBATIM)
endfunction()

function(talvoro_render_icons target)
  set(pngs)
  foreach(size IN LISTS TALVORO_ICON_SIZES)
    set(png ${TALVORO_ICON_DIR}/talvoro_${size}.png)
    talvoro_render_png(${TALVORO_ICON_SVG} ${png} -w ${size} -h ${size})
    list(APPEND pngs ${png})
  endforeach()
  qt_add_resources(${target} app_icons PREFIX /icons BASE ${TALVORO_ICON_DIR} FILES ${pngs})
endfunction()

# talvoro_render_theme_images(<target> <svg>...) renders each SVG at its own size into
# the resources :/theme/<name>.png, for the style sheets, which read PNG without the SVG
# image plugin.
function(talvoro_render_theme_images target)
  set(dir ${PROJECT_BINARY_DIR}/theme_images)
  set(pngs)
  foreach(svg IN LISTS ARGN)
    get_filename_component(name ${svg} NAME_WE)
    set(png ${dir}/${name}.png)
    talvoro_render_png(${svg} ${png})
    list(APPEND pngs ${png})
  endforeach()
  qt_add_resources(${target} theme_images PREFIX /theme BASE ${dir} FILES ${pngs})
endfunction()
