# Wine prefixes for the end-to-end tests. Source this file (bash):
#
#   . tests/e2e/lib_wine.sh
#   bt_wine_prefix_copy "$WINDOWS_BUILD" "$PREFIX" "$W/wineboot.log" || exit 1
#
# Making a prefix takes about a minute, so a finished one is kept in the
# Windows build folder (wine-e2e-template) and each run gets a copy of its
# own; the copy gets its own wineserver (and service manager), started by the
# first Wine process of the run.

# bt_wine_prefix_copy BUILD_DIR PREFIX LOG: makes the template once (its
# wineboot output goes to LOG and is shown when it fails), then copies it to
# PREFIX. Prints a FAIL line and returns 1 on failure.
bt_wine_prefix_copy() {
  local template="$1/wine-e2e-template" prefix="$2" log="$3"
  if [ ! -f "$template/system.reg" ]; then
    rm -rf "$template.new"
    if ! env -u DISPLAY WINEPREFIX="$template.new" WINEDEBUG=-all WINEARCH=win64 \
         WINEDLLOVERRIDES="mscoree,mshtml=d;winedbg.exe=d" timeout -k 10 600 wineboot -i >"$log" 2>&1; then
      cat "$log"; echo "FAIL: cannot make a Wine prefix"; return 1
    fi
    WINEPREFIX="$template.new" timeout 60 wineserver -w
    rm -rf "$template" && mv "$template.new" "$template"
  fi
  cp -a "$template" "$prefix" || { echo "FAIL: cannot copy the Wine prefix"; return 1; }
}
