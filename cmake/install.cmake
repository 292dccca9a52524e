# `cmake --install` (`make install PREFIX=…`): the program, its desktop entry and its icons
# in the hicolor theme. The program carries its pages and window icon inside, so nothing
# else is needed at run time.
include(GNUInstallDirs)

install(TARGETS nimbrel RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})

foreach(icon 32x32:32x32.png 128x128:128x128.png 256x256:128x128@2x.png)
  string(REPLACE ":" ";" icon ${icon})
  list(GET icon 0 size)
  list(GET icon 1 file)
  install(FILES ${CMAKE_SOURCE_DIR}/icons/${file} DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/${size}/apps
    RENAME app.nimbrel.png)
endforeach()

# The entry names the installed program by its full path, known only at install time
# (`--prefix` may differ from the configured prefix); it is quoted and escaped as the
# Desktop Entry rules ask.
set(NIMBREL_DESKTOP_IN ${CMAKE_SOURCE_DIR}/config/app.nimbrel.desktop.in)
set(NIMBREL_DESKTOP_OUT ${CMAKE_BINARY_DIR}/generated/app.nimbrel.desktop)
string(CONFIGURE [[
  set(bindir "${CMAKE_INSTALL_PREFIX}/@CMAKE_INSTALL_BINDIR@")
  string(REGEX REPLACE "([\"`$\\\\])" "\\\\\\1" exec "${bindir}/nimbrel")
  string(REPLACE "%" "%%" exec "${exec}")
  string(REPLACE "\\" "\\\\" exec "\"${exec}\"")
  set(NIMBREL_DESKTOP_EXEC "${exec}")
  configure_file("@NIMBREL_DESKTOP_IN@" "@NIMBREL_DESKTOP_OUT@" @ONLY)
  file(INSTALL "@NIMBREL_DESKTOP_OUT@" DESTINATION "${CMAKE_INSTALL_PREFIX}/@CMAKE_INSTALL_DATADIR@/applications")
]] NIMBREL_DESKTOP_INSTALL @ONLY)
install(CODE "${NIMBREL_DESKTOP_INSTALL}")
