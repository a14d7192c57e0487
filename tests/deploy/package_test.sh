#!/bin/sh
# Builds the Debian package from the build tree into a temp dir and checks it:
# its name and version (the build's), the files it holds (runtime only: no
# tests, no benchmarks), a stripped binary, the units' ExecStart and state
# directories, the maintainer scripts and the library dependencies, the manual
# page against --help; then lintian, and hardening-check on the binary as
# installed.
# Usage: package_test.sh BUILD_DIR HARDENED
# HARDENED: 1 for a build with the hardening flags (TALLYBOT_HARDENING, and not
# a Debug build, which has no _FORTIFY_SOURCE), 0 to leave hardening-check out.
set -eu
build=$1
hardened=$2
version=$(cat "$build/version.txt")
for tool in cpack dpkg-deb dpkg-shlibdeps file; do
  if ! command -v "$tool" >/dev/null 2>&1; then
    echo "$tool not found: package check skipped"
    exit 77
  fi
done
for tool in lintian hardening-check; do
  command -v "$tool" >/dev/null 2>&1 || { echo "FAIL: $tool not found: scripts/install-deps --test installs it" >&2; exit 1; }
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
-rw-r--r-- ./usr/share/doc/tallybot/examples/config.toml
-rw-r--r-- ./usr/share/doc/tallybot/examples/alerts.yml
-rw-r--r-- ./usr/share/doc/tallybot/copyright
-rw-r--r-- ./usr/share/doc/tallybot/changelog.gz
-rw-r--r-- ./usr/share/man/man1/tallybot.1.gz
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
[ "$("$tmp/x/usr/bin/tallybot" --version | head -n 1)" = "tallybot $version" ] || fail "packaged binary's --version"

# The changelog's entry and the manual page are this build's; every option
# --help names is in the page.
[ "$(zcat "$tmp/x/usr/share/doc/tallybot/changelog.gz" | head -n 1)" = "tallybot ($version) unstable; urgency=medium" ] ||
  fail "changelog: $(zcat "$tmp/x/usr/share/doc/tallybot/changelog.gz" | head -n 1)"
page=$(zcat "$tmp/x/usr/share/man/man1/tallybot.1.gz")
printf '%s\n' "$page" | grep -q "^\.TH TALLYBOT 1 .*\"tallybot $version\"" || fail "manual page's title: $(printf '%s\n' "$page" | grep '^\.TH')"
options=$("$tmp/x/usr/bin/tallybot" --help | grep -o -- '--[a-z][a-z-]*' | sort -u)
[ -n "$options" ] || fail "--help names no option"
for option in $options; do
  printf '%s\n' "$page" | grep -qF -- "$(echo "$option" | sed 's/-/\\-/g')" || fail "manual page lacks $option"
done

# lintian: errors and warnings fail (the README names any that are overridden).
lintian --fail-on error,warning --no-tag-display-limit "$deb" >"$tmp/lintian.log" 2>&1 ||
  { cat "$tmp/lintian.log"; fail "lintian"; }
if [ "$hardened" != 1 ]; then
  echo "package $(basename "$deb"): ok (a build without the hardening flags: hardening-check left out)"
  exit 0
fi
# The binary as installed: PIE, stack protector, fortified calls, RELRO and
# immediate binding. Its CET mark (IBT, SHSTK) is not asked for: the linker
# keeps it only when every input has it, and Debian 12's C library start files
# (Scrt1.o, crti.o, crtn.o) have none, so no binary linked here carries it.
# What -fcf-protection does is checked where it shows: in every object of the
# bot's own code.
hardening-check --nocfprotection "$tmp/x/usr/bin/tallybot" >"$tmp/hardening.log" 2>&1 ||
  { cat "$tmp/hardening.log"; fail "hardening-check"; }
cat "$tmp/hardening.log"
objects=$(find "$build/src" "$build/proto" -name '*.o')
[ -n "$objects" ] || fail "no object files under $build/src"
for o in $objects; do
  readelf -n "$o" | grep -q 'Properties: x86 feature: IBT, SHSTK' || fail "$o has no CET mark (-fcf-protection)"
done
echo "CET marks: $(echo "$objects" | wc -l) objects"
echo "package $(basename "$deb"): ok"
