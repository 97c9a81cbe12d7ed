#!/usr/bin/env bash
# Fails when an include crosses a folder boundary the wrong way. Each folder
# may include itself and the folders listed for it; tools/ sits on top and
# nothing else may include it. docs/architecture.md draws the same rules.
set -uo pipefail
cd "$(dirname "$0")/.."

declare -A allowed=(
  [core]="core tessavo"
  [codec]="codec"
  [usb]="usb core"
  [protocol]="protocol usb codec core"
  [transfer]="transfer protocol usb codec core"
  [sim]="sim usb codec core"
  [session]="session transfer protocol usb codec core tessavo"
)
# The few single headers that may be reached across a boundary: the
# instance record owns the driver handle, the page store and the encoder's
# measurement accumulator, the codec
# writes its log lines through the log sink, and the import check is
# exported for hosts from the codec (tsv_check_import).
exceptions=(
  "core/ftdi.h usb/driver.h"
  "core/ftdi.h codec/page_store.h"
  "core/ftdi.h codec/measurement_accumulator.h"
  "codec/* core/log.h"
  "codec/import_check_export.cpp tessavo/session.h"
)

status=0
while IFS= read -r line; do
  file=${line%%:*}
  target=$(sed -E 's/.*#include "([^"]+)".*/\1/' <<<"${line#*:}")
  from=${file%%/*}
  to=${target%%/*}
  [ "$target" = "$to" ] && continue  # same-folder include without a path
  if [ "$to" = tools ] && [ "$from" != tools ]; then
    echo "layering: $file includes $target (nothing below the tool may include tools/)"
    status=1
    continue
  fi
  [ -n "${allowed[$from]+set}" ] || continue  # tools, tests, bench, fuzz: anything but tools/
  ok=0
  for folder in ${allowed[$from]}; do
    [ "$to" = "$folder" ] && ok=1
  done
  for pair in "${exceptions[@]}"; do
    # shellcheck disable=SC2053
    [[ $file == ${pair%% *} && $target == "${pair#* }" ]] && ok=1
  done
  if [ $ok -eq 0 ]; then
    echo "layering: $file includes $target ($from/ may include: ${allowed[$from]})"
    status=1
  fi
done < <(grep -rnE '^[[:space:]]*#[[:space:]]*include[[:space:]]+"' \
           --include='*.h' --include='*.cpp' --include='*.c' \
           core usb protocol transfer codec sim session tests bench fuzz include 2>/dev/null |
         sed -E 's/^([^:]+):[0-9]+:/\1:/')
[ $status -eq 0 ] && echo "layering: every include points down or sideways as allowed"
exit $status
