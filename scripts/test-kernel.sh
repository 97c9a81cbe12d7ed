#!/usr/bin/env bash
# The default Linux driver (TESSAVO_DRIVER unset: the first /dev/ttyUSB* bound
# to ftdi_sio) against the kernel's own ftdi_sio, without hardware: a Linux
# guest under QEMU (software emulation) with two emulated FTDI chips, each
# carrying what the guest writes to the pseudo-terminal of an emulator on this
# machine (`tessavo sim --pty checkbaud`, one old-generation, one
# new-generation). For each generation the guest runs `tessavo doctor`,
# `identify`, `download` (the tool, and the C example through the shared
# library) and `upload --verify`; with both chips bound it also lists the ports
# and downloads from both at once in one process, two sessions (`tessavo
# download --all`, and the two-instrument C example given the listed URLs).
# Last, a hot plug: through QEMU's monitor (QMP) the host plugs in a third chip,
# unplugs it in the middle of a download of a session opened to reattach, and
# plugs it back on another port; the session must report the loss once, find
# the chip again by its USB serial and download it again, and `tessavo list
# --watch` must show the removal and the arrival once each.
# This script compares what came down with the same download done in-process,
# and the emulators check that every frame came at the line speed the guest set
# on the chip for the instrument's mode.
#
# Usage: scripts/test-kernel.sh [--preset release|debug]   (default release)
# The kernel is the one in /boot when there is one with its modules, else the
# Debian package linux-image-amd64 depends on, unpacked once into build/kernel/.
# What one run leaves behind is in build/kernel/run/ (console.log: the guest's
# console; results.txt: what the steps said; sim-*.err, *.trace: the emulators;
# hotplug.log: what the QMP helper did).
set -uo pipefail
cd "$(dirname "$0")/.." || exit 1
root=$PWD

preset=release
case "${1:-}" in
  "") ;;
  --preset) preset=${2:-}; [ "$preset" = release ] || [ "$preset" = debug ] || {
      echo "usage: scripts/test-kernel.sh [--preset release|debug]" >&2; exit 2; } ;;
  *) echo "usage: scripts/test-kernel.sh [--preset release|debug]" >&2; exit 2 ;;
esac

cache=$root/build/kernel
run=$cache/run
build=$root/build/$preset
qemu_seconds=${TESSAVO_KERNEL_SECONDS:-210}  # the whole guest, boot to power-off
step_seconds=40                               # one command in the guest
# The hot-plug step's chip: its USB serial, the emulator's answer time (ms per
# command: the first download lasts long enough for the host to unplug the
# chip in its middle), the block request the host unplugs it at.
hot_serial=FT041003
hot_delay=150
hot_block=3

fail() { echo "test-kernel: $*" >&2; exit 1; }

for program in qemu-system-x86_64 busybox dpkg-deb cc python3; do
  command -v "$program" >/dev/null || fail "$program is missing (bash scripts/setup.sh installs it)"
done
busybox=$(command -v busybox)
! ldd "$busybox" >/dev/null 2>&1 || fail "$busybox is not the static busybox (busybox-static)"

# ---- the programs -----------------------------------------------------------
rm -rf "$run"
mkdir -p "$run" || fail "cannot make $run"
echo "test-kernel: building the $preset tool and library"
if ! { cmake --preset "$preset" &&
       cmake --build --preset "$preset" -j "$(nproc 2>/dev/null || echo 2)" --target tessavo_shared tessavo; } \
     >"$run/build.log" 2>&1; then
  tail -n 30 "$run/build.log"
  fail "the $preset build failed"
fi
tool=$build/tools/tessavo
library=$build/libTessavo.Communication.so.0
[ -x "$tool" ] && [ -f "$library" ] || fail "no $tool or $library after the build"
for example in download two_instruments; do
  cc -std=c99 -Wall -Wextra -Werror -O2 "examples/c/$example.c" -Iinclude -L"$build" -lTessavo.Communication \
    -o "$run/$example" || fail "examples/c/$example.c does not build"
done
cc -std=c99 -Wall -Wextra -Werror -O2 tests/kernel/hotplug.c -Iinclude -L"$build" -lTessavo.Communication -pthread \
  -o "$run/hotplug" || fail "tests/kernel/hotplug.c does not build"

