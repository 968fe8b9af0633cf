#!/usr/bin/env bash
# Installs a built tree into a scratch DESTDIR, as root, and checks it the way
# an admin meets it:
#   - exactly the daemon, its manual page, its unit, the schema and the
#     sample configuration land at the paths that the README gives for the
#     prefix /usr, the unit in systemd's unit directory (pkg-config's
#     systemdsystemunitdir); the sample is examples/netroster.ini with the key
#     file at an absolute path;
#   - a second install keeps the configuration that an admin changed;
#   - the manual page renders without a warning, gives the default path of
#     the usage text, and names the installed paths of the daemon, the unit,
#     the configuration, the sample and the schema;
#   - built with the prefix /usr/local (in BUILD_DIR-usr-local, made when
#     missing), an install writes nothing outside /usr/local, and its unit
#     and manual page name the /usr/local paths;
#   - configured without systemd's pkg-config file, CMake warns where the
#     unit goes and names NETROSTER_SYSTEMD_UNIT_DIR;
#   - the installed daemon answers --help with the README's usage text;
#   - the README's check_config passes the installed sample and fails a file
#     with an unclosed backquote;
#   - held to exactly the unit's capability bounding set with no new
#     privileges (setpriv; systemd is not process 1 where this runs), and
#     traced (strace), the installed daemon, with the installed
#     configuration's socket and key settings moved into a scratch directory,
#     answers a client of another user from a kernel set, names that client's
#     executable in its record, reloads and ends with status 0;
#   - the installed unit names the manual page, starts the installed daemon
#     with the installed configuration, draws not one line from
#     systemd-analyze verify, rates 4.0 or lower in systemd-analyze security,
#     sets nothing that systemd-analyze security says does not apply or
#     matter for it, and neither denies a system call
#     that the traced daemon made (SystemCallFilter) nor forbids a socket
#     family that it used (RestrictAddressFamilies);
#   - that unit check fails for a unit that would break the daemon: one
#     without netlink sockets, one that denies network calls, one with a
#     misspelt key.
#   scripts/check-install.sh BUILD_DIR   (configured with -DCMAKE_INSTALL_PREFIX=/usr)
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:?usage: scripts/check-install.sh BUILD_DIR}

fail() {
  echo "check-install: $*" >&2
  exit 1
}

dest=$(mktemp -d)
trap 'rm -rf "$dest"' EXIT
DESTDIR=$dest cmake --install "$build" >/dev/null

# The unit lies where systemd's pkg-config file says, as CMake finds it.
unit=$(pkg-config --variable=systemdsystemunitdir systemd 2>/dev/null || true)
unit=${unit:-/usr/lib/systemd/system}/netroster.service
conf=/etc/netroster/netroster.ini
sample=/usr/share/netroster/netroster.ini
manual=/usr/share/man/man8/netroster-daemon.8
want=$(printf '%s\n' "$conf" "$unit" /usr/sbin/netroster-daemon "$manual" \
  /usr/share/netroster/message.proto "$sample" | LC_ALL=C sort)
got=$(cd "$dest" && find . ! -type d | sed 's/^\.//' | LC_ALL=C sort)
[[ "$got" == "$want" ]] || fail "installed files:
$got
want:
$want"
cmp message.proto "$dest/usr/share/netroster/message.proto" || fail "installed schema differs"
# The manual page is docs/netroster-daemon.8 with the unit's path of this
# build, and names the installed files.
diff <(sed "s|/lib/systemd/system/netroster.service|$unit|" docs/netroster-daemon.8) "$dest$manual" >/dev/null ||
  fail "installed manual page is not docs/netroster-daemon.8 with the unit at $unit:
$(diff docs/netroster-daemon.8 "$dest$manual")"
out=$(man --warnings -l "$dest$manual" 2>&1 >/dev/null) || fail "man -l $manual: $out"
[[ -z "$out" ]] || fail "man --warnings -l $manual:
$out"
# The sample differs from examples/netroster.ini in the key file's path alone.
diff <(sed 's|^shared_key_file = examples/netroster.key$|shared_key_file = /etc/netroster/netroster.key|' \
  examples/netroster.ini) "$dest$sample" >/dev/null || fail "installed sample is not examples/netroster.ini with an absolute key file:
$(diff examples/netroster.ini "$dest$sample")"
cmp "$dest$sample" "$dest$conf" || fail "first install: $conf is not the sample"

