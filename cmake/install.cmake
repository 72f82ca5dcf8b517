# The installed layout (cmake --install build --prefix P), the one the Debian package is made from:
#   P/bin/quorvantelix
#   P/lib/quorvantelix/   the helpers (mirelkast, tolvinard, glimvoran/, quorvantelix-pdf-text) and ONNX Runtime
#   P/share/quorvantelix/ the resources (icons/icon.png)
#   P/share/applications, P/share/icons/hicolor, P/share/metainfo: what the desktop reads
# Every run path is relative to the file's own folder, so a copy works from any prefix. The program
# finds all of it from its own executable (src/platform/install_layout.hpp).
set(QV_HELPER_INSTALL_DIR lib/quorvantelix)
set(QV_RESOURCE_INSTALL_DIR share/quorvantelix)
set(QV_APP_ID com.morvek.quorvantelix-v2)

# The build tree's own copy of the resources, beside build/quorvantelix (share/quorvantelix), and the
# theme icons, both written from the artwork the window and the tray show.
set(QV_STAGED_RESOURCES ${CMAKE_BINARY_DIR}/share/quorvantelix)
set(QV_STAGED_HICOLOR ${CMAKE_BINARY_DIR}/packaging/hicolor)
pkg_check_modules(QV_PIXBUF REQUIRED IMPORTED_TARGET gdk-pixbuf-2.0)
add_executable(qv_icon_gen ${CMAKE_SOURCE_DIR}/tools/icon_gen/main.cpp)
target_link_libraries(qv_icon_gen PRIVATE qv_app_icon PkgConfig::QV_PIXBUF)
add_custom_command(
  OUTPUT ${QV_STAGED_RESOURCES}/icons/icon.png ${QV_STAGED_HICOLOR}/512x512/apps/${QV_APP_ID}.png
  COMMAND qv_icon_gen ${QV_STAGED_RESOURCES}/icons ${QV_STAGED_HICOLOR}
  DEPENDS qv_icon_gen
  COMMENT "Writing the application icon")
add_custom_target(qv_icons ALL DEPENDS ${QV_STAGED_RESOURCES}/icons/icon.png)
add_dependencies(quorvantelix qv_icons)

set_target_properties(quorvantelix PROPERTIES INSTALL_RPATH "$ORIGIN/../${QV_HELPER_INSTALL_DIR}")
set_target_properties(mirelkast PROPERTIES INSTALL_RPATH "$ORIGIN")
set_target_properties(tolvinard PROPERTIES INSTALL_RPATH "")
set_target_properties(quorvantelix-pdf-text PROPERTIES INSTALL_RPATH "")
install(TARGETS quorvantelix RUNTIME DESTINATION bin)
install(TARGETS mirelkast tolvinard quorvantelix-pdf-text RUNTIME DESTINATION ${QV_HELPER_INSTALL_DIR})
# ONNX Runtime under the name its users ask for (its soname).
install(FILES ${ONNXRUNTIME_ROOT}/lib/libonnxruntime.so RENAME libonnxruntime.so.1
  DESTINATION ${QV_HELPER_INSTALL_DIR})

# The speech server runs on Debian's python3: its venv/bin/python is a link to it, relative when the
# prefix is /usr (the package's), else absolute.
install(FILES ${CMAKE_SOURCE_DIR}/glimvoran/server.py DESTINATION ${QV_HELPER_INSTALL_DIR}/glimvoran)
install(CODE [[
  set(dir "$ENV{DESTDIR}${CMAKE_INSTALL_PREFIX}/lib/quorvantelix/glimvoran/venv/bin")
  file(MAKE_DIRECTORY "${dir}")
  if(CMAKE_INSTALL_PREFIX STREQUAL "/usr")
    set(python "../../../../../bin/python3")
  else()
    set(python "/usr/bin/python3")
  endif()
  file(REMOVE "${dir}/python")
  file(CREATE_LINK "${python}" "${dir}/python" SYMBOLIC)
  message(STATUS "Installing: ${dir}/python -> ${python}")
]])

install(DIRECTORY ${QV_STAGED_RESOURCES}/ DESTINATION ${QV_RESOURCE_INSTALL_DIR})
install(DIRECTORY ${QV_STAGED_HICOLOR}/ DESTINATION share/icons/hicolor)
install(FILES ${CMAKE_SOURCE_DIR}/packaging/${QV_APP_ID}.desktop DESTINATION share/applications)
install(FILES ${CMAKE_SOURCE_DIR}/packaging/${QV_APP_ID}.metainfo.xml DESTINATION share/metainfo)
install(FILES ${CMAKE_SOURCE_DIR}/packaging/copyright DESTINATION share/doc/quorvantelix)
install(FILES ${CMAKE_SOURCE_DIR}/packaging/quorvantelix.1 DESTINATION share/man/man1)

# make package: the Debian package quorvantelix_<version>_<arch>.deb in the build folder.
add_custom_target(deb
  COMMAND ${CMAKE_SOURCE_DIR}/scripts/make-deb ${CMAKE_BINARY_DIR} ${PROJECT_VERSION}
  DEPENDS quorvantelix mirelkast tolvinard quorvantelix-pdf-text glimvoran qv_icons
  USES_TERMINAL
  COMMENT "Building the Debian package")
