#!/bin/sh
# cmake --install into a prefix and with DESTDIR: what lands where, with which
# mode; then the installed units: `systemd-analyze verify` prints nothing and
# the sandbox's offline exposure is at most 1.5.
# Usage: install_test.sh BUILD_DIR
set -eu
build=$1
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

mode() { stat -c %a "$1"; }

# ---- a plain prefix
prefix=$tmp/prefix
cmake --install "$build" --component runtime --prefix "$prefix" >"$tmp/install.log" 2>&1 ||
  { cat "$tmp/install.log"; fail "cmake --install --prefix"; }
units=$prefix/lib/systemd/system
for f in bin/tallybot lib/systemd/system/tallybot.service lib/systemd/system/tallybot@.service lib/systemd/system/tallybot-user@.service \
         lib/systemd/system/tallybot-backup@.service lib/systemd/system/tallybot-backup@.timer \
         share/doc/tallybot/README.md share/doc/tallybot/examples/config.toml share/man/man1/tallybot.1.gz; do
  [ -f "$prefix/$f" ] || fail "$f not installed under the prefix"
done
[ -x "$prefix/bin/tallybot" ] || fail "bin/tallybot not executable"
[ "$(mode "$prefix/share/doc/tallybot/examples/config.toml")" = 644 ] || fail "example config.toml not 0644"
grep -q '^token = "REPLACE-' "$prefix/share/doc/tallybot/examples/config.toml" || fail "example config holds no placeholder"
for unit in tallybot.service tallybot@.service; do
  grep -qx "ExecStart=$prefix/bin/tallybot" "$units/$unit" || fail "$unit: ExecStart is not the installed binary"
done
[ "$("$prefix/bin/tallybot" --version | head -n 1)" = "tallybot $(cat "$build/version.txt")" ] ||
  fail "installed binary's --version"

# ---- DESTDIR with the package's /usr prefix: units under /lib/systemd/system
root=$tmp/root
DESTDIR=$root cmake --install "$build" --component runtime --prefix /usr >"$tmp/install.log" 2>&1 ||
  { cat "$tmp/install.log"; fail "DESTDIR install"; }
for f in usr/bin/tallybot lib/systemd/system/tallybot.service lib/systemd/system/tallybot@.service lib/systemd/system/tallybot-user@.service \
         usr/share/doc/tallybot/README.md usr/share/doc/tallybot/examples/config.toml; do
  [ -f "$root/$f" ] || fail "$f not under DESTDIR"
done
grep -qx "ExecStart=/usr/bin/tallybot" "$root/lib/systemd/system/tallybot.service" || fail "DESTDIR unit's ExecStart"
[ -z "$(find "$root" -path "$root/usr" -prune -o -path "$root/lib" -prune -o -print | sed 1d)" ] ||
  fail "files outside usr/ and lib/ under DESTDIR"

# ---- the units, as installed
if ! command -v systemd-analyze >/dev/null 2>&1; then
  echo "systemd-analyze not found: unit checks skipped"
  exit 77
fi
for unit in tallybot.service tallybot@.service tallybot-user@.service tallybot-backup.service tallybot-backup@.service \
            tallybot-backup.timer tallybot-backup@.timer; do
  out=$(cd "$units" && systemd-analyze verify "./$unit" 2>&1) || { echo "$out"; fail "$unit: verify failed"; }
  [ -z "$out" ] || { echo "$out"; fail "$unit: verify printed warnings"; }
  case $unit in *.timer) continue ;; esac
  score=$(systemd-analyze security --offline=yes --threshold=15 "$units/$unit" 2>&1) ||
    { echo "$score"; fail "$unit: exposure above 1.5"; }
  echo "$score" | grep 'Overall exposure level'
done
# A backup unit runs as its bot's user in its bot's directory (another user
# would have systemd hand the directory over to it), with the same binary.
for pair in tallybot.service:tallybot-backup.service tallybot@.service:tallybot-backup@.service; do
  bot=${pair%%:*} backup=${pair#*:}
  for key in User StateDirectory WorkingDirectory; do
    want=$(grep "^$key=" "$units/$bot" || echo "User=tallybot")  # tallybot.service's user is its name
    [ "$(grep "^$key=" "$units/$backup")" = "$want" ] || fail "$backup: $key is not $bot's ($want)"
  done
  grep -qxF "ExecStart=$prefix/bin/tallybot --backup-dir backups --keep \${TALLYBOT_BACKUP_KEEP}" "$units/$backup" ||
    fail "$backup: ExecStart"
done
# The check above is only worth something if verify does notice a missing binary.
rm "$prefix/bin/tallybot"
if (cd "$units" && systemd-analyze verify ./tallybot.service) >/dev/null 2>&1; then
  fail "verify passed without the binary"
fi
echo "install and units: ok"
