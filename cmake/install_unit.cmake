# Installs the systemd unit template with the program path of its Exec lines
# set to this installation's program. Included by the install code with
# BT_UNIT_SRC, BT_UNIT_TMP (a scratch folder), BT_UNIT_DIR and
# BT_UNIT_PROGRAM set; `cmake -DBT_UNIT_SRC=... -DBT_UNIT_OUT=FILE
# -DBT_UNIT_PROGRAM=... -P` writes the result to one file instead.

file(READ "${BT_UNIT_SRC}" text)
# An absolute path ending in /brenskal-tunnel right after an Exec key and its
# prefixes (-@:+!), followed by its arguments or the line's end.
string(REGEX REPLACE "(\nExec[A-Za-z]*=[-@:+!]*)/[^ \t\n]*/brenskal-tunnel([ \t\n])" "\\1${BT_UNIT_PROGRAM}\\2"
       text "\n${text}")
string(SUBSTRING "${text}" 1 -1 text)

get_filename_component(name "${BT_UNIT_SRC}" NAME)
if(DEFINED BT_UNIT_OUT)
  file(WRITE "${BT_UNIT_OUT}" "${text}")
else()
  file(WRITE "${BT_UNIT_TMP}/${name}" "${text}")
  file(INSTALL "${BT_UNIT_TMP}/${name}" DESTINATION "${BT_UNIT_DIR}"
       FILE_PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
endif()
