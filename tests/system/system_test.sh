#!/bin/bash
# The units under a real systemd: a Debian 12 root file system made with
# mmdebstrap, booted with systemd-nspawn, the bot installed from its package
# as an operator does and driven against chat-sim in the container's network
# namespace. See tests/system/README.md for what it proves and what it needs.
# Usage: system_test.sh BUILD_DIR VERSION_FILE CHAT_SIM  (VERSION_FILE: the build's version.txt)
# Exit status 77 (skipped) only when this machine cannot run a container.
set -euo pipefail
shopt -s extglob

build=$(cd "$1" && pwd)
version=$(cat "$2")
chatsim=$3
# Seconds; ctest's TIMEOUT (600) kills without cleanup, which may take a minute.
limit=${TALLYBOT_SYSTEM_TEST_LIMIT:-480}
sources=${TALLYBOT_SYSTEM_TEST_SOURCES:-/etc/apt/sources.list.d/debian.sources}
[ -f "$sources" ] || sources=/etc/apt/sources.list

cache=$build/system-test
# The run's files (the unpacked root file system among them) in memory where
# there is /dev/shm: unpacking and removing them on a disk takes long.
work=$cache/run
if [ -d /dev/shm ] && [ -w /dev/shm ]; then
  work=/dev/shm/tallybot-system-$(echo "$build" | sha256sum | cut -c1-12)
fi
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"

# ---- can this machine run a container at all? (the only reason to skip)
[ "$(id -u)" = 0 ] || skip "systemd-nspawn needs root (id -u: $(id -u))"
for tool in mmdebstrap systemd-nspawn nsenter cpack dpkg-deb sqlite3; do
  command -v "$tool" >/dev/null || fail "$tool not found: scripts/install-deps --test installs it"
done
[ -x "$chatsim" ] || fail "no chat-sim at $chatsim"
if ! probe=$(systemd-nspawn -q -D / --volatile=yes --register=no --keep-unit --private-network /bin/true 2>&1); then
  skip "systemd-nspawn cannot start a container here (systemd-nspawn -D / --volatile=yes /bin/true): $probe"
fi

# ---- leftovers of a run that was killed: only processes that name its files
own_pid() {  # own_pid FILE TEXT: the pid in FILE if that process's command line holds TEXT
  local pid
  pid=$(cat "$1" 2>/dev/null) || return 1
  [ -n "$pid" ] && tr '\0' ' ' <"/proc/$pid/cmdline" 2>/dev/null | grep -qF -- "$2" && echo "$pid"
}
if [ -d "$work" ]; then
  if pid=$(own_pid "$work/nspawn.pid" "$work/root"); then
    init=$(cat "$work/init.pid" 2>/dev/null || true)
    [ -n "$init" ] && kill -KILL "$init" 2>/dev/null || true
    kill -KILL "$pid" 2>/dev/null || true
  fi
  if pid=$(own_pid "$work/chat-sim.pid" "--serve"); then kill -KILL "$pid" 2>/dev/null || true; fi
  if pid=$(own_pid "$work/mmdebstrap.pid" mmdebstrap); then kill -TERM "$pid" 2>/dev/null || true; fi
  sleep 1
  rm -rf --one-file-system "$work"
fi
mkdir -p "$work"

# ---- the end, however it comes: the container, chat-sim and the guard go
nspawn_pid= init= sim_pid= guard_pid= mm_pid=
cleanup() {
  local status=$?
  set +e
  trap '' TERM INT HUP  # the guard's signal, or a second one, must not cut the cleanup short
  trap - EXIT
  if [ -n "$guard_pid" ]; then
    kill $(ps -o pid= --ppid "$guard_pid") "$guard_pid" 2>/dev/null
  fi
  if [ "$status" != 0 ] && [ "$status" != 77 ] && [ -n "$init" ] && [ -d "/proc/$init" ]; then
    echo "---- journal of the bot's units" >&2
    nsenter -t "$init" -a journalctl --no-pager -o short-monotonic -u 'tallybot*' 2>&1 | tail -n 150 >&2
    echo "---- chat-sim's log" >&2
    tail -n 40 "$work/chat-sim.log" >&2
  fi
  if [ -n "$mm_pid" ] && kill -TERM "$mm_pid" 2>/dev/null; then  # it cleans up after itself on TERM
    for _ in $(seq 300); do kill -0 "$mm_pid" 2>/dev/null || break; sleep 0.2; done
    kill -KILL "$mm_pid" 2>/dev/null
  fi
  if [ -n "$sim_pid" ]; then
    exec {SIM_IN}>&-
    for _ in 1 2 3 4 5 6 7 8 9 10; do kill -0 "$sim_pid" 2>/dev/null || break; sleep 0.2; done
    kill -KILL "$sim_pid" 2>/dev/null
  fi
  if [ -n "$nspawn_pid" ] && kill -0 "$nspawn_pid" 2>/dev/null; then
    # The root file system is thrown away: no halt, its init killed ends
    # every process of the container, and nspawn with it.
    [ -n "$init" ] && kill -KILL "$init" 2>/dev/null
    for _ in $(seq 50); do kill -0 "$nspawn_pid" 2>/dev/null || break; sleep 0.2; done
    kill -KILL "$nspawn_pid" 2>/dev/null
  fi
  wait 2>/dev/null
  say "container gone"
  rm -rf --one-file-system "$work" "$cache/include"
  say "done (status $status)"
  exit "$status"
}
trap cleanup EXIT
trap 'exit 1' TERM INT HUP