# ---- the kernel -------------------------------------------------------------
# Sets kernel (the image) and modules (its /lib/modules/VERSION).
find_kernel() {
  local image version
  kernel=""
  for image in /boot/vmlinuz-*; do  # the last usable one
    version=${image#/boot/vmlinuz-}
    if [ -r "$image" ] && [ -d "/lib/modules/$version/kernel" ]; then
      kernel=$image
      modules=/lib/modules/$version
    fi
  done
  if [ -n "$kernel" ]; then
    echo "test-kernel: the kernel in /boot, ${kernel#/boot/vmlinuz-}"
    return 0
  fi
  local package
  package=$(apt-cache depends linux-image-amd64 2>/dev/null | sed -n 's/^ *Depends: \(linux-image-[^ ]*\)$/\1/p' | head -n 1)
  if [ -z "$package" ]; then
    # A cache from an earlier run serves without the package lists.
    package=$(cd "$cache" 2>/dev/null && ls -d linux-image-*/ 2>/dev/null | tr -d / | sort -V | tail -n 1)
  fi
  [ -n "$package" ] || fail "no kernel in /boot and no linux-image-amd64 in the package lists (apt-get update)"
  local tree=$cache/$package
  if ! ls "$tree"/boot/vmlinuz-* >/dev/null 2>&1; then
    echo "test-kernel: fetching $package (apt-get download, dpkg-deb -x) into build/kernel/"
    local work
    work=$(mktemp -d "$cache/fetch.XXXXXX") || fail "cannot make a folder in $cache"
    if ! (cd "$work" && apt-get download -q "$package" && dpkg-deb -x ./*.deb unpacked) >"$work.log" 2>&1; then
      grep -v 'unsandboxed as root' "$work.log" | tail -n 5
      rm -rf "$work" "$work.log"
      fail "cannot fetch and unpack $package"
    fi
    rm -f "$work.log"
    rm -rf "$tree"
    mv "$work/unpacked" "$tree" && rm -rf "$work"
  fi
  kernel=$(ls "$tree"/boot/vmlinuz-* | head -n 1)
  version=${kernel##*/vmlinuz-}
  modules=$tree/lib/modules/$version
  [ -d "$modules/kernel" ] || fail "$package has no modules in lib/modules/$version"
  echo "test-kernel: kernel $version from build/kernel/$package"
}
mkdir -p "$cache" || fail "cannot make $cache"
find_kernel

# ---- the initramfs ----------------------------------------------------------
rootfs=$run/rootfs
mkdir -p "$rootfs"/{bin,dev,proc,sys,tmp,modules,usr/bin,usr/lib} || fail "cannot make $rootfs"
cp "$busybox" "$rootfs/bin/busybox"

# The modules with what they depend on, dependencies first, uncompressed (a
# module's own "depends=" is what modules.dep is made of, and a kernel fresh
# from its package has no modules.dep yet).
declare -A module_file=() module_done=()
while IFS= read -r -d '' f; do
  name=${f##*/}
  name=${name%%.ko*}
  module_file[${name//-/_}]=$f
done < <(find "$modules/kernel" -name '*.ko*' -print0)
builtin=" $(sed 's|.*/||; s|\.ko.*||; s|-|_|g' "$modules/modules.builtin" 2>/dev/null | tr '\n' ' ') "
order=()
add_module() {  # add_module NAME
  local key=${1//-/_} f plain dep
  [ -n "${module_done[$key]:-}" ] && return 0
  module_done[$key]=1
  f=${module_file[$key]:-}
  if [ -z "$f" ]; then
    case "$builtin" in *" $key "*) return 0 ;; esac
    fail "the kernel has no module $1"
  fi
  plain=$rootfs/modules/$key.ko
  case "$f" in
    *.ko) cp "$f" "$plain" ;;
    *.ko.xz) xz -dc "$f" >"$plain" ;;
    *.ko.zst) zstd -qdc "$f" >"$plain" ;;
    *.ko.gz) gzip -dc "$f" >"$plain" ;;
    *) false ;;
  esac || fail "cannot unpack $f"
  for dep in $(tr '\0' '\n' <"$plain" | sed -n 's/^depends=//p' | head -n 1 | tr ',' ' '); do
    add_module "$dep"
  done
  order+=("$key")
}
for m in usb-common usbcore xhci-hcd xhci-pci usbserial ftdi_sio; do
  add_module "$m"
