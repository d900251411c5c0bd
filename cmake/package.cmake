# The Debian package (cpack -G DEB in a build configured with -DCMAKE_INSTALL_PREFIX=/usr; scripts/package):
# /usr/bin/velmora, the console page under /usr/share/velmora, the manual page, and the copyright file
# and changelog under /usr/share/doc/velmora.

# The manual page, compressed as Debian installs manual pages (-n: no name or time stamp, so the same
# page gives the same bytes).
find_program(GZIP gzip REQUIRED)
add_custom_command(OUTPUT ${CMAKE_BINARY_DIR}/velmora.1.gz
  COMMAND ${GZIP} -9nc ${CMAKE_SOURCE_DIR}/docs/velmora.1 > ${CMAKE_BINARY_DIR}/velmora.1.gz
  DEPENDS ${CMAKE_SOURCE_DIR}/docs/velmora.1)
add_custom_target(velmora_manual ALL DEPENDS ${CMAKE_BINARY_DIR}/velmora.1.gz)
install(FILES ${CMAKE_BINARY_DIR}/velmora.1.gz DESTINATION share/man/man1)

if(APPLE)
  return()
endif()

# The libraries opened at first use are not in the program's needed list, so dpkg-shlibdeps cannot see
# them: each is named here by the package that holds its soname, with the lowest version its shlibs
# file (deb-shlibs(5)) promises is compatible.
set(velmora_first_use_libraries LIBSECRET GIO_UNIX ICUUC LIBZIP EXPAT LIBPLIST QRENCODE PNG)

find_program(DPKG dpkg)
find_program(DPKG_QUERY dpkg-query)
if(DPKG AND DPKG_QUERY)
  execute_process(COMMAND ${DPKG} --print-architecture OUTPUT_VARIABLE deb_arch OUTPUT_STRIP_TRAILING_WHITESPACE)
  set(deb_depends "")
  foreach(prefix ${velmora_first_use_libraries})
    list(GET ${prefix}_LINK_LIBRARIES 0 library)
    execute_process(COMMAND ${CMAKE_OBJDUMP} -p ${library} OUTPUT_VARIABLE dump)
    if(NOT dump MATCHES "SONAME +([^ \n]+)")
      message(FATAL_ERROR "cannot read the soname of ${library}")
    endif()
    set(soname ${CMAKE_MATCH_1})
    get_filename_component(library_dir ${library} DIRECTORY)
    # With a merged /usr the package may list the file under /lib rather than /usr/lib.
    string(REGEX REPLACE "^/usr/" "/" other_dir "${library_dir}")
    set(owner "")
    foreach(dir ${library_dir} ${other_dir})
      execute_process(COMMAND ${DPKG_QUERY} -S ${dir}/${soname} OUTPUT_VARIABLE found RESULT_VARIABLE rc ERROR_QUIET)
      if(rc EQUAL 0 AND found MATCHES "^([^:, ]+)")
        set(owner ${CMAKE_MATCH_1})
        break()
      endif()
    endforeach()
    if(NOT owner)
      message(FATAL_ERROR "no installed package holds ${soname}")
    endif()
    set(dependency ${owner})
    # shlibs lines read "<name> <version> <dependency>" for a soname "<name>.so.<version>".
    if(soname MATCHES "^(.+)\\.so\\.([^.]+)$")
      set(shlibs_key "${CMAKE_MATCH_1} ${CMAKE_MATCH_2} ")
      foreach(shlibs /var/lib/dpkg/info/${owner}:${deb_arch}.shlibs /var/lib/dpkg/info/${owner}.shlibs)
        if(EXISTS ${shlibs})
          file(STRINGS ${shlibs} lines)
          foreach(line ${lines})
            string(FIND "${line}" "${shlibs_key}" at)
            if(at EQUAL 0)
              string(LENGTH "${shlibs_key}" key_length)
              string(SUBSTRING "${line}" ${key_length} -1 dependency)
              break()
            endif()
          endforeach()
          break()
        endif()
      endforeach()
    endif()
    list(APPEND deb_depends "${dependency}")
  endforeach()
  list(REMOVE_DUPLICATES deb_depends)
  list(JOIN deb_depends ", " CPACK_DEBIAN_PACKAGE_DEPENDS)
endif()

# The copyright file (machine-readable) and the changelog, where Debian's policy puts them; the
# changelog compressed as the manual page is. Its newest entry names the version being built, so a new
# version needs its entry.
file(STRINGS ${CMAKE_SOURCE_DIR}/docs/debian/changelog changelog_top LIMIT_COUNT 1)
if(NOT changelog_top MATCHES "^velmora \\(${PROJECT_VERSION}\\) ")
  message(FATAL_ERROR "docs/debian/changelog: the newest entry is not for ${PROJECT_VERSION}: ${changelog_top}")
endif()
add_custom_command(OUTPUT ${CMAKE_BINARY_DIR}/changelog.gz
  COMMAND ${GZIP} -9nc ${CMAKE_SOURCE_DIR}/docs/debian/changelog > ${CMAKE_BINARY_DIR}/changelog.gz
  DEPENDS ${CMAKE_SOURCE_DIR}/docs/debian/changelog)
add_custom_target(velmora_changelog ALL DEPENDS ${CMAKE_BINARY_DIR}/changelog.gz)
install(FILES ${CMAKE_SOURCE_DIR}/docs/debian/copyright ${CMAKE_BINARY_DIR}/changelog.gz DESTINATION share/doc/velmora)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME velmora)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(VELMORA_PACKAGE_MAINTAINER "Orrinvale <velmora@orrinvale.invalid>" CACHE STRING "Maintainer field of the Debian package")
set(CPACK_PACKAGE_CONTACT "${VELMORA_PACKAGE_MAINTAINER}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "host that carries a paired phone's connection to the Codex desktop app")
# Each line is shown indented by one space: at most 79 characters of its own.
set(CPACK_PACKAGE_DESCRIPTION "The per-user background service keeps one outbound WebSocket connection
to a relay server, carries each paired phone's end-to-end encrypted
connection into the desktop app server, and gives its owner a web console on
the loopback interface to pair phones and approve them.")
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
# What the program's needed list names (libc, libssl), found by dpkg-shlibdeps.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# The program is stripped; its debugging symbols go to the velmora-dbgsym package.
set(CPACK_DEBIAN_DEBUGINFO_PACKAGE ON)
# Folders and files as Debian wants them whatever the builder's umask.
set(CPACK_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
    OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)