# An admin's configuration survives the next install.
echo "; the admin's own" >>"$dest$conf"
cp "$dest$conf" "$dest/admin.ini"
DESTDIR=$dest cmake --install "$build" >/dev/null
cmp "$dest/admin.ini" "$dest$conf" || fail "a second install replaced $conf"
rm "$dest/admin.ini"

# The unit's start and rating; what it allows the daemon is checked against
# the traced run below.
read -r exec_daemon exec_flag exec_ini < <(sed -n 's/^ExecStart=//p' "$dest$unit") || true
[[ "$exec_daemon $exec_flag $exec_ini" == "/usr/sbin/netroster-daemon -f $conf" ]] ||
  fail "the unit starts \"$exec_daemon $exec_flag $exec_ini\""
grep -qx 'Documentation=man:netroster-daemon(8)' "$dest$unit" || fail "the unit does not name its manual page"
# systemd-analyze lists the settings that do not apply to this unit (such as
# RemoveIPC= for a service that runs as root) with "does not apply" or "does
# not matter"; the unit sets none of them.
moot=""
for key in $(systemd-analyze security --offline=true "$dest$unit" 2>&1 |
  sed -nE 's/^[^A-Za-z]*([A-Za-z]+)=.*option does not (apply|matter).*/\1/p'); do
  grep -q "^$key=" "$dest$unit" && moot+=" $key="
done
[[ -z "$moot" ]] || fail "the unit sets what does not apply to it:$moot"
exposure=$(systemd-analyze security --offline=true "$dest$unit" 2>&1 |
  sed -n 's/^→ Overall exposure level for netroster.service: \([0-9.]*\) .*/\1/p')
[[ -n "$exposure" ]] || fail "systemd-analyze security gave no exposure level"
awk -v e="$exposure" 'BEGIN { exit !(e <= 4.0) }' || fail "the unit's exposure level is $exposure, above 4.0"

# The README's usage text: the lines after "$ netroster-daemon --help" up to
# the end of their block.
usage=$(sed -n '/^\$ netroster-daemon --help$/,/^```$/p' README.md | sed '1d;$d')
[[ -n "$usage" ]] || fail "README.md shows no usage text after \"\$ netroster-daemon --help\""
status=0
out=$(PATH="$dest/usr/sbin:$PATH" netroster-daemon --help 2>"$dest/stderr") || status=$?
[[ $status -eq 2 && -z "$out" ]] || fail "netroster-daemon --help: status $status, standard output \"$out\""
[[ "$(cat "$dest/stderr")" == "$usage" ]] || fail "netroster-daemon --help wrote:
$(cat "$dest/stderr")
README.md shows:
$usage"
default_ini=$(sed -n 's/.*(default "\(.*\)")$/\1/p' <<<"$usage")
grep -qF "$default_ini" "$dest$manual" || fail "the manual page does not give the default path $default_ini"

# Installed with the prefix /usr/local, nothing lands outside it, and the
# unit and the manual page name the paths under it. The build for it is
# kept beside BUILD_DIR, so that a later check builds only what changed.
local_build=${build%/}-usr-local
cmake -S . -B "$local_build" -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF \
  -DCMAKE_INSTALL_PREFIX=/usr/local -DNETROSTER_SYSTEMD_UNIT_DIR= >"$dest/local-configure" 2>&1 ||
  fail "configuring with the prefix /usr/local failed:
$(cat "$dest/local-configure")"
cmake --build "$local_build" -j4 --target netroster-daemon >"$dest/local-build" 2>&1 ||
  fail "building with the prefix /usr/local failed:
$(tail -30 "$dest/local-build")"
local_dest=$dest/usr-local
mkdir "$local_dest"
DESTDIR=$local_dest cmake --install "$local_build" >/dev/null
got=$(cd "$local_dest" && find . ! -type d | sed 's/^\.//' | LC_ALL=C sort)
outside=$(grep -v '^/usr/local/' <<<"$got" || true)
[[ -z "$outside" ]] || fail "an install with the prefix /usr/local wrote outside it:
$outside"
local_unit=/usr/local/lib/systemd/system/netroster.service
local_manual=/usr/local/share/man/man8/netroster-daemon.8
[[ -f "$local_dest$local_unit" && -f "$local_dest$local_manual" ]] ||
  fail "an install with the prefix /usr/local put no unit at $local_unit or no manual page at $local_manual:
