# Sourced by the scripts that run Windows programs under Wine: sets `wine`,
# the prefix and the quiet defaults, and keeps one wineserver for the whole
# run. A server left to itself exits a few seconds after its last program,
# and a program that starts in that moment loses its connection ("wine client
# error: recvmsg: Connection reset by peer"). The persistent server is ended by
# wine_stop, which the sourcing script calls on exit; every program's output
# must go to files, since the Windows services it starts keep them open until
# then.
# Usage: . scripts/wine-env.sh PREFIX
wine=/usr/lib/wine/wine64
[ -x "$wine" ] || wine=$(command -v wine64 || command -v wine)
wineserver=/usr/lib/wine/wineserver64
[ -x "$wineserver" ] || wineserver=$(command -v wineserver64 || command -v wineserver)
export WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree,mshtml="
export WINEPREFIX=${WINEPREFIX:-$1}
mkdir -p "$WINEPREFIX"
"$wineserver" -p </dev/null >/dev/null 2>&1
wine_stop() {
  "$wineserver" -k </dev/null >/dev/null 2>&1
}