# A deadline of our own: past it the container and chat-sim are killed, so
# whatever waits on them returns, and the script ends through cleanup.
# Should this script itself be killed, the guard still ends this run's
# container, and leaves a later run's alone.
run_id=$$-$began
echo "$run_id" >"$work/run.id"
(
  sleep "$limit"
  [ "$(cat "$work/run.id" 2>/dev/null)" = "$run_id" ] || exit 0
  echo "FAIL: the test's own deadline of ${limit} s passed" >&2
  for f in init chat-sim nspawn; do
    pid=$(cat "$work/$f.pid" 2>/dev/null) && kill -KILL "$pid" 2>/dev/null
  done
  pid=$(cat "$work/mmdebstrap.pid" 2>/dev/null) && kill -TERM "$pid" 2>/dev/null
  kill -TERM $$ 2>/dev/null
) &
guard_pid=$!

# ---- two packages: this build, and a newer build of it (a higher version)
say "building the packages"
newer=${version}+1
cpack --config "$build/CPackConfig.cmake" -B "$work/pkg" >"$work/cpack.log" 2>&1 &
p1=$!
cpack --config "$build/CPackConfig.cmake" -B "$work/pkg-newer" -D CPACK_PACKAGE_VERSION="$newer" \
  >"$work/cpack-newer.log" 2>&1 &
p2=$!
wait "$p1" || { cat "$work/cpack.log"; fail "cpack"; }
wait "$p2" || { cat "$work/cpack-newer.log"; fail "cpack of the newer build"; }
arch=$(dpkg --print-architecture)
deb=$work/pkg/tallybot_${version}_${arch}.deb
deb_newer=$work/pkg-newer/tallybot_${newer}_${arch}.deb
[ -f "$deb" ] && [ -f "$deb_newer" ] || fail "cpack made no $(basename "$deb") or $(basename "$deb_newer")"

# ---- the root file system, made once per set of the package's dependencies
# mmdebstrap installs the package on a clean Debian 12, so apt resolves its
# Depends; the package itself is purged again, and installed in the booted
# system below. The tarball is kept while the Depends, the mirror and these
# options stay the same.
# Unshare mode keeps mmdebstrap's mounts in a namespace of its own: a killed
# run leaves nothing mounted.
mm_options=(--mode=unshare --variant=apt --format=tar --include=systemd --dpkgopt=force-unsafe-io
            --skip=essential/unlink)
key=$( { echo "${mm_options[*]}"; dpkg-deb -f "$deb" Depends Pre-Depends; cat "$sources"; } | sha256sum | cut -c1-16)
tarball=$cache/debian12-$key.tar
if [ -f "$tarball" ]; then
  say "root file system: cached $(basename "$tarball")"
else
  say "root file system: mmdebstrap (Debian 12, from $sources)"
  rm -f "$cache"/debian12-*.tar "$cache"/debian12-*.tar.part
  mkdir -p "$cache/apt-archives" "$cache/include"
  # Not under /dev/shm: mmdebstrap mounts the chroot's own /dev over that path.
  cp "$deb" "$cache/include/"
  t=$(ms)
  # In the background, so that the deadline's signal is taken while it runs.
  TMPDIR=$work mmdebstrap "${mm_options[@]}" --include="$cache/include/$(basename "$deb")" \
    --hook-dir=/usr/share/mmdebstrap/hooks/file-mirror-automount \
    --setup-hook='mkdir -p "$1"/var/cache/apt/archives/' \
    --setup-hook="sync-in $cache/apt-archives /var/cache/apt/archives/" \
    --customize-hook="sync-out /var/cache/apt/archives $cache/apt-archives" \
    --customize-hook='chroot "$1" dpkg --purge tallybot' \
    bookworm "$tarball.part" "$sources" >"$work/mmdebstrap.log" 2>&1 &
  mm_pid=$!
  echo "$mm_pid" >"$work/mmdebstrap.pid"
  wait "$mm_pid" || { tail -n 40 "$work/mmdebstrap.log"; fail "mmdebstrap"; }
  mm_pid=
  rm "$work/mmdebstrap.pid"
  mv "$tarball.part" "$tarball"
  say "mmdebstrap took $(( ($(ms) - t) / 1000 )) s"
fi

root=$work/root
mkdir "$root"
tar -C "$root" --numeric-owner --xattrs --xattrs-include='*' -xpf "$tarball"
# A server's usual /etc/hosts, with the proxy's name; no lookup leaves the container.
printf '127.0.0.1 localhost\n::1 localhost\n127.0.0.1 chat-sim.internal\n' >"$root/etc/hosts"
printf 'nameserver 127.0.0.1\n' >"$root/etc/resolv.conf"
cp "$deb" "$deb_newer" "$root/root/"

# ---- boot
say "booting"
systemd-nspawn -q -D "$root" --boot --register=no --keep-unit --private-network --console=read-only \
  >"$work/console.log" 2>&1 &
