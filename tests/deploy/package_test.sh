#!/bin/sh
# Builds the Debian package from the build tree into a temp dir and checks it:
# its name, the files it holds (runtime only: no tests, no benchmarks), a
# stripped binary, the units' ExecStart and state directories, the maintainer
# scripts and the library dependencies.
# Usage: package_test.sh BUILD_DIR VERSION
set -eu
build=$1
version=$2
for tool in cpack dpkg-deb dpkg-shlibdeps file; do
  if ! command -v "$tool" >/dev/null 2>&1; then
    echo "$tool not found: package check skipped"
    exit 77
  fi
done
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

cpack --config "$build/CPackConfig.cmake" -B "$tmp/out" >"$tmp/cpack.log" 2>&1 || { cat "$tmp/cpack.log"; fail "cpack"; }
arch=$(dpkg --print-architecture)
deb=$tmp/out/tallybot_${version}_${arch}.deb
[ -f "$deb" ] || { ls "$tmp/out"; fail "no $(basename "$deb")"; }

# Every file in it, with its mode.
dpkg-deb -c "$deb" | awk '$1 !~ /^d/ { print $1, $6 }' | sort >"$tmp/files"
cat >"$tmp/expected" <<LIST
-rw------- ./usr/share/doc/tallybot/examples/config.toml
-rw-r--r-- ./usr/share/doc/tallybot/examples/alerts.yml
-rw-r--r-- ./lib/systemd/system/tallybot.service
-rw-r--r-- ./lib/systemd/system/tallybot@.service
-rw-r--r-- ./lib/systemd/system/tallybot-user@.service
-rw-r--r-- ./lib/systemd/system/tallybot-backup.service
-rw-r--r-- ./lib/systemd/system/tallybot-backup.timer
-rw-r--r-- ./lib/systemd/system/tallybot-backup@.service
-rw-r--r-- ./lib/systemd/system/tallybot-backup@.timer
-rw-r--r-- ./usr/share/doc/tallybot/README.md
-rwxr-xr-x ./usr/bin/tallybot
LIST
sort -o "$tmp/expected" "$tmp/expected"
diff -u "$tmp/expected" "$tmp/files" || fail "package contents"

[ "$(dpkg-deb -f "$deb" Package)" = tallybot ] || fail "Package"
[ "$(dpkg-deb -f "$deb" Version)" = "$version" ] || fail "Version"
[ "$(dpkg-deb -f "$deb" Architecture)" = "$arch" ] || fail "Architecture"
[ -n "$(dpkg-deb -f "$deb" Maintainer)" ] || fail "Maintainer"
depends=$(dpkg-deb -f "$deb" Depends)
echo "Depends: $depends"
for lib in libc6 libstdc++6 libssl3 libcurl4 libprotobuf32 libsqlite3-0 libsystemd0; do
  echo "$depends" | tr ',' '\n' | grep -q "^ *$lib\( \|$\)" || fail "Depends lacks $lib"
done

# The maintainer scripts, executable and parsable.
dpkg-deb -e "$deb" "$tmp/control"
for script in postinst prerm postrm; do
  [ -x "$tmp/control/$script" ] || fail "$script missing or not executable"
  sh -n "$tmp/control/$script" || fail "$script does not parse"
done

dpkg-deb -x "$deb" "$tmp/x"
file "$tmp/x/usr/bin/tallybot" | grep -q ', stripped' || { file "$tmp/x/usr/bin/tallybot"; fail "binary not stripped"; }
grep -qx 'ExecStart=/usr/bin/tallybot' "$tmp/x/lib/systemd/system/tallybot.service" || fail "ExecStart"
grep -qx 'ExecStart=/usr/bin/tallybot' "$tmp/x/lib/systemd/system/tallybot@.service" || fail "ExecStart (template)"
grep -qxF 'ExecStart=/usr/bin/tallybot --backup-dir backups --keep ${TALLYBOT_BACKUP_KEEP}' \
  "$tmp/x/lib/systemd/system/tallybot-backup@.service" || fail "ExecStart (backup template)"
# Sibling state directories: the template's never lie inside the plain unit's.
grep -qx 'StateDirectory=tallybot' "$tmp/x/lib/systemd/system/tallybot.service" || fail "StateDirectory"
grep -qx 'StateDirectory=tallybot-%i' "$tmp/x/lib/systemd/system/tallybot@.service" || fail "StateDirectory (template)"
[ "$("$tmp/x/usr/bin/tallybot" --version)" = "tallybot $version" ] || fail "packaged binary's --version"
echo "package $(basename "$deb"): ok"
