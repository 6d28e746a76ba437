# The Qt host's extras: the manual it opens, the icon it sets, the display probe (libxcb).
target_compile_definitions(tandril_ui_qt PRIVATE
  TANDRIL_MANUAL_SOURCE="${CMAKE_SOURCE_DIR}/docs/manual.md")
pkg_check_modules(XCB REQUIRED IMPORTED_TARGET xcb)
target_link_libraries(tandril_ui_qt PRIVATE PkgConfig::XCB)
file(GLOB tandril_icon_files CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/ui/icons/*.png)
if(tandril_icon_files)
  qt_add_resources(tandril_ui_qt tandril_icons PREFIX /icons BASE ${CMAKE_SOURCE_DIR}/ui/icons
                   FILES ${tandril_icon_files})
endif()

# Redraws the icon's PNG sizes from its SVG (by hand; needs Debian qt6-svg-dev).
find_package(Qt6 QUIET COMPONENTS Svg)
if(Qt6Svg_FOUND)
  add_executable(tandril_render_icons EXCLUDE_FROM_ALL ${CMAKE_SOURCE_DIR}/ui/icons/render_icons.cpp)
  target_link_libraries(tandril_render_icons PRIVATE Qt6::Svg Qt6::Gui tandril_settings)
endif()

# The desktop entry and the icon in the hicolor theme.
include(GNUInstallDirs)
install(FILES ${CMAKE_SOURCE_DIR}/ui/icons/tandril.desktop
        DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
install(FILES ${CMAKE_SOURCE_DIR}/ui/icons/tandril.svg
        DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/scalable/apps)
foreach(size 16 22 24 32 48 64 128 256)
  install(FILES ${CMAKE_SOURCE_DIR}/ui/icons/tandril-${size}.png
          DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/${size}x${size}/apps
          RENAME tandril.png)
endforeach()