$got"
grep -qx 'ExecStart=/usr/local/sbin/netroster-daemon -f /usr/local/etc/netroster/netroster.ini' "$local_dest$local_unit" ||
  fail "the unit installed with the prefix /usr/local starts \"$(sed -n 's/^ExecStart=//p' "$local_dest$local_unit")\""
for f in /usr/local/sbin/netroster-daemon "$local_unit" /usr/local/etc/netroster/netroster.ini \
  /usr/local/share/netroster/netroster.ini /usr/local/share/netroster/message.proto \
  /usr/local/etc/netroster/netroster.key; do
  grep -qF "$f" "$local_dest$local_manual" || fail "the manual page installed with the prefix /usr/local does not name $f"
done
stale=$(grep -nE '(^|[^l])/(etc/netroster|usr/share/netroster|usr/sbin)/|[^l]/lib/systemd/system' "$local_dest$local_manual" || true)
[[ -z "$stale" ]] || fail "the manual page installed with the prefix /usr/local names paths outside it:
$stale"

# Without systemd's pkg-config file (a build chroot without the package
# systemd), configuring with the prefix /usr says where the unit goes and how
# to choose.
mkdir "$dest/no-pkgconfig"
out=$(PKG_CONFIG_LIBDIR=$dest/no-pkgconfig cmake -S . -B "$dest/no-pc-build" -DBUILD_TESTING=OFF \
  -DCMAKE_INSTALL_PREFIX=/usr 2>&1) || fail "configuring without systemd's pkg-config file failed:
$out"
grep -q '^CMake Warning' <<<"$out" && grep -q 'NETROSTER_SYSTEMD_UNIT_DIR' <<<"$out" &&
  grep -qF 'the systemd unit goes to /usr/lib/systemd/system' <<<"$out" ||
  fail "configuring without systemd's pkg-config file warns of nothing or names no unit directory:
$out"
rm -rf "$dest/no-pc-build"

# The README's check before a reload (check_config) passes the installed
# sample, whose socket it must not touch, and fails a file with an unclosed
# backquote, which ends the service at a reload.
sed -n '/^check_config() ($/,/^)$/p' README.md >"$dest/check_config.sh"
[[ -s "$dest/check_config.sh" ]] || fail "README.md shows no check_config function"
printf 'user_name = root\nk = `multi\n' >"$dest/unclosed.ini"
live=$(sed -n 's/^socket = //p' "$dest$conf")
[[ -n "$live" ]] || fail "the installed sample names no socket"
before=$(stat -c %i "$live" "${live%/*}" 2>&1 || true)
out=$(PATH="$dest/usr/sbin:$PATH" bash -c '. "$1" && check_config "$2"' - "$dest/check_config.sh" "$dest$conf" 2>&1) ||
  fail "the README's check_config refuses the installed sample:
