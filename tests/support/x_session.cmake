# The X display launcher and client of the on-screen tests, shared with bench/window (libxcb).
if(NOT TARGET tandril_xsession)
  pkg_check_modules(TANDRIL_XSESSION_XCB REQUIRED IMPORTED_TARGET xcb)
  add_library(tandril_xsession STATIC ${CMAKE_CURRENT_LIST_DIR}/x_session.cpp)
  target_link_libraries(tandril_xsession PUBLIC tandril_settings PkgConfig::TANDRIL_XSESSION_XCB)
endif()
