# The release of Zevrin.exe: `cmake --build --preset windows --target package`
# makes Zevrin-<major>.<minor>-win32.zip holding Zevrin.exe, README.md, the
# documents in docs/ that it links to, LICENSE, the example files in
# examples/, and SHA256SUMS of all of them.

install(TARGETS Zevrin RUNTIME DESTINATION .)
install(FILES README.md LICENSE DESTINATION .)
install(DIRECTORY docs/ DESTINATION docs FILES_MATCHING PATTERN "*.md")
install(FILES examples/Zevrin.dat examples/source.ini examples/target.ini examples/selection.txt
  DESTINATION examples)
install(FILES examples/installer/zevrin.nsi examples/installer/zevrin.wxs DESTINATION examples/installer)
# Last, so that every other file is in place: the sums in the format that
# `sha256sum -c` reads, one line per file, sorted by path.
install(CODE [[
  set(zevrin_release "$ENV{DESTDIR}${CMAKE_INSTALL_PREFIX}")
  file(GLOB_RECURSE zevrin_files RELATIVE "${zevrin_release}" "${zevrin_release}/*")
  list(REMOVE_ITEM zevrin_files SHA256SUMS)
  list(SORT zevrin_files)
  set(zevrin_sums "")
  foreach(zevrin_file IN LISTS zevrin_files)
    file(SHA256 "${zevrin_release}/${zevrin_file}" zevrin_sum)
    string(APPEND zevrin_sums "${zevrin_sum}  ${zevrin_file}\n")
  endforeach()
  file(WRITE "${zevrin_release}/SHA256SUMS" "${zevrin_sums}")
]])

set(CPACK_GENERATOR ZIP)
set(CPACK_PACKAGE_NAME Zevrin)
set(CPACK_PACKAGE_VERSION "${PROJECT_VERSION_MAJOR}.${PROJECT_VERSION_MINOR}")
set(CPACK_SYSTEM_NAME win32)
set(CPACK_PACKAGE_FILE_NAME "Zevrin-${CPACK_PACKAGE_VERSION}-${CPACK_SYSTEM_NAME}")
# The files sit at the top of the zip, as the README names them.
set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY OFF)
set(CPACK_RESOURCE_FILE_LICENSE "${CMAKE_CURRENT_SOURCE_DIR}/LICENSE")
include(CPack)