$out"
[[ "$(stat -c %i "$live" "${live%/*}" 2>&1 || true)" == "$before" ]] ||
  fail "the README's check_config changed $live or its directory"
out=$(PATH="$dest/usr/sbin:$PATH" bash -c '. "$1" && check_config "$2"' - "$dest/check_config.sh" "$dest/unclosed.ini" 2>&1) &&
  fail "the README's check_config passes a file with an unclosed backquote:
$out"
grep -q 'level=fatal msg="start: fail to read config: missing closing key quote from' <<<"$out" ||
  fail "the README's check_config does not show why a file with an unclosed backquote fails:
$out"
rm "$dest/check_config.sh" "$dest/unclosed.ini"

# The daemon under the unit's restrictions. The unit's capabilities, in
# setpriv's words: "CAP_NET_ADMIN CAP_CHOWN" -> "-all,+net_admin,+chown".
caps=$(sed -n 's/^CapabilityBoundingSet=//p' "$dest$unit")
[[ -n "$caps" ]] || fail "the unit sets no CapabilityBoundingSet"
grep -qx 'NoNewPrivileges=yes' "$dest$unit" || fail "the unit does not set NoNewPrivileges=yes"
bounding="-all"
for c in $caps; do bounding+=",+$(tr '[:upper:]' '[:lower:]' <<<"${c#CAP_}")"; done

# A client of another user (nobody, of the socket's group): it asks for
# 192.0.2.1, then sends a frame that does not decode, whose record names it.
client=/usr/bin/python3
[[ -x $client ]] || fail "$client is missing (Debian's python3)"
command -v strace >/dev/null || fail "strace is missing (Debian's strace)"
scratch=$dest/run
chmod 0755 "$dest"  # for the client of user nobody to reach its socket
mkdir -m 0755 "$scratch"
sed -e "s|^socket = .*|socket = $scratch/sock/netroster.sock|" \
  -e "s|^shared_key_file = .*|shared_key_file = $scratch/key|" \
  -e 's|^user_name = .*|user_name = nogroup|' \
  -e 's|^whitelist_ipset = .*|whitelist_ipset = check.white|' "$dest$conf" >"$scratch/netroster.ini"
echo "check-install key" >"$scratch/key"
cat >"$scratch/client.py" <<'EOF'
import socket, sys
request = b"\x0a\x09192.0.2.1"
s = socket.socket(socket.AF_UNIX)
s.connect(sys.argv[1])
s.sendall(len(request).to_bytes(2, "big") + request)
f = s.makefile("rb")
answer = f.read(int.from_bytes(f.read(2), "big"))
print(answer.hex(" "))
s.sendall(b"\x00\x01\xff")  # a payload that does not decode
s.recv(1)  # the daemon ends the connection
EOF
# In a network namespace of its own, so that the set is the check's alone.
# strace records every system call of the daemon's threads, from its start
# through a client, a reload (the socket then is a new one) and a stop.
status=0
out=$(unshare --net bash -s "$scratch" "$dest" "$bounding" "$client" 2>&1 <<'EOF'
set -euo pipefail
scratch=$1 dest=$2 bounding=$3 client=$4
sock=$scratch/sock/netroster.sock
ipset create check.white hash:ip
ipset add check.white 192.0.2.1
setpriv --bounding-set "$bounding" --no-new-privs strace -f -qq -o "$scratch/trace" \
  "$dest/usr/sbin/netroster-daemon" -f "$scratch/netroster.ini" 2>"$scratch/stderr" &
tracer=$!
pid=""
# A step that fails leaves no daemon behind.
trap 'kill -KILL $pid "$tracer" 2>/dev/null || true' EXIT
for _ in $(seq 100); do
  [[ -S $sock ]] && break
  kill -0 "$tracer" 2>/dev/null || break
  sleep 0.1
done
pid=$(cat "/proc/$tracer/task/$tracer/children")
answer=$(setpriv --reuid=nobody --regid=nogroup --clear-groups "$client" "$scratch/client.py" "$sock") || true
for _ in $(seq 100); do
  grep -q 'parse request' "$scratch/stderr" && break
  sleep 0.1
done
first=$(stat -c %i "$sock")
kill -HUP "$pid"
for _ in $(seq 100); do
  [[ $(stat -c %i "$sock") != "$first" ]] && break
  sleep 0.1
done
[[ $(stat -c %i "$sock") != "$first" ]] && echo "reloaded"
kill -TERM "$pid"
status=0
wait "$tracer" || status=$?  # strace ends with the daemon's status
echo "answer: $answer"
echo "status: $status"
EOF
) || status=$?
log=$(cat "$scratch/stderr" 2>/dev/null || true)
[[ $status -eq 0 ]] || fail "the restricted run failed ($status):
$out
its standard error:
$log"
exe=$(readlink -f "$client")
grep -qx 'answer: 0a 09 31 39 32 2e 30 2e 32 2e 31 10 0a' <<<"$out" &&
  grep -qx 'reloaded' <<<"$out" &&
  grep -qx 'status: 0' <<<"$out" &&
  [[ $(wc -l <<<"$log") -eq 1 ]] &&
  grep -Eq "^time=.* level=error msg=\"parse request: .* process_path=$exe( |$)" <<<"$log" ||
  fail "held to the unit's rights ($bounding, no new privileges), the daemon did not answer IP_WHITE to a client of user nobody, reload, end with status 0, and name the client $exe in one record:
$out
its standard error:
$log"

# What the traced daemon used: the names of its system calls, and the
# families of the sockets it made.
calls=$(sed -nE 's/^[0-9]+ +([a-z0-9_]+)\(.*/\1/p' "$scratch/trace" | LC_ALL=C sort -u)
families=$(sed -nE 's/^[0-9]+ +socket(pair)?\(([^,]+),.*/\2/p' "$scratch/trace" | LC_ALL=C sort -u)
[[ -n "$families" ]] || fail "the trace of the daemon shows no socket:
$(head -20 "$scratch/trace")"

# The system calls that a SystemCallFilter entry names, its groups expanded
# with those nested in them.
filter_calls() {
  local entry=${1%%:*} list e
  if [[ $entry != @* ]]; then
    echo "$entry"
    return
  fi
  list=$(systemd-analyze syscall-filter "$entry" 2>&1) || { echo "systemd-analyze syscall-filter $entry: $list" >&2; return 1; }
  for e in $(sed -e '1d' -e '/^ *#/d' <<<"$list"); do filter_calls "$e" || return 1; done
}

# Fails when the unit UNIT draws a line from systemd-analyze verify, denies
# a system call that the traced daemon made, or forbids a socket family that
# it used.
check_unit() {
  local u=$1 out line e c denied="" form="" listed=" " f refused=""
  # verify looks for the daemon at its installed path: the scratch one
  # stands there in a mount namespace of its own. It also opens the manual
  # page that Documentation= names, found in the scratch install (MANPATH).
  out=$(MANPATH=$dest/usr/share/man unshare --mount sh -c "mount --bind '$dest/usr/sbin' /usr/sbin && systemd-analyze verify '$u'" 2>&1) ||
    fail "systemd-analyze verify ${u#"$dest"}:
$out"
  [[ -z "$out" ]] || fail "systemd-analyze verify ${u#"$dest"}:
$out"
  # A deny list ("~..."); an empty assignment clears it.
  while read -r line; do
    [[ -n "$line" ]] || { denied=""; continue; }
    [[ $line == "~"* ]] || fail "the unit's SystemCallFilter=$line is an allow list, which this check cannot compare"
    for e in ${line#\~}; do
      out=$(filter_calls "$e" 2>&1) || fail "$out"
      for c in $(LC_ALL=C comm -12 <(LC_ALL=C sort -u <<<"$out") <(echo "$calls")); do denied+=" $c ($e)"; done
    done
  done < <(sed -n 's/^SystemCallFilter=//p' "$u")
  [[ -z "$denied" ]] || fail "the unit's SystemCallFilter denies system calls that the daemon makes:$denied"
  # An allow list, or a deny list ("~..."); an empty assignment clears it.
  while read -r line; do
    [[ -n "$line" ]] || { form=""; listed=" "; continue; }
    [[ $line == "~"* ]] && e=deny || e=allow
    [[ -z "$form" || "$form" == "$e" ]] || fail "the unit's RestrictAddressFamilies mixes allow and deny lists"
    form=$e
    listed+="${line#\~} "
  done < <(sed -n 's/^RestrictAddressFamilies=//p' "$u")
  for f in $families; do
    if [[ $form == allow && $listed != *" $f "* ]] || [[ $form == deny && $listed == *" $f "* ]]; then refused+=" $f"; fi
  done
  [[ -z "$refused" ]] || fail "the unit's RestrictAddressFamilies forbids socket families that the daemon uses:$refused"
}
check_unit "$dest$unit"

# Units that would break the daemon fail that check, which names the cause:
# the sed expression that makes one from the installed unit, and a word of
# the failure.
broken=(
  "s/^RestrictAddressFamilies=.*/RestrictAddressFamilies=AF_UNIX/|AF_NETLINK"
  "s/^SystemCallFilter=~.*/& @network-io/|(@network-io)"
  "s/^ProtectClock=/ProtectClok=/|Unknown key 'ProtectClok'"
)
mkdir "$dest/broken"
for b in "${broken[@]}"; do
  sed "${b%%|*}" "$dest$unit" >"$dest/broken/netroster.service"
  ! cmp -s "$dest$unit" "$dest/broken/netroster.service" || fail "\"${b%%|*}\" changes nothing in the unit"
  out=$( (check_unit "$dest/broken/netroster.service") 2>&1) && fail "a unit changed by \"${b%%|*}\" passes the unit check"
  grep -qF "${b#*|}" <<<"$out" || fail "the check of a unit changed by \"${b%%|*}\" does not say \"${b#*|}\":
$out"
done

echo "check-install: installed, a kept configuration, a manual page with the installed paths, a /usr/local install inside its prefix, a unit at $exposure that the daemon runs under, --help as README.md shows"