done
printf '%s\n' "${order[@]}" >"$rootfs/modules/order"

cp "$tool" "$rootfs/usr/bin/tessavo"
cp "$run/download" "$run/two_instruments" "$run/hotplug" "$rootfs/usr/bin/"
# A small database the encoder takes whole (one customer, two places, three
# equipment with measurements and limits), so --verify must find it all.
cp tests/kernel/clean.imp "$rootfs/clean.imp"
cp -L "$library" "$rootfs/usr/lib/libTessavo.Communication.so.0"
# The C and C++ run-time libraries, where the loader looks for them.
for lib in $(LD_LIBRARY_PATH=$build ldd "$tool" "$run/download" "$run/two_instruments" "$run/hotplug" "$library" 2>/dev/null |
               sed -n 's/.*=> \(\/[^ ]*\) .*/\1/p; s/^[[:space:]]*\(\/[^ ]*\) (0x.*/\1/p' | sort -u); do
  case "$lib" in */libTessavo.Communication.so*) continue ;; esac
  mkdir -p "$rootfs$(dirname "$lib")" && cp -L "$lib" "$rootfs$lib" || fail "cannot copy $lib"
done

cat >"$rootfs/init" <<EOF
#!/bin/busybox sh
/bin/busybox --install -s /bin
export PATH=/bin:/usr/bin LD_LIBRARY_PATH=/usr/lib HOME=/tmp
unset TESSAVO_DRIVER
step_seconds=$step_seconds
hot_serial=$hot_serial
EOF
cat >>"$rootfs/init" <<'EOF'
mount -t proc proc /proc
mount -t sysfs sysfs /sys
mount -t devtmpfs devtmpfs /dev
echo 1 >/proc/sys/kernel/printk
out=/dev/ttyS1
stty -F $out raw -echo 115200
say() { echo "$*" >$out; }
finish() { say "@@done"; sync; poweroff -f; }

# run NAME COMMAND...: its output and exit status to the host.
run() {
  name=$1; shift
  say "@@step $name"
  timeout $step_seconds "$@" >/tmp/step.out 2>&1
  rc=$?
  cat /tmp/step.out >$out
  say "@@rc $name $rc"
}
send() {  # send NAME FILE
  say "@@file $1"
  [ -f "$2" ] && base64 "$2" >$out
  say "@@end $1"
}

for m in $(cat /modules/order); do
  insmod /modules/$m.ko || { say "@@fail insmod $m"; finish; }
done

bound() { [ "$(basename "$(readlink /sys/class/tty/$1/device/driver 2>/dev/null)")" = ftdi_sio ]; }
i=0
until bound ttyUSB0 && bound ttyUSB1 && [ -c /dev/ttyUSB0 ] && [ -c /dev/ttyUSB1 ]; do
  i=$((i + 1))
  [ $i -le 200 ] || { say "@@fail the two ports were not bound to ftdi_sio in 20 s"; ls /sys/class/tty >$out; finish; }
  sleep 0.1
done
for n in 0 1; do
  d=/sys/class/tty/ttyUSB$n/device
  say "@@chip ttyUSB$n $(cat $d/../../product) $(cat $d/../../idVendor):$(cat $d/../../idProduct) latency $(cat $d/latency_timer)"
done
say "@@types $(dmesg | sed -n 's/.*Detected \(FT[^ ]*\).*/\1/p' | tr '\n' ' ')"

round() {  # round N: the first port bound to ftdi_sio is ttyUSBN
  run doctor-$1 tessavo doctor
  run identify-$1 tessavo identify
  run download-$1 tessavo download -o /tmp/download-$1.bin
  send download-$1 /tmp/download-$1.bin
  run example-$1 download /tmp/example-$1.bin
  send example-$1 /tmp/example-$1.bin
  say "@@latency $1 $(cat /sys/class/tty/ttyUSB$1/device/latency_timer)"
  run upload-$1 tessavo upload /clean.imp --verify
}
# Both chips at once, in one process through two sessions, the ports' URLs
# from the list: the tool's download --all, then the C example. First of all,
# while the instruments hold the databases the references were made of (the
# rounds upload another one).
run list tessavo list --json
urls=$(sed -n 's/.*"url": "\(tty:[^"]*\)".*/\1/p' /tmp/step.out | tr '\n' ' ')
mkdir -p /tmp/all /tmp/two
run download-all tessavo download --all /tmp/all
for f in /tmp/all/*; do
  [ -f "$f" ] && send "all:${f##*/}" "$f"