nspawn_pid=$!
echo "$nspawn_pid" >"$work/nspawn.pid"
# The container's init: nspawn's child that is PID 1 in its own namespace
# (a helper child comes and goes before it).
init=
for _ in $(seq 100); do
  for pid in $(ps -o pid= --ppid "$nspawn_pid"); do
    [[ $(grep '^NSpid:' "/proc/$pid/status" 2>/dev/null) =~ [[:space:]]1$ ]] && init=$pid
  done
  [ -n "$init" ] && break
  kill -0 "$nspawn_pid" 2>/dev/null || { cat "$work/console.log"; fail "systemd-nspawn ended"; }
  sleep 0.1
done
[ -n "$init" ] || fail "no init in the container"
echo "$init" >"$work/init.pid"

# Runs a command in the container, as root, with a clean environment.
IN() {
  nsenter -t "$init" -a env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin LANG=C.UTF-8 SYSTEMD_PAGER= \
    DEBIAN_FRONTEND=noninteractive "$@"
}
# Early in the boot systemctl cannot ask yet ("offline", no socket); then
# --wait waits for the boot to end.
for _ in $(seq 200); do
  state=$(timeout 60 nsenter -t "$init" -a systemctl is-system-running --wait 2>&1 || true)
  [[ $state == offline || $state == *"Failed to connect"* ]] || break
  sleep 0.2
done
case $state in
  running) ;;
  degraded) say "booted degraded: $(IN systemctl --failed --no-legend --plain | tr '\n' ' ')" ;;
  *) tail -n 30 "$work/console.log"; fail "the container did not boot: $state" ;;
esac
say "booted: $(IN systemctl --version | head -n 1)"

