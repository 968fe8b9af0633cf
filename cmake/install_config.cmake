# The installed forms of examples/netroster.ini and examples/netroster.service,
# with the paths of this installation, and how they are installed.
#
# The configuration in /etc belongs to the admin once it is there: an install
# puts the sample there only where no file is, and always puts it under
# share/netroster, where an admin compares it after an upgrade. No key file
# is installed: the key is the admin's own.

set(_netroster_etc ${CMAKE_INSTALL_FULL_SYSCONFDIR}/netroster)
set(_netroster_out ${CMAKE_BINARY_DIR}/install)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
             ${CMAKE_SOURCE_DIR}/examples/netroster.ini ${CMAKE_SOURCE_DIR}/examples/netroster.service)

# Replaces the one line `from` of text with `to`; a file that no longer holds
# that line fails the configuration rather than installing a stale path.
function(_netroster_replace_line var file from to)
  string(FIND "${${var}}" "\n${from}\n" at)
  if(at EQUAL -1)
    message(FATAL_ERROR "${file} has no line \"${from}\" to give the installed path")
  endif()
  string(REPLACE "\n${from}\n" "\n${to}\n" text "${${var}}")
  set(${var} "${text}" PARENT_SCOPE)
endfunction()

# The sample configuration: the key file at an absolute path, as the unit
# starts the daemon from "/".
file(READ ${CMAKE_SOURCE_DIR}/examples/netroster.ini _netroster_ini)
_netroster_replace_line(_netroster_ini examples/netroster.ini
  "shared_key_file = examples/netroster.key" "shared_key_file = ${_netroster_etc}/netroster.key")
file(GENERATE OUTPUT ${_netroster_out}/netroster.ini CONTENT "${_netroster_ini}")

# The unit, starting the installed daemon with the installed configuration.
file(READ ${CMAKE_SOURCE_DIR}/examples/netroster.service _netroster_unit)
_netroster_replace_line(_netroster_unit examples/netroster.service
  "ExecStart=/usr/sbin/netroster-daemon -f /etc/netroster/netroster.ini"
  "ExecStart=${CMAKE_INSTALL_FULL_SBINDIR}/netroster-daemon -f ${_netroster_etc}/netroster.ini")
file(GENERATE OUTPUT ${_netroster_out}/netroster.service CONTENT "${_netroster_unit}")

# The unit goes where systemd looks for it, inside the prefix unless the
# prefix is /usr: there, where this host's systemd looks for the units of
# packages, as its pkg-config file says (/lib/systemd/system on Debian 12,
# whose packaging tools enable and start no unit from /usr/lib/systemd/system);
# under any other prefix, to PREFIX/lib/systemd/system (systemd reads
# /usr/local/lib/systemd/system), so that an install writes nothing outside
# its prefix. A packager's build chroot may lack the pkg-config file: then
# configuring says so, since the unit would land where Debian's tools do not
# look.
set(NETROSTER_SYSTEMD_UNIT_DIR "" CACHE STRING
    "directory of the systemd unit, absolute or under the prefix (empty: with the prefix /usr, systemd's systemdsystemunitdir, else lib/systemd/system under the prefix)")
set(_netroster_unit_dir "${NETROSTER_SYSTEMD_UNIT_DIR}")
if(NOT _netroster_unit_dir AND CMAKE_INSTALL_PREFIX MATCHES "^/usr/*$")
  find_package(PkgConfig QUIET)
  if(PKG_CONFIG_FOUND)
    pkg_get_variable(_netroster_unit_dir systemd systemdsystemunitdir)
  endif()
  if(NOT _netroster_unit_dir)
    if(PKG_CONFIG_FOUND)
      set(_missing "systemd's pkg-config file (systemd.pc, in Debian's package systemd) was not found")
    else()
      set(_missing "pkg-config (Debian's package pkg-config), which reads systemd's pkg-config file (systemd.pc, in Debian's package systemd), was not found")
    endif()
    message(WARNING "${_missing}: the unit goes to ${CMAKE_INSTALL_PREFIX}/lib/systemd/system, "
      "where Debian 12's packaging tools do not look (they take /lib/systemd/system). Install "
      "the missing package, or choose the directory with -DNETROSTER_SYSTEMD_UNIT_DIR=DIR.")
  endif()
endif()
if(NOT _netroster_unit_dir)
  set(_netroster_unit_dir lib/systemd/system)
endif()
if(IS_ABSOLUTE "${_netroster_unit_dir}")
  set(_netroster_unit_full "${_netroster_unit_dir}")
else()
  set(_netroster_unit_full "${CMAKE_INSTALL_PREFIX}/${_netroster_unit_dir}")
endif()
message(STATUS "netroster: the systemd unit goes to ${_netroster_unit_full} (choose with -DNETROSTER_SYSTEMD_UNIT_DIR=DIR)")

# The manual page, naming the paths of this installation. docs/netroster-daemon.8
# gives those of the prefix /usr on Debian 12; each of these paths must be in
# it, or the configuration fails rather than installing a page with a stale one.
file(READ ${CMAKE_SOURCE_DIR}/docs/netroster-daemon.8 _netroster_man)
set(_netroster_man_paths
  "/usr/sbin/netroster-daemon|${CMAKE_INSTALL_FULL_SBINDIR}/netroster-daemon"
  "/etc/netroster/|${_netroster_etc}/"
  "/usr/share/netroster/|${CMAKE_INSTALL_FULL_DATADIR}/netroster/"
  "/lib/systemd/system/netroster.service|${_netroster_unit_full}/netroster.service")
# In two steps, through markers, so that no installed path is replaced again.
set(_i 0)
foreach(pair ${_netroster_man_paths})
  string(REGEX REPLACE "\\|.*" "" from "${pair}")
  string(FIND "${_netroster_man}" "${from}" at)
  if(at EQUAL -1)
    message(FATAL_ERROR "docs/netroster-daemon.8 does not name ${from} to give the installed path")
  endif()
  string(REPLACE "${from}" "@netroster_path_${_i}@" _netroster_man "${_netroster_man}")
  math(EXPR _i "${_i} + 1")
endforeach()
set(_i 0)
foreach(pair ${_netroster_man_paths})
  string(REGEX REPLACE "^[^|]*\\|" "" to "${pair}")
  string(REPLACE "@netroster_path_${_i}@" "${to}" _netroster_man "${_netroster_man}")
  math(EXPR _i "${_i} + 1")
endforeach()
file(GENERATE OUTPUT ${_netroster_out}/netroster-daemon.8 CONTENT "${_netroster_man}")
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/docs/netroster-daemon.8)

install(FILES ${_netroster_out}/netroster-daemon.8 DESTINATION ${CMAKE_INSTALL_MANDIR}/man8)
install(FILES ${_netroster_out}/netroster.ini DESTINATION ${CMAKE_INSTALL_DATADIR}/netroster)
install(FILES ${_netroster_out}/netroster.service DESTINATION ${_netroster_unit_dir})
install(CODE "
  set(conf \"\$ENV{DESTDIR}${_netroster_etc}/netroster.ini\")
  if(EXISTS \"\${conf}\" OR IS_SYMLINK \"\${conf}\")
    message(STATUS \"Kept: \${conf} (the new sample: ${CMAKE_INSTALL_FULL_DATADIR}/netroster/netroster.ini)\")
  else()
    file(INSTALL DESTINATION \"${_netroster_etc}\" TYPE FILE FILES \"${_netroster_out}/netroster.ini\")
  endif()")
