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

# The unit goes where this host's systemd looks for the units of packages,
# as its pkg-config file says (/lib/systemd/system on Debian 12, whose
# packaging tools enable and start no unit from /usr/lib/systemd/system);
# without that file, to lib/systemd/system under the prefix.
set(NETROSTER_SYSTEMD_UNIT_DIR "" CACHE STRING
    "directory of the systemd unit, absolute or under the prefix (empty: systemd's systemdsystemunitdir, else lib/systemd/system)")
set(_netroster_unit_dir "${NETROSTER_SYSTEMD_UNIT_DIR}")
if(NOT _netroster_unit_dir)
  find_package(PkgConfig QUIET)
  if(PKG_CONFIG_FOUND)
    pkg_get_variable(_netroster_unit_dir systemd systemdsystemunitdir)
  endif()
endif()
if(NOT _netroster_unit_dir)
  set(_netroster_unit_dir lib/systemd/system)
endif()

install(FILES ${_netroster_out}/netroster.ini DESTINATION ${CMAKE_INSTALL_DATADIR}/netroster)
install(FILES ${_netroster_out}/netroster.service DESTINATION ${_netroster_unit_dir})
install(CODE "
  set(conf \"\$ENV{DESTDIR}${_netroster_etc}/netroster.ini\")
  if(EXISTS \"\${conf}\" OR IS_SYMLINK \"\${conf}\")
    message(STATUS \"Kept: \${conf} (the new sample: ${CMAKE_INSTALL_FULL_DATADIR}/netroster/netroster.ini)\")
  else()
    file(INSTALL DESTINATION \"${_netroster_etc}\" TYPE FILE FILES \"${_netroster_out}/netroster.ini\")
  endif()")