# ---- chat-sim in the container's network namespace
coproc SIM { TMPDIR=$work exec nsenter -t "$init" -n "$chatsim" --serve 2>"$work/chat-sim.log"; }
sim_pid=$SIM_PID
echo "$sim_pid" >"$work/chat-sim.pid"
SIM_IN=${SIM[1]}
SIM_OUT=${SIM[0]}
read -r -t 10 -u "$SIM_OUT" ready || fail "chat-sim did not start: $(cat "$work/chat-sim.log")"
[[ $ready =~ ^ready\ http-proxy=http://127\.0\.0\.1:([0-9]+)\ .*\ ca=(.*)$ ]] || fail "chat-sim said: $ready"
proxy_port=${BASH_REMATCH[1]}
cp "${BASH_REMATCH[2]}" "$root/etc/chat-sim-ca.pem"

# ping_pong CONN CHAT N: "ping" in CHAT answered with the N-th reply there.
ping_pong() {
  sim push "$1" "$2" 2 ping
  sim reply "$2" "$3" 10000
  [ "$answer" = pong ] || fail "ping in $2 answered: $answer"
}

main_pid() { IN systemctl show -p MainPID --value "$1"; }
invocation() { IN systemctl show -p InvocationID --value "$1"; }
# What one run of the bot wrote, without the time stamps.
bot_log() {
  IN journalctl --no-pager -o cat "_SYSTEMD_INVOCATION_ID=$1" |
    sed -E 's#^[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} ##'
}
# The file a process runs, as device:inode.
exe_id() { IN stat -L -c %d:%i "/proc/$1/exe"; }
status_line() { IN systemctl status --no-pager "$1" | sed -n 's/^ *Status: //p'; }
wait_status() {  # wait_status UNIT TEXT: the status line holds TEXT within 5 s
  for _ in $(seq 50); do
    [[ $(status_line "$1") == *"$2"* ]] && return
    sleep 0.1
  done
  fail "$1: status line is '$(status_line "$1")', without '$2'"
}

# ---- install as the README says: the package, config.toml, a proxy drop-in
say "installing $(basename "$deb")"
IN apt-get install -y -q "/root/$(basename "$deb")" >"$work/apt.log" 2>&1 || { cat "$work/apt.log"; fail "apt-get install"; }
for unit in tallybot@.service tallybot.service; do
  mkdir -p "$root/etc/systemd/system/$unit.d"
  printf '[Service]\nEnvironment=HTTPS_PROXY=http://chat-sim.internal:%s\nEnvironment=SSL_CERT_FILE=/etc/chat-sim-ca.pem\n' \
    "$proxy_port" >"$root/etc/systemd/system/$unit.d/proxy.conf"
done
IN systemctl daemon-reload
setup_account() {  # setup_account DIR USERID
  IN install -d -m 0700 "$1"
  IN install -m 0600 /usr/share/doc/tallybot/examples/config.toml "$1/config.toml"
  IN sed -i "s/REPLACE-WITH-THE-BOT-TOKEN/token-$2/; s/REPLACE-WITH-THE-BOT-USER-ID/$2/" "$1/config.toml"
}
setup_account /var/lib/tallybot-x bot-x
setup_account /var/lib/tallybot bot-main

# ---- tallybot@x: start, status, counting, ping, a dropped gateway
t=$(ms)
IN systemctl start tallybot@x
start_ms=$(( $(ms) - t ))
sim login bot-x -1 5000; conn_x=$answer
say "tallybot@x started in ${start_ms} ms (login on gateway connection $conn_x)"
wait_status tallybot@x "已连接; 已计数0条消息"
for i in 1 2 3 4 5; do sim push "$conn_x" g1 2 "hello $i"; done
ping_pong "$conn_x" g1 1
sim push "$conn_x" g1 2 菜单
sim reply g1 2 10000
[[ $answer == *"当前群消息计数: 7"* ]] || fail "menu after 7 messages: $answer"
wait_status tallybot@x "已连接; 已计数7条消息"
say "status: $(status_line tallybot@x)"

t=$(ms)
sim drop "$conn_x"
sim login bot-x "$conn_x" 30000; conn_x=$answer
say "dropped gateway: logged in again after $(( $(ms) - t )) ms"
ping_pong "$conn_x" g2 1
inv_x=$(invocation tallybot@x)
bot_log "$inv_x" | grep -qx '重新连接成功' || fail "no 重新连接成功 in the journal"
# The progress text on a line of its own, the first log line on the next.
bot_log "$inv_x" | grep -qx '正在尝试连接\.\.\.' || fail "正在尝试连接... not on a line of its own: $(bot_log "$inv_x" | head -n 3)"

# ---- systemctl reload under a steady stream: the new account logs in on a
# fresh connection before the command returns, the same process counts on,
# and every message the gateway wrote is counted once. A file that does not
# load fails the reload and changes nothing.
IN sed -i 's/"token-bot-x"/"token-bot-x2"/; s/"bot-x"/"bot-x2"/' /var/lib/tallybot-x/config.toml
pid_before=$(main_pid tallybot@x)
sim stream r1 2
sleep 1
t=$(ms)
IN systemctl reload tallybot@x || fail "systemctl reload tallybot@x failed: $(bot_log "$inv_x" | tail -n 3)"
reload_ms=$(( $(ms) - t ))
# Already there when the command returned: a short wait is only chat-sim's read.
sim login bot-x2 "$conn_x" 2000; conn_x=$answer
sleep 1
sim stream-stop
read -r pushed written <<<"$answer"
(( written > 100 )) || fail "the stream wrote only $written messages"
[ "$(main_pid tallybot@x)" = "$pid_before" ] || fail "the reload restarted the bot"
[ "$(IN systemctl is-active tallybot@x)" = active ] || fail "tallybot@x is $(IN systemctl is-active tallybot@x) after the reload"
sleep 1  # the last messages written are counted before the menu reads the count
sim push "$conn_x" r1 2 菜单
sim reply r1 1 10000
[[ $answer == *"当前群消息计数: $(( written + 1 ))"* ]] || fail "after the reload: '$answer', with $written messages written"
# grep reads to the end (no -q): the log is long now, and an early exit would
# fail the pipeline on the writer's SIGPIPE.
bot_log "$inv_x" | grep -x '配置已重新加载: 账号已更新' >/dev/null ||
  fail "no 配置已重新加载 line: $(bot_log "$inv_x" | grep -e 重新 | tail -n 3)"
IN journalctl --no-pager -o cat -u tallybot@x | grep '^Reloaded tallybot' >/dev/null || fail "systemd did not log the reload"
say "systemctl reload under load: ${reload_ms} ms; $written messages written by the gateway, all counted ($pushed pushed)"

# Written in place, as sudoedit does: the file stays the bot's user's.
IN cp -p /var/lib/tallybot-x/config.toml /root/config.toml.good
IN sh -c 'printf "[account\n" >/var/lib/tallybot-x/config.toml'
IN systemctl reload tallybot@x 2>/dev/null && fail "a reload of a file that does not load succeeded"
[ "$(main_pid tallybot@x)" = "$pid_before" ] || fail "the failed reload restarted the bot"
[ "$(IN systemctl is-active tallybot@x)" = active ] || fail "tallybot@x is $(IN systemctl is-active tallybot@x) after a failed reload"
IN journalctl --no-pager -o cat -p err "_SYSTEMD_INVOCATION_ID=$inv_x" | grep '重新加载配置失败: toml: config.toml:1:' >/dev/null ||
  fail "no 重新加载配置失败 line at err: $(bot_log "$inv_x" | tail -n 3)"
IN sh -c 'cat /root/config.toml.good >/var/lib/tallybot-x/config.toml'
ping_pong "$conn_x" r2 1

# ---- tallybot.service beside it, after the instance ran; its readiness waits for the login
sim upgrade-delay 2000
t=$(ms)
IN systemctl start tallybot.service
start_main_ms=$(( $(ms) - t ))
sim login bot-main -1 5000; conn_main=$answer
sim upgrade-delay 0
# A unit that said it was ready before its login would be back at once.
(( start_main_ms >= 2000 )) || fail "systemctl start returned after ${start_main_ms} ms, before the delayed login"
say "tallybot.service started in ${start_main_ms} ms with the upgrade answered 2000 ms late"
ping_pong "$conn_main" m1 1
# And the other order: an instance started while tallybot.service runs.
setup_account /var/lib/tallybot-y bot-y
IN systemctl start tallybot@y
sim login bot-y -1 5000
[ "$(IN systemctl is-active tallybot.service tallybot@x.service tallybot@y.service | tr '\n' ' ')" = "active active active " ] ||
  fail "not all three running"

# One user per instance: x and y run as different uids, and y's user cannot
# stop x (as a compromised bot would try), though it may signal its own.
proc_uid() { IN sed -n 's/^Uid:\t\([0-9]*\).*/\1/p' "/proc/$1/status"; }
pid_x=$(main_pid tallybot@x)
pid_y=$(main_pid tallybot@y)
uid_x=$(proc_uid "$pid_x")
uid_y=$(proc_uid "$pid_y")
[ "$uid_x" != "$uid_y" ] || fail "tallybot@x and tallybot@y both run as uid $uid_x"
as_y() { IN setpriv --reuid="$uid_y" --regid="$uid_y" --clear-groups sh -c "$1" 2>&1; }
if out=$(as_y "kill -STOP $pid_x"); then fail "y's user stopped tallybot@x"; fi
[[ $out == *"Operation not permitted"* ]] || fail "kill -STOP as y's user: $out"
[ "$(IN sed -n 's/^State:\t\(.\).*/\1/p' "/proc/$pid_x/status")" != T ] || fail "tallybot@x was stopped"
as_y "kill -0 $pid_y" >/dev/null || fail "y's user cannot signal its own bot: the check above proves nothing"
for unit in x y; do
  IN sh -c "tr '\\0' '\\n' </proc/$(main_pid "tallybot@$unit")/environ" | grep -qx "USER=tallybot-$unit" ||
    fail "tallybot@$unit does not run as tallybot-$unit"
done
say "tallybot@x runs as $uid_x, tallybot@y as $uid_y: y's user may not signal x"
IN systemctl stop tallybot@y


# Each state directory belongs to the dynamic user its bot runs as, side by
# side under /var/lib (systemd moved the directories made before the first
# start into /var/lib/private and left links).
check_owner() {  # check_owner UNIT DIR
  local pid uid owner
  pid=$(main_pid "$1")
  uid=$(IN sed -n 's/^Uid:\t\([0-9]*\).*/\1/p' "/proc/$pid/status")
  [ "$(IN readlink "/var/lib/$2")" = "private/$2" ] || fail "/var/lib/$2 is no link to private/$2"
  owner=$(IN stat -c %u "/var/lib/private/$2/data.db")
  [ "$owner" = "$uid" ] || fail "$2/data.db belongs to $owner, the bot runs as $uid"
  (( uid >= 61184 && uid <= 65519 )) || fail "$1 runs as $uid, not a dynamic user"
  echo "$uid"
}
uid_x=$(check_owner tallybot@x.service tallybot-x)
uid_main=$(check_owner tallybot.service tallybot)
IN test -f /var/lib/tallybot-x/config.toml || fail "config.toml not kept in /var/lib/tallybot-x"
say "data.db: tallybot-x owned by $uid_x, tallybot by $uid_main"

# ---- a newer package over the running bots: both end up on the new binary
old_pid_x=$(main_pid tallybot@x)
old_exe=$(exe_id "$old_pid_x")
old_inv_x=$inv_x
t=$(ms)
IN apt-get install -y -q "/root/$(basename "$deb_newer")" >"$work/apt.log" 2>&1 ||
  { cat "$work/apt.log"; fail "apt-get install of the newer package"; }
say "upgraded to $newer in $(( $(ms) - t )) ms"
[ "$(IN dpkg-query -W -f '${Version}' tallybot)" = "$newer" ] || fail "installed version"
new_exe=$(IN stat -c %d:%i /usr/bin/tallybot)
[ "$new_exe" != "$old_exe" ] || fail "the upgrade left /usr/bin/tallybot's inode as it was"
for unit in tallybot@x tallybot.service; do
  pid=$(main_pid "$unit")
  [ "$pid" != 0 ] || fail "$unit not running after the upgrade"
  [ "$(exe_id "$pid")" = "$new_exe" ] || fail "$unit runs $(IN readlink "/proc/$pid/exe"), not the new binary"
done
[ "$(main_pid tallybot@x)" != "$old_pid_x" ] || fail "tallybot@x was not restarted"
bot_log "$old_inv_x" | tail -n 1 | grep -qx '已退出' || fail "the old tallybot@x did not stop cleanly"
sim login bot-x "$conn_x" 10000; conn_x=$answer
sim login bot-main "$conn_main" 10000; conn_main=$answer
# data.db kept across the restart: the count goes on.
sim push "$conn_x" g1 2 菜单
sim reply g1 3 10000
[[ $answer == *"当前群消息计数: 8"* ]] || fail "menu after the restart: $answer"

# ---- the backup units beside the running bots: a copy in backups/, as the bot's user
IN systemctl enable --now tallybot-backup@x.timer tallybot-backup.timer >/dev/null 2>&1 ||
  fail "enabling the backup timers"
for timer in tallybot-backup@x.timer tallybot-backup.timer; do
  [ "$(IN systemctl is-active "$timer")" = active ] || fail "$timer is not active"
  [ -n "$(IN systemctl show -p NextElapseUSecRealtime --value "$timer")" ] || fail "$timer has no next run"
done
mkdir -p "$root/etc/systemd/system/tallybot-backup@x.service.d"
printf '[Service]\nEnvironment=TALLYBOT_BACKUP_KEEP=2\n' >"$root/etc/systemd/system/tallybot-backup@x.service.d/keep.conf"
IN systemctl daemon-reload
for i in 1 2 3; do
  IN systemctl start tallybot-backup@x.service || fail "tallybot-backup@x.service failed: $(IN journalctl --no-pager -o cat -u tallybot-backup@x | tail -n 3)"
  [ "$i" = 3 ] || sleep 1.1  # the copies are named by the second
done
IN systemctl start tallybot-backup.service || fail "tallybot-backup.service failed"
check_backups() {  # check_backups DIR BOT_UNIT N CHAT COUNT: N good copies in DIR/backups, the bot's own
  local copies uid f
  copies=$(cd "$root/var/lib/private/$1/backups" && ls)
  [ "$(wc -w <<<"$copies")" = "$3" ] || fail "$1/backups holds $(echo $copies), not $3 copies"
  uid=$(IN sed -n 's/^Uid:\t\([0-9]*\).*/\1/p' "/proc/$(main_pid "$2")/status")
  for f in $copies; do
    [[ $f =~ ^data-[0-9]{8}T[0-9]{6}Z\.db$ ]] || fail "$1/backups/$f: not a backup's name"
    f=$root/var/lib/private/$1/backups/$f
    [ "$(stat -c %u:%a "$f")" = "$uid:600" ] || fail "$f: owner and mode $(stat -c %u:%a "$f"), not $uid:600"
    [ "$(sqlite3 "$f" 'PRAGMA integrity_check')" = ok ] || fail "$f is not whole"
    [ "$(sqlite3 "$f" "select message_count from group_message_counts where group_id = '$4'")" = "$5" ] ||
      fail "$f does not hold $4's $5 messages"
  done
}
check_backups tallybot-x tallybot@x 2 g1 8
check_backups tallybot tallybot.service 1 m1 1
IN journalctl --no-pager -o cat -u tallybot-backup@x | grep -q '删除旧备份: backups/data-' ||
  fail "tallybot-backup@x removed no older copy"
say "backups: tallybot-backup@x kept 2 of 3 copies, tallybot-backup made 1, each whole and the bot's own"

# ---- at once: a stopped tallybot@x (watchdog, 60 s) and a fatal exit of
# tallybot.service (RestartSec, 60 s). The instance's RestartSec is cut to
# 1 s here: that check is about the watchdog, not about RestartSec.
mkdir -p "$root/etc/systemd/system/tallybot@x.service.d"
printf '[Service]\nRestartSec=1s\n' >"$root/etc/systemd/system/tallybot@x.service.d/restart.conf"
IN systemctl daemon-reload
pid_x=$(main_pid tallybot@x)
inv_main=$(invocation tallybot.service)
t_stop=$(ms)
IN sh -c "kill -STOP $pid_x"
t_reject=$(ms)
sim reject "$conn_main"
for _ in $(seq 50); do
  [ "$(IN systemctl show -p SubState --value tallybot.service)" = auto-restart ] && break
  sleep 0.1
done
[ "$(IN systemctl show -p SubState --value tallybot.service)" = auto-restart ] || fail "tallybot.service is not waiting to restart"
[ "$(IN systemctl show -p ExecMainStatus --value tallybot.service)" = 1 ] || fail "the fatal exit's status is not 1"
bot_log "$inv_main" | grep -qx '数据不合法，请检查账号数据是否正确' || fail "no fatal line for the refused account"
say "stopped tallybot@x, tallybot.service refused: waiting for watchdog and RestartSec"
sim login bot-x "$conn_x" 100000; conn_x=$answer
watchdog_ms=$(( $(ms) - t_stop ))
sim login bot-main "$conn_main" 100000; conn_main=$answer
fatal_ms=$(( $(ms) - t_reject ))
IN journalctl --no-pager -o cat -u tallybot@x | grep 'Watchdog timeout' >/dev/null || fail "no watchdog timeout in the journal"
say "watchdog: back ${watchdog_ms} ms after SIGSTOP; fatal exit: back ${fatal_ms} ms after the refusal"
(( watchdog_ms >= 29000 && watchdog_ms <= 75000 )) || fail "watchdog restart after ${watchdog_ms} ms, not 30 to 60 s (+1 s)"
(( fatal_ms >= 59000 && fatal_ms <= 75000 )) || fail "restart after ${fatal_ms} ms, not RestartSec's 60 s"
rm "$root/etc/systemd/system/tallybot@x.service.d/restart.conf"
IN systemctl daemon-reload
ping_pong "$conn_x" g3 1
ping_pong "$conn_main" m2 1

# ---- systemctl stop: exit 0, "已退出" last
stop_unit() {  # stop_unit UNIT: prints the time it took, in ms
  local inv t
  inv=$(invocation "$1")
  t=$(ms)
  IN systemctl stop "$1"
  echo $(( $(ms) - t ))
  [ "$(IN systemctl show -p Result --value "$1")" = success ] || fail "$1: stop result $(IN systemctl show -p Result --value "$1")"
  [ "$(IN systemctl show -p ExecMainStatus --value "$1")" = 0 ] || fail "$1: exit status not 0"
  bot_log "$inv" | grep -qx '收到退出信号，正在处理剩余消息' || fail "$1: no 收到退出信号 line"
  [ "$(bot_log "$inv" | tail -n 1)" = 已退出 ] || fail "$1: last line is not 已退出: $(bot_log "$inv" | tail -n 3)"
}
stop_x_ms=$(stop_unit tallybot@x)
stop_main_ms=$(stop_unit tallybot.service)
say "stopped: tallybot@x in ${stop_x_ms} ms, tallybot.service in ${stop_main_ms} ms"

# ---- the same with a filter that kills on a call it does not allow
printf '[Service]\nSystemCallErrorNumber=\n' >"$root/etc/systemd/system/tallybot@.service.d/strict.conf"
IN systemctl daemon-reload
[ "$(IN systemctl show -p SystemCallErrorNumber --value tallybot@x)" != 1 ] || fail "SystemCallErrorNumber still EPERM"
t=$(ms)
IN systemctl start tallybot@x
strict_start_ms=$(( $(ms) - t ))
sim login bot-x "$conn_x" 5000; conn_x=$answer
ping_pong "$conn_x" s1 1
sim drop "$conn_x"
sim login bot-x "$conn_x" 30000; conn_x=$answer
ping_pong "$conn_x" s2 1
strict_stop_ms=$(stop_unit tallybot@x)
say "strict filter: start ${strict_start_ms} ms, ping, reconnect, stop ${strict_stop_ms} ms"

# ---- nothing refused by the sandbox in all of it
journal=$(IN journalctl --no-pager -o cat -u 'tallybot*')
if refused=$(grep -E 'SIGSYS|31/SYS|EPERM|Operation not permitted|EAFNOSUPPORT|Address family not supported' <<<"$journal"); then
  fail "the sandbox refused a call: $refused"
fi
# ---- refused instance names
# A name that cannot become a user of its own fails at once, with a line
# saying why, and is not retried: never run as a shared user. Depending on
# the name and systemd's version, systemd refuses the unit's User= as it loads
# it, fails tallybot-user@NAME (a dependency failed), fails the start
# (217/USER), or runs it as the template's user, which the bot refuses (78).
for name in 'a:b' bob.smith; do
  unit="tallybot@$name.service"
  setup_account "/var/lib/tallybot-$name" "bot-$name"
  # A retry would come 1 s later, not 60 s: the wait below sees it.
  mkdir -p "$root/etc/systemd/system/$unit.d"
  printf '[Service]\nRestartSec=1s\n' >"$root/etc/systemd/system/$unit.d/restart.conf"
  IN systemctl daemon-reload
  IN systemctl start "$unit" >/dev/null 2>&1 && fail "$unit started"
  sleep 2
  for _ in $(seq 20); do
    [[ $(IN systemctl show -p SubState --value "$unit") == @(failed|dead) ]] && break
    sleep 0.1
  done
  state=$(IN systemctl show -p SubState -p NRestarts -p ExecMainStatus "$unit" | sort | tr '\n' ' ')
  why=$(IN journalctl --no-pager -o cat | grep -F "tallybot-$name" | grep -v '^Starting\|^Started\|^Accepting' | tail -n 1)
  say "$unit: $state: $why"
  [[ $state == *"NRestarts=0 SubState="@(failed|dead)" "* ]] || fail "$unit is not refused for good: $state"
  [[ $state == "ExecMainStatus="@(0|78|217)" "* ]] || fail "$unit ran: $state"
  [ -n "$why" ] || fail "$unit: no line in the journal says why"
  if [[ $state == "ExecMainStatus=78 "* ]]; then
    [[ $why == *"拒绝启动：单元要求以用户 tallybot-$name 运行"* ]] || fail "$unit: $why"
  fi
  if [ "$name" = bob.smith ]; then
    [[ $why == *"the user tallybot-bob.smith of its own for tallybot@bob.smith"* ]] || fail "$unit: $why"
  fi
  IN systemctl reset-failed "$unit" "tallybot-user@$name.service" 2>/dev/null || true
done

# ---- the journal's priorities
# What failed under -p err, what needs a look under -p warning, the lines of
# each message under neither. journald's rate limit counts each priority
# apart: the units' own limits let a flood through whole, and a tiny one drops
# a flood's per-message lines but never the others.
sim_flood() {  # sim_flood CONN N CHAT: N pushes in 10 chats CHAT0..CHAT9
  local i k
  # 5000 at a time, then their answers: all of them at once would fill the pipe of answers.
  for (( i = 0; i < $2; i += 5000 )); do
    for (( k = i; k < i + 5000 && k < $2; k++ )); do echo "push $1 $3$(( k % 10 )) 2 x"; done >&"$SIM_IN"
    for (( k = i; k < i + 5000 && k < $2; k++ )); do
      read -r -t 60 -u "$SIM_OUT" answer || fail "chat-sim did not answer push $k of $2"
      [ "$answer" = ok ] || fail "chat-sim: push -> $answer"
    done
  done
}
menu_count() {  # menu_count CONN CHAT N: the count the N-th answer in CHAT (a menu) shows
  sim push "$1" "$2" 2 菜单
  sim reply "$2" "$3" 60000
  [[ $answer =~ 当前群消息计数:\ ([0-9]+) ]] || fail "menu in $2 answered: $answer"
  echo "${BASH_REMATCH[1]}"
}
# The journal files' used ends and entries, summed (journal-def.h's header:
# tail_object_offset at byte 136, n_entries at 152); a rotation keeps the sums.
journal_mark() {
  IN sh -c 'journalctl --sync; for f in /var/log/journal/*/*.journal /run/log/journal/*/*.journal; do
              [ -f "$f" ] && od -A n -t u8 -w24 -j 136 -N 24 "$f"; done' |
    awk '{ used += $1; entries += $3 } END { print used, entries }'
}
journal_lines() {  # journal_lines INVOCATION TEXT [PRIORITY]: how many lines of that run hold TEXT
  IN journalctl --no-pager -o cat ${3:+-p "$3"} "_SYSTEMD_INVOCATION_ID=$1" | grep -cF -- "$2" || true
}

# The units' limits: a burst past journald's default (10,000 lines in 30 s a
# priority, at most 6 times that with free disk) is kept whole.
[ "$(IN systemctl show -p LogRateLimitBurst --value tallybot@x)" = 1000000 ] || fail "LogRateLimitBurst of tallybot@x"
IN systemctl start tallybot@x
sim login bot-x "$conn_x" 5000; conn_x=$answer
inv=$(invocation tallybot@x)
read -r used0 entries0 <<<"$(journal_mark)"
t=$(ms)
sim_flood "$conn_x" 25000 j
counted=$(menu_count "$conn_x" j0 1)
flood_ms=$(( $(ms) - t ))
[ "$counted" = 2501 ] || fail "menu in j0 after its 2500 messages shows $counted"
read -r used1 entries1 <<<"$(journal_mark)"
kept=$(journal_lines "$inv" '群聊消息计数+1, group_id=j')
[ "$kept" = 25001 ] || fail "the units' rate limit kept $kept of 25001 count lines (the menu's included)"
(( entries1 >= entries0 + 75000 )) || fail "the journal's entries went from $entries0 to $entries1"
say "journal: 25000 messages (75000 lines) in ${flood_ms} ms, all kept; $(( (used1 - used0) / (entries1 - entries0) )) bytes a line stored ($(( entries1 - entries0 )) entries, $(( used1 - used0 )) bytes)"
IN systemctl stop tallybot@x

# A burst of 100 lines in 60 s a priority, on an instance of its own (journald
# keeps a unit's count across its restarts, and the flood above wrote queue
# warnings by the thousand): a hold (warning) is kept, then a flood's info
# lines are dropped, and a dropped gateway (err) after them is kept.
setup_account /var/lib/tallybot-z bot-z
mkdir -p "$root/etc/systemd/system/tallybot@z.service.d"
printf '[Service]\nLogRateLimitIntervalSec=60s\nLogRateLimitBurst=100\n' >"$root/etc/systemd/system/tallybot@z.service.d/ratelimit.conf"
IN systemctl daemon-reload
IN systemctl start tallybot@z
sim login bot-z -1 5000; conn_z=$answer
inv=$(invocation tallybot@z)
# Another program's write lock on data.db (the host's sqlite3 on the same file):
# counting is held past the 5-s busy wait, then goes on.
{ echo '.timeout 5000'; echo 'BEGIN EXCLUSIVE;'; sleep 8; echo 'ROLLBACK;'; } | sqlite3 "$root/var/lib/private/tallybot-z/data.db" &
lock_pid=$!
sleep 1
sim push "$conn_z" w 2 held
wait "$lock_pid" || fail "sqlite3 could not hold data.db's lock"
[ "$(menu_count "$conn_z" w 1)" = 2 ] || fail "the held message was not counted"
sim_flood "$conn_z" 2000 f
[ "$(menu_count "$conn_z" f0 1)" = 201 ] || fail "the flood was not counted"
sim drop "$conn_z"
sim login bot-z "$conn_z" 30000; conn_z=$answer
for _ in $(seq 50); do
  (( $(journal_lines "$inv" '读取错误: ' err) > 0 )) && break
  sleep 0.1
done
errs=$(IN journalctl --no-pager -o cat -p err "_SYSTEMD_INVOCATION_ID=$inv")
warnings=$(IN journalctl --no-pager -o cat -p warning "_SYSTEMD_INVOCATION_ID=$inv")
grep -q '^[0-9/]* [0-9:]* 读取错误: ' <<<"$errs" || fail "no 读取错误 under -p err: $errs"
if grep -q '计数暂停' <<<"$errs"; then fail "the hold under -p err: $errs"; fi
grep -q '^[0-9/]* [0-9:]* 计数暂停，稍后重试: ' <<<"$warnings" || fail "no 计数暂停 under -p warning: $warnings"
if per_message=$(grep -E '工作协程|群聊消息计数|计数更新影响行数|计数恢复|重新连接成功' <<<"$warnings"); then
  fail "info lines under -p warning: $per_message"
fi
kept=$(journal_lines "$inv" '群聊消息计数+1, group_id=f')
(( kept < 2000 )) || fail "a rate limit of 100 kept all 2001 count lines: the check above proves nothing"
say "journal: -p err has 读取错误, -p warning the hold; of the flood's 2001 count lines, $kept kept"
IN systemctl stop tallybot@z

sim violations
[ "$answer" = 0 ] || fail "chat-sim saw $answer protocol violations"
say "figures: start ${start_ms} ms; reload ${reload_ms} ms; watchdog restart ${watchdog_ms} ms after SIGSTOP; fatal restart ${fatal_ms} ms; stop ${stop_x_ms} ms"
echo "system test: ok"
