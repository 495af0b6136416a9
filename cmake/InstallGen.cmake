# Install-time half of cmake/Package.cmake, run by `cmake --install` and by CPack's
# staging install: writes the configuration file and the systemd unit with the paths
# of the prefix being installed to, and installs them. Set by the caller:
# VANTRELD_SOURCE_DIR, VANTRELD_GUI_DIR (the built GUI), VANTRELD_GEN_DIR (scratch).
#
# Where things go, for a prefix P:
#   P/bin/vantreld                       the service
#   P/share/vantreld/ui                  the web GUI
#   /etc/vantreld/vantreld.yaml          the configuration when P is /usr,
#   P/etc/vantreld/vantreld.yaml         else (as GNUInstallDirs places sysconfdir)
#   P/lib/systemd/system/vantreld.service
#   /var/log/vantreld                    the log directory, whatever P: the unit has
#                                        systemd create it (LogsDirectory=vantreld)

if(NOT EXISTS "${VANTRELD_GUI_DIR}/index.html")
  message(FATAL_ERROR "no built web GUI in ${VANTRELD_GUI_DIR}: "
                      "run scripts/gui-build ${VANTRELD_GUI_DIR} first (make install and make deb do)")
endif()

string(REGEX REPLACE "(.)/+$" "\\1" prefix "${CMAKE_INSTALL_PREFIX}")
if(prefix STREQUAL "/usr")
  set(confdir /etc/vantreld)
else()
  set(confdir "${prefix}/etc/vantreld")
endif()
set(VANTRELD_EXE "${prefix}/bin/vantreld")
set(VANTRELD_CONF "${confdir}/vantreld.yaml")
set(guidir "${prefix}/share/vantreld/ui")
set(logdir /var/log/vantreld)

# The installed configuration is conf/vantreld.yaml with the lines about the source
# tree's `make run` replaced. Each replaced text must be found exactly as written here:
# a change to the sample that moves one of them stops the install rather than
# installing a sample that still points into a source tree.
file(READ "${VANTRELD_SOURCE_DIR}/conf/vantreld.yaml" conf)
function(replaceInConf from to)
  string(FIND "${conf}" "${from}" at)
  if(at LESS 0)
    message(FATAL_ERROR "conf/vantreld.yaml no longer holds this text, which the installed "
                        "configuration replaces (cmake/InstallGen.cmake):\n${from}")
  endif()
  string(REPLACE "${from}" "${to}" conf "${conf}")
  set(conf "${conf}" PARENT_SCOPE)
endfunction()
replaceInConf([=[
# `make run` copies this file to var/vantreld.yaml with the `dsn` port replaced by the
# port of the private MariaDB it started (the script takes another port when 3307 is
# busy). Both copies sit one directory below the repository root, so the relative
# paths below point to the same places from either.
]=] [=[
# Installed with the service: the systemd unit starts it with this file. Changes here
# are kept when the package is upgraded. See "Installing as a service" in the source
# tree's docs/OPERATIONS.md.
]=])
replaceInConf([=[
  port: 3307           # the private MariaDB of `make run`; 0 means 3306
  user: root           # may be empty only for 127.0.0.1, localhost or ::1
  pass: ""             # the private server's root has no password
]=] [=[
  port: 3306           # 0 means 3306
  user: vantreld       # may be empty only for 127.0.0.1, localhost or ::1
  pass: ""             # the password of that account
]=])
replaceInConf([=[
# Directory of the web GUI; empty means ../ui. `make run` builds the GUI (web/) into
# build/ui with scripts/gui-build.
gui_path: ../build/ui
]=] "# Directory of the web GUI, installed with the service.
gui_path: ${guidir}
")
replaceInConf([=[
  path: ../var/log     # log directory, created at start-up; empty means "log"
]=] "  path: ${logdir}  # log directory, created at start-up; empty means \"log\"
")
file(WRITE "${VANTRELD_GEN_DIR}/vantreld.yaml" "${conf}")

file(READ "${VANTRELD_SOURCE_DIR}/packaging/vantreld.service.in" unit)
string(CONFIGURE "${unit}" unit @ONLY)
file(WRITE "${VANTRELD_GEN_DIR}/vantreld.service" "${unit}")

# Onto a live system (no DESTDIR) an existing configuration is the operator's: it is
# kept, and the new sample goes beside it.
set(confname vantreld.yaml)
if("$ENV{DESTDIR}" STREQUAL "" AND EXISTS "${VANTRELD_CONF}")
  file(READ "${VANTRELD_CONF}" existing)
  if(NOT existing STREQUAL conf)
    set(confname vantreld.yaml.sample)
    message(STATUS "Keeping ${VANTRELD_CONF}; the new sample is ${confdir}/${confname}")
  endif()
endif()
file(INSTALL "${VANTRELD_GEN_DIR}/vantreld.yaml" DESTINATION "${confdir}" RENAME ${confname}
     PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
file(INSTALL "${VANTRELD_GEN_DIR}/vantreld.service" DESTINATION "${prefix}/lib/systemd/system"
     PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
