#!/usr/bin/env bash
# Installs a built tree into a scratch DESTDIR and checks what lands there:
# exactly the daemon, the protocol's schema and the sample configuration at
# the paths that the README gives for the prefix /usr, the two files equal to
# their sources, the paths that examples/netroster.service starts present,
# and an installed daemon that answers --help with the usage text that the
# README shows, on standard error, with status 2.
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

want="/etc/netroster/netroster.ini
/usr/sbin/netroster-daemon
/usr/share/netroster/message.proto"
got=$(cd "$dest" && find . ! -type d | sed 's/^\.//' | LC_ALL=C sort)
[[ "$got" == "$want" ]] || fail "installed files:
$got
want:
$want"
cmp examples/netroster.ini "$dest/etc/netroster/netroster.ini" || fail "installed configuration differs"
cmp message.proto "$dest/usr/share/netroster/message.proto" || fail "installed schema differs"

read -r daemon flag ini < <(sed -n 's/^ExecStart=//p' examples/netroster.service) || true
[[ "$flag" == "-f" && -x "$dest$daemon" && -f "$dest$ini" ]] ||
  fail "examples/netroster.service starts \"$daemon $flag $ini\", which was not installed"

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
echo "check-install: installed and answering --help as README.md shows"
