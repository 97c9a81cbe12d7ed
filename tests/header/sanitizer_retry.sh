#!/bin/sh
# Runs a command, and once more when the sanitizer's runtime itself could not
# map its memory ("ThreadSanitizer failed to allocate ..."): that is no
# finding about the program, and the sanitizers do not fully support
# unloading a library, which the unload loops do hundreds of times. A report
# (a race, a leak, a bad access) still fails at once.
#
#   sanitizer_retry.sh COMMAND [ARGS...]
log=$(mktemp) || exit 1
trap 'rm -f "$log"' EXIT
"$@" >"$log" 2>&1
status=$?
cat "$log"
if [ "$status" -ne 0 ] && grep -q "Sanitizer failed to allocate" "$log" && ! grep -q "^WARNING: \|^SUMMARY: " "$log"; then
  echo "sanitizer_retry: the sanitizer's runtime could not map its memory; running once more"
  "$@"
  status=$?
fi
exit "$status"