done
set -- $urls
if [ $# -eq 2 ]; then
  run two-instruments sh -c 'cd /tmp/two && exec two_instruments "$@"' two_instruments "$1" "$2"
  send two-first /tmp/two/first.bin
  send two-second /tmp/two/second.bin
else
  say "@@fail the list gave $# tty: URLs, not 2: $urls"
fi
round 0
# The first chip leaves ftdi_sio: the second one is then the first port the
# library finds.
interface=$(basename "$(dirname "$(readlink -f /sys/class/tty/ttyUSB0/device)")")
echo "$interface" >/sys/bus/usb/drivers/ftdi_sio/unbind
[ -e /sys/class/tty/ttyUSB0 ] && say "@@fail ttyUSB0 ($interface) is still there after the unbind"
round 1

# The hot plug. A third chip, on a third emulator that answers slowly, comes
# and goes through QEMU's monitor at the host's hand: plugged in when asked
# for, unplugged in the middle of the first download, plugged back on
# another port once the session has seen the loss. The list's watch runs
# throughout. The chip would come back under the lowest free name, its old
# one once the session has let go of it: the first chip goes back to
# ftdi_sio before and takes that name, so the chip returns under another.
tty_of() {  # tty_of SERIAL: the ttyUSB bound to ftdi_sio on the chip with that USB serial
  for t in /sys/class/tty/ttyUSB*; do
    n=${t##*/}
    bound $n && [ -c /dev/$n ] && [ "$(cat $t/device/../../serial 2>/dev/null)" = "$1" ] && { echo $n; return 0; }
  done
  return 1
}
within() {  # within TENTHS COMMAND...: until COMMAND succeeds, at most TENTHS tenths of a second
  tenths=$1
  shift
  i=0
  until "$@"; do
    i=$((i + 1))
    [ $i -le $tenths ] || return 1
    sleep 0.1
  done
}
watched() { grep -q "^{\"event\": \"$1\", \"url\": \"tty:/dev/$2\"" /tmp/watch.json; }  # watched EVENT TTY
lost_or_ended() { grep -qx 'state: lost' /tmp/hotplug.out || ! kill -0 $hotplug_pid 2>/dev/null; }
let_go() {  # no process has the chip's old port open any more
  for f in /proc/[0-9]*/fd/*; do
    case "$(readlink $f 2>/dev/null)" in "/dev/$before"|"/dev/$before "*) return 1 ;; esac
  done
}
tessavo list --watch --json >/tmp/watch.json 2>/tmp/watch.err &
watch_pid=$!
say "@@hotplug plug"
if within 300 tty_of $hot_serial >/dev/null; then
  before=$(tty_of $hot_serial)
  say "@@hotplug before $before"
  within 100 watched arrived $before || say "@@hotplug the watch has not shown /dev/$before arrive"
  say "@@step hotplug"
  timeout 100 hotplug tty:/dev/$before /tmp/hotplug.bin >/tmp/hotplug.out 2>&1 &
  hotplug_pid=$!
  within 600 lost_or_ended
  within 100 watched removed $before || say "@@hotplug the watch has not shown /dev/$before leave"
  within 30 let_go  # a session that holds it until it finds the chip again keeps the name from the chip
  echo "$interface" >/sys/bus/usb/drivers/ftdi_sio/bind
  say "@@hotplug lost"
  wait $hotplug_pid
  rc=$?
  cat /tmp/hotplug.out >$out
  say "@@rc hotplug $rc"
  say "@@hotplug after $(tty_of $hot_serial)"
  send hotplug /tmp/hotplug.bin
else
  say "@@fail the plugged-in chip $hot_serial came as no ttyUSB bound to ftdi_sio within 30 s"
fi
kill -TERM $watch_pid
wait $watch_pid
say "@@hotplug watch exit $?"
send watch /tmp/watch.json
send watch-err /tmp/watch.err
finish
EOF
chmod +x "$rootfs/init"
(cd "$rootfs" && find . | "$busybox" cpio -o -H newc 2>/dev/null) >"$run/initramfs.cpio" ||
  fail "cannot pack the initramfs"

# ---- the reference: the same downloads, in-process ------------------------------
# A serial of its own for each instrument: it is in the database, so the two
# downloads differ and a file from the wrong session shows.
declare -A serial=([old]=041001 [new]=041002)
for gen in old new; do
  "$tool" --driver "sim:gen=$gen,serial=${serial[$gen]}" download -o "$run/reference-$gen.bin" >/dev/null 2>"$run/reference-$gen.err" ||
    { cat "$run/reference-$gen.err"; fail "the in-process $gen download failed"; }
  "$tool" --driver "sim:gen=$gen,serial=${serial[$gen]}" identify >"$run/identify-$gen.txt" 2>&1 || fail "the in-process $gen identify failed"
done
# The hot-plug step's instrument: old generation, a serial of its own.
serial[hot]=041003
"$tool" --driver "sim:gen=old,serial=${serial[hot]}" download -o "$run/reference-hot.bin" >/dev/null 2>"$run/reference-hot.err" ||
  { cat "$run/reference-hot.err"; fail "the in-process download of the hot-plug step's instrument failed"; }

# ---- the emulators and the guest ------------------------------------------------
sim_pids=()
stop_sims() {
  local pid
  for pid in "${sim_pids[@]}"; do
    kill -TERM "$pid" 2>/dev/null
  done
}
trap stop_sims EXIT
declare -A pty=() sim_pid=() launched=()
for gen in old new; do
  launched[$gen]=$(date +%s%N)  # the emulator's trace counts from a moment just after
  "$tool" sim --pty "gen=$gen" "serial=${serial[$gen]}" checkbaud "trace=$run/$gen.trace" >"$run/sim-$gen.out" 2>"$run/sim-$gen.err" &
  sim_pid[$gen]=$!
  sim_pids+=($!)
  for _ in $(seq 100); do
    pty[$gen]=$(head -n 1 "$run/sim-$gen.out" 2>/dev/null)
    [ -n "${pty[$gen]}" ] && break
    sleep 0.1
  done
  [ -c "${pty[$gen]:-}" ] || { cat "$run/sim-$gen.err"; fail "the $gen emulator gave no pseudo-terminal"; }
done
# The hot-plug step's emulator. Its chardev is there from the start, its chip
# only while the host's QMP helper has it plugged in.
"$tool" sim --pty gen=old "serial=${serial[hot]}" checkbaud "delay=$hot_delay" "trace=$run/hot.trace" \
  >"$run/sim-hot.out" 2>"$run/sim-hot.err" &
sim_pid[hot]=$!
sim_pids+=($!)
for _ in $(seq 100); do
  pty[hot]=$(head -n 1 "$run/sim-hot.out" 2>/dev/null)
  [ -n "${pty[hot]}" ] && break
  sleep 0.1
done
[ -c "${pty[hot]:-}" ] || { cat "$run/sim-hot.err"; fail "the hot-plug step's emulator gave no pseudo-terminal"; }
qmp=$run/qmp.sock
[ ${#qmp} -lt 100 ] || fail "$qmp: too long a path for a socket"
python3 tests/kernel/hotplug.py --qmp "$qmp" --results "$run/results.txt" --trace "$run/hot.trace" \
  --log "$run/hotplug.log" --chardev hot --serial "$hot_serial" --bus xhci.0 --ports 3,4 --block "$hot_block" \
  --timeout "$qemu_seconds" &
helper_pid=$!
sim_pids+=($!)

echo "test-kernel: booting (old generation on ${pty[old]}, new on ${pty[new]})"
started=$(date +%s)
timeout --kill-after=5 "$qemu_seconds" qemu-system-x86_64 \
  -accel tcg -m 512 -smp 1 -nographic -monitor none -no-reboot -nic none \
  -kernel "$kernel" -initrd "$run/initramfs.cpio" \
  -append "console=ttyS0 quiet loglevel=3 panic=-1 rdinit=/init" \
  -serial "file:$run/console.log" -serial "file:$run/results.txt" \
  -device qemu-xhci,id=xhci \
  -chardev "serial,id=old,path=${pty[old]}" -device usb-serial,bus=xhci.0,port=1,chardev=old \
  -chardev "serial,id=new,path=${pty[new]}" -device usb-serial,bus=xhci.0,port=2,chardev=new \
  -chardev "serial,id=hot,path=${pty[hot]}" -qmp "unix:$qmp,server=on,wait=off" \
  </dev/null >"$run/qemu.log" 2>&1
qemu_rc=$?
echo "test-kernel: the guest ran $(( $(date +%s) - started )) s"
[ $qemu_rc -eq 124 ] || [ $qemu_rc -eq 137 ] &&
  echo "test-kernel: the guest did not power off within $qemu_seconds s: QEMU was stopped"

declare -A sim_rc=()
for gen in old new hot; do
  kill -TERM "${sim_pid[$gen]}" 2>/dev/null
  wait "${sim_pid[$gen]}"
  sim_rc[$gen]=$?
done
wait "$helper_pid"  # it ends when QEMU has quit
sim_pids=()

# ---- the verdict --------------------------------------------------------------
failures=0
check() {  # check TEXT CONDITION...
  local text=$1; shift
  if "$@"; then
    echo "ok      $text"
  else
    echo "FAILED  $text"
    failures=$((failures + 1))
  fi
}
results=$run/results.clean
tr -d '\r' <"$run/results.txt" >"$results" 2>/dev/null || : >"$results"
section() {  # section STEP: what the step printed
  sed -n "/^@@step $1\$/,/^@@rc $1 /{/^@@/d;p}" "$results"
}
exited_0() { [ "$(sed -n "s/^@@rc $1 //p" "$results")" = 0 ]; }
receive() {  # receive NAME FILE
  sed -n "/^@@file $1\$/,/^@@end $1\$/{/^@@/d;p}" "$results" | base64 -d >"$2" 2>/dev/null
}
is() { [ "$1" = "$2" ]; }
chips_bound() {
  [ "$(grep -c '^@@chip ttyUSB[01] QEMU USB SERIAL 0403:6001 ' "$results")" = 2 ] &&
    grep -qx '@@types FT232B FT232B *' "$results"
}
doctor_usable() {  # doctor_usable N
  exited_0 "doctor-$1" && section "doctor-$1" | grep -qx "usable: /dev/ttyUSB$1"
}
known_generation() { exited_0 "identify-$1" && [ -n "$2" ]; }  # known_generation N GEN
same_bytes() {  # same_bytes FILE GEN: the file the guest sent, the bytes of the in-process download
  receive "$1" "$run/guest-$1.bin"
  [ -s "$run/guest-$1.bin" ] && cmp -s "$run/guest-$1.bin" "$run/reference-$2.bin"
}
same_download() {  # same_download STEP GEN: exit 0, the bytes of the in-process download
  same_bytes "$1" "$2" && exited_0 "$1"
}
verified_upload() {  # verified_upload N
  exited_0 "upload-$1" && section "upload-$1" | grep -qx OK && section "upload-$1" | grep -q '^tessavo: verified: '
}
listed_ttys() {  # the list's tty: URLs are the two chips' ports
  exited_0 list &&
    [ "$(section list | sed -n 's/.*"url": "\(tty:[^"]*\)".*/\1/p' | sort | tr '\n' ' ')" = \
      "tty:/dev/ttyUSB0 tty:/dev/ttyUSB1 " ]
}
all_files() {  # download --all exits 0, one file per instrument, named by its serial
  exited_0 download-all &&
    [ "$(sed -n 's/^@@file all://p' "$results" | sort | tr '\n' ' ')" = "${serial[old]}.bin ${serial[new]}.bin " ] &&
    same_bytes "all:${serial[old]}.bin" old && same_bytes "all:${serial[new]}.bin" new
}
example_files() {  # the example's first.bin from the first listed URL, second.bin from the second
  local urls
  urls=($(section list | sed -n 's/.*"url": "tty:\/dev\/ttyUSB\([01]\)".*/\1/p'))
  exited_0 two-instruments && [ ${#urls[@]} = 2 ] &&
    [ -n "${gen_of[${urls[0]}]:-}" ] && [ -n "${gen_of[${urls[1]}]:-}" ] &&
    same_bytes two-first "${gen_of[${urls[0]}]}" && same_bytes two-second "${gen_of[${urls[1]}]}"
}
# both_begun A B: of lines "NAME PERCENT" or "NAME end" in the order printed,
# A and B both had a progress line before the first end of either: neither
# transfer ended before the other had begun.
both_begun() {
  awk -v a="$1" -v b="$2" '
    $2 == "end" || $2 == 100 { ended = 1; ok = (a in begun) && (b in begun); exit }
    { begun[$1] = 1 }
    END { exit !(ended && ok) }'
}
# span GEN: the first session in the emulator's trace (the link set up to the
# end of the data), in ms from the old emulator's launch.
span() {
  local end='(end of image)'
  [ "$1" = new ] && end='(end of data)'
  awk -v shift_ms="$(( (launched[$1] - launched[old]) / 1000000 ))" -v end="$end" '
    / out / && /link\)$/ && !began { began = $1 + shift_ms }
    began && index($0, end) { printf "%d %d\n", began, $1 + shift_ms; exit }' "$run/$1.trace"
}
all_overlapped() {  # download --all, the first session of each: the emulators' busy times overlap
  local old new
  old=($(span old)) new=($(span new))
  echo "        the old emulator busy ${old[0]:-?}..${old[1]:-?} ms, the new ${new[0]:-?}..${new[1]:-?} ms"
  [ ${#old[@]} = 2 ] && [ ${#new[@]} = 2 ] &&
    [ $(( old[0] > new[0] ? old[0] : new[0] )) -lt $(( old[1] < new[1] ? old[1] : new[1] )) ]
}
example_overlapped() {  # the example: "first: 40 %", "first: ended ..."
  section two-instruments | sed -n 's/^\(first\|second\): \([0-9]*\) %$/\1 \2/p; s/^\(first\|second\): ended .*/\1 end/p' |
    both_begun first second
}
both_framings() {  # frames received in the new framing, and a switch back answered
  grep -q ' in .*(new)$' "$run/new.trace" && grep -q '(old mode)$' "$run/new.trace"
}

check "QEMU ended by the guest's power-off (exit $qemu_rc)" is "$qemu_rc" 0
check "the guest ran to its end" grep -qx '@@done' "$results"
if grep -q '^@@fail' "$results"; then
  grep '^@@fail' "$results"
  failures=$((failures + 1))
fi
check "two chips, FT232B \"QEMU USB SERIAL\" 0403:6001, bound to ftdi_sio" chips_bound

seen=""
declare -A gen_of=()
for n in 0 1; do
  identified=$(section "identify-$n")
  gen=""
  for g in old new; do
    [ -n "$identified" ] && [ "$identified" = "$(cat "$run/identify-$g.txt")" ] && gen=$g
  done
  seen="$seen$gen "
  gen_of[$n]=$gen
  label="ttyUSB$n${gen:+ ($gen generation)}"
  check "$label: doctor exits 0 and says usable: /dev/ttyUSB$n" doctor_usable $n
  check "$label: identify exits 0 and says what the in-process identify says" known_generation $n "$gen"
  check "$label: the tool's download exits 0, the same bytes as in-process" same_download "download-$n" "$gen"
  check "$label: the C example's download through the library, the same bytes" same_download "example-$n" "$gen"
  check "$label: the library set the latency timer to 2 ms" grep -qx "@@latency $n 2" "$results"
  check "$label: upload --verify exits 0, OK and verified" verified_upload $n
done
check "both generations, one on each chip" is "$(tr ' ' '\n' <<<"$seen" | sort | tr -d '\n')" "newold"
check "list --json: both ports as tty: URLs" listed_ttys
check "download --all: both at once in one process, exit 0, SERIAL.bin the same bytes as in-process" all_files
check "download --all: the two emulators served at the same time" all_overlapped
check "the two-instrument C example on the listed URLs: exit 0, the same bytes for each" example_files
check "the two-instrument C example: both transfers had begun before either ended" example_overlapped
for gen in old new; do
  check "$gen emulator: every frame at the line speed of the instrument's mode (exit ${sim_rc[$gen]})" \
    is "${sim_rc[$gen]}" 0
done
# The mode switches were there to be checked: the new generation's frames in
# the new framing (115200 baud) and back in the old one.
check "new emulator: frames in the new framing and after the switch back" both_framings

# The hot plug.
hot_tty() { sed -n "s/^@@hotplug $1 //p" "$results" | head -n 1; }  # hot_tty before|after
echo "        hot plug: $(tr '\n' ';' <"$run/hotplug.log" 2>/dev/null | sed 's/;$//; s/;/; /g')"
echo "        hot plug: the chip on $(hot_tty before), back on $(hot_tty after)"
sed -n 's/^@@hotplug \(the .*\)/        hot plug: \1/p' "$results"  # what the guest waited for in vain
plugged_by_qmp() {  # plugged in, unplugged, plugged back on the other port
  grep -q "^[0-9.]* plugged xhci.0 port 3 serial $hot_serial\$" "$run/hotplug.log" &&
    grep -q '^[0-9.]* unplugged at block request [0-9]*$' "$run/hotplug.log" &&
    grep -q '^[0-9.]* replugged xhci.0 port 4$' "$run/hotplug.log"
}
in_the_middle() {  # the emulator: two downloads begun, one to the image's end
  [ "$(grep -c ' out 02 04 fa  (start)$' "$run/hot.trace")" = 2 ] &&
    [ "$(grep -c '(end of image)$' "$run/hot.trace")" = 1 ]
}
first_end_lost() {  # the first download's one end: TSV_ERR_NO_DEVICE, the lost link's end text
  section hotplug | grep -q '^end 1: -4 [^"]*"ERR: USB not initialized error" ' &&
    [ "$(section hotplug | grep -c '^end [0-9]*: ')" = 2 ]
}
lost_then_reattached() {  # once each, in that order
  [ "$(section hotplug | grep -cx 'state: lost')" = 1 ] &&
    [ "$(section hotplug | grep -cx 'state: reattached')" = 1 ] &&
    section hotplug | grep -x 'state: lost\|state: reattached' | head -n 1 | grep -qx 'state: lost'
}
second_download() {  # the second end is an OK one, its bytes those of the in-process download
  section hotplug | grep -q '^end 2: 0 ' && same_download hotplug hot
}
watch_once() {  # the guest's list --watch --json: the chip's removal, then its arrival, once each
  local before after events
  before=$(hot_tty before) after=$(hot_tty after)
  receive watch "$run/watch.json"
  events=$(sed -n "s|^{\"event\": \"\([a-z]*\)\", \"url\": \"tty:/dev/\(ttyUSB[0-9]*\)\".*|\1 \2|p" "$run/watch.json")
  echo "        hot plug: the watch said $(echo "$events" | tr '\n' ',' | sed 's/,$//; s/,/, /g')"
  grep -qx '@@hotplug watch exit 0' "$results" && [ -n "$before" ] && [ -n "$after" ] &&
    [ "$(grep -cx "removed $before" <<<"$events")" = 1 ] && [ "$(grep -cx "arrived $after" <<<"$events")" = 1 ] &&
    [ "$(grep -x "removed $before\|arrived $after" <<<"$events" | tr '\n' ' ')" = "removed $before arrived $after " ]
}
other_name() { [ -n "$(hot_tty before)" ] && [ -n "$(hot_tty after)" ] && [ "$(hot_tty before)" != "$(hot_tty after)" ]; }
check "hot plug: QMP plugged the chip in, unplugged it during a download, plugged it back on another port" plugged_by_qmp
check "hot plug: the emulator saw two downloads begin and only the second reach its end" in_the_middle
check "hot plug: the first download ended once, TSV_ERR_NO_DEVICE \"ERR: USB not initialized error\"" first_end_lost
check "hot plug: the session said lost once, then reattached once" lost_then_reattached
check "hot plug: the chip came back under another name" other_name
check "hot plug: the second download exits 0, the same bytes as in-process" second_download
check "hot plug: list --watch showed the unplug and the replug, once each, and exits 0 on SIGTERM" watch_once
check "hot-plug emulator: every frame at the line speed of the instrument's mode (exit ${sim_rc[hot]})" \
  is "${sim_rc[hot]}" 0

if [ $failures -gt 0 ]; then
  echo "--- the guest's steps (build/kernel/run/results.clean)"
  sed '/^@@file/,/^@@end/{/^@@/!d}' "$results" | tail -n 60
  echo "--- the guest's console (build/kernel/run/console.log)"
  tail -n 30 "$run/console.log" 2>/dev/null
  for gen in old new hot; do
    echo "--- the $gen emulator"
    tail -n 10 "$run/sim-$gen.err"
  done
  tail -n 5 "$run/qemu.log"
  echo "test-kernel: $failures checks failed"
  exit 1
fi
echo "test-kernel: all checks passed"
