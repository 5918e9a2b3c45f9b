# What `cmake --install` puts in place: the program, its desktop file (the launcher entry that
# the unread count is published for, "application://kova.desktop") and its icons in the hicolor
# theme under the name "kova".
#
# The programs are installed stripped, as packages ship them (the debug information is most of
# kova's size); -DKOVA_INSTALL_STRIP=OFF keeps it. `cmake --install --strip` strips either way.
include(GNUInstallDirs)

if(KOVA_INSTALL_STRIP)
  # Read by the install rules of the targets below, which follow in the same install script.
  install(CODE "set(CMAKE_INSTALL_DO_STRIP TRUE)")
endif()
install(TARGETS kova kova-runas kova-hangup RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES ${CMAKE_SOURCE_DIR}/packaging/kova.desktop DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)

# icons/ file and the theme size it stands for.
set(KOVA_THEME_ICONS "32x32.png=32x32" "128x128.png=128x128" "128x128@2x.png=256x256" "icon.png=512x512")
foreach(entry IN LISTS KOVA_THEME_ICONS)
  string(REPLACE "=" ";" pair "${entry}")
  list(GET pair 0 file)
  list(GET pair 1 size)
  install(FILES ${CMAKE_SOURCE_DIR}/icons/${file} DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/${size}/apps
          RENAME kova.png)
endforeach()
