#!/bin/bash
# The container image and the Kubernetes manifests under a real engine
# (podman): the image as scripts/image builds it, a container against
# chat-sim on the host's loopback, and the shipped Deployment and
# PersistentVolumeClaim through `podman kube play`. See tests/system/README.md.
# Usage: container_test.sh SOURCE_DIR BUILD_DIR CHAT_SIM
# Exit status 77 (skipped) only when a trivial `podman run` cannot work here.
set -euo pipefail

src=$(cd "$1" && pwd)
build=$(cd "$2" && pwd)
chatsim=$3
# The build's version, and the tag an image allows (no "+").
version=$(cat "$build/version.txt")
image_version=${version//+/-}
tag=localhost/tallybot:$image_version
image_uid=10001

source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"

for tool in podman runc curl sqlite3 kubectl; do
  command -v "$tool" >/dev/null || fail "$tool not found: scripts/install-deps --test installs it"
done
[ -x "$chatsim" ] || fail "no chat-sim at $chatsim"

# The engine's settings for this machine, and a store of this run's own in a
# short directory, wherever the checkout is: podman refuses a runroot of more
# than 50 characters.
export CONTAINERS_CONF=$src/deploy/container/containers.conf
work=$(mktemp -d /tmp/tallybot-container.XXXXXX)
store=$(mktemp -d /tmp/tbpm.XXXXXX)
cat >"$work/storage.conf" <<STORAGE
[storage]
driver = "overlay"
graphroot = "$store/root"
runroot = "$store/run"
STORAGE
export CONTAINERS_STORAGE_CONF=$work/storage.conf
pm() { podman --root "$store/root" --runroot "$store/run" "$@"; }
# Empties the store: no container, pod, volume or image of this run is left.
clear_store() {
  pm pod rm -f -a -t 0 >/dev/null 2>&1
  pm rm -f -a -t 0 >/dev/null 2>&1
  pm volume rm -f -a >/dev/null 2>&1
  pm rmi -a -f >/dev/null 2>&1
}
if ! info=$(pm info 2>&1 >/dev/null); then
  rm -rf "$work" "$store"
  fail "podman info: $info"
fi
# The store goes with the run (emptied by clear_store first); the overlay
# driver leaves its directory mounted.
remove_store() {
  findmnt -rn -o TARGET | grep -F "$store/" | sort -r | while read -r m; do umount "$m" 2>/dev/null; done
  rm -rf --one-file-system "$store"
}

sim_pid=
cleanup() {
  local status=$?
  set +e
  trap - EXIT
  if [ "$status" != 0 ] && [ "$status" != 77 ]; then
    for c in $(pm ps -a --format '{{.Names}}' 2>/dev/null); do
      echo "---- log of container $c" >&2
      pm logs "$c" 2>&1 | tail -n 40 >&2
    done
    echo "---- chat-sim's log" >&2
    tail -n 30 "$work/chat-sim.log" >&2
  fi
  clear_store
  remove_store
  if [ -n "$sim_pid" ]; then
    exec {SIM_IN}>&-
    for _ in 1 2 3 4 5 6 7 8 9 10; do kill -0 "$sim_pid" 2>/dev/null || break; sleep 0.2; done
    kill -KILL "$sim_pid" 2>/dev/null
  fi
  wait 2>/dev/null
  rm -rf "$work"
  say "done (status $status)"
  exit "$status"
}
trap cleanup EXIT
trap 'exit 1' TERM INT HUP

# ---- can a container run here at all? An image of /bin/true and its libraries.
mkdir -p "$work/trivial"
for f in /usr/bin/true $(ldd /usr/bin/true | awk '/=> \//{print $3} /^\t\//{print $1}'); do
  mkdir -p "$work/trivial$(dirname "$f")"
  cp -L "$f" "$work/trivial$f"
done
tar -C "$work/trivial" -cf "$work/trivial.tar" .
pm import -q "$work/trivial.tar" localhost/tallybot-trivial:latest >/dev/null
if ! probe=$(pm run --rm --network none localhost/tallybot-trivial:latest /usr/bin/true 2>&1); then
  skip "podman cannot run a container here (podman run of /usr/bin/true): $probe"
fi

# ---- the image, as scripts/image builds it
t=$(ms)
"$src/scripts/image" "$build" 2>"$work/image.log" || { cat "$work/image.log" >&2; fail "scripts/image"; }
say "scripts/image: $(tail -n 1 "$work/image.log") in $(( $(ms) - t )) ms"
archive=$src/build/image/tallybot-$image_version.tar
[ -f "$archive" ] || fail "no $archive"
pm rmi -f "$tag" >/dev/null 2>&1 || true
pm load -q -i "$archive" >/dev/null

inspect() { pm image inspect --format "$1" "$tag"; }
size=$(inspect '{{.Size}}')
say "image size $size bytes"
(( size <= 60 * 1000 * 1000 )) || fail "image is $size bytes, over 60 MB"
[ "$(inspect '{{.Config.User}}')" = "$image_uid:$image_uid" ] || fail "USER is '$(inspect '{{.Config.User}}')'"
[ "$(inspect '{{json .Config.Healthcheck.Test}}')" = '["CMD","tallybot","--health","live"]' ] ||
  fail "HEALTHCHECK is $(inspect '{{json .Config.Healthcheck}}')"
[ "$(inspect '{{.Config.StopSignal}}')" = SIGTERM ] || fail "STOPSIGNAL is '$(inspect '{{.Config.StopSignal}}')'"
[ "$(inspect '{{.Config.WorkingDir}}')" = /data ] || fail "WORKDIR is '$(inspect '{{.Config.WorkingDir}}')'"
[[ $(inspect '{{json .Config.Volumes}}') == *'"/data"'* ]] || fail "/data is not a VOLUME"
[ "$(inspect '{{index .Config.Labels "org.opencontainers.image.version"}}')" = "$version" ] || fail "no version label"
# The build's version everywhere: the binary in the image, and the image the
# manifests that scripts/image wrote name (the package and the metrics are
# checked against the same version.txt in their own tests).
in_image=$(pm run --rm --network none "$tag" --version | head -n 1)
[ "$in_image" = "tallybot $version" ] || fail "the image's binary says '$in_image', the build $version"
kubectl kustomize "$src/build/image/kubernetes" >"$work/built.yaml" 2>"$work/kustomize.log" ||
  fail "kubectl kustomize build/image/kubernetes: $(cat "$work/kustomize.log")"
named=$(sed -n 's/^ *- image: //p; s/^ *image: //p' "$work/built.yaml" | sort -u)
[ "$named" = "$tag" ] || fail "the manifests name '$named', the image is $tag"
say "version $version: binary, image $tag and manifests agree"
pm create -q --name files "$tag" >/dev/null
pm export files | tar -t >"$work/files.txt"
pm rm -f files >/dev/null
if grep -E '(^|/)(sh|bash|dash|perl|apt|apt-get|dpkg|busybox|curl)$' "$work/files.txt"; then
  fail "the image holds a shell or a package tool (above)"
fi
grep -qE '(^|/)usr/share/(doc|man|locale)/.' "$work/files.txt" && fail "docs, man pages or locales in the image"
grep -qE 'gconv/.' "$work/files.txt" && fail "gconv modules in the image"

# ---- chat-sim on the host's loopback; containers reach it through slirp4netns
coproc SIM { TMPDIR=$work exec "$chatsim" --serve 2>"$work/chat-sim.log"; }
sim_pid=$SIM_PID
SIM_IN=${SIM[1]}
SIM_OUT=${SIM[0]}
read -r -t 10 -u "$SIM_OUT" ready || fail "chat-sim did not start: $(cat "$work/chat-sim.log")"
[[ $ready =~ ^ready\ http-proxy=http://127\.0\.0\.1:([0-9]+)\ .*\ ca=(.*)$ ]] || fail "chat-sim said: $ready"
proxy_port=${BASH_REMATCH[1]}
cp "${BASH_REMATCH[2]}" "$work/ca.pem"
chmod 0444 "$work/ca.pem"

menu_count() {  # menu_count CONN CHAT N: the count the N-th reply in CHAT gives for a menu
  sim push "$1" "$2" 2 菜单
  sim reply "$2" "$3" 10000
  [[ $answer =~ 当前群消息计数:\ ([0-9]+) ]] || fail "menu answered: $answer"
  count=${BASH_REMATCH[1]}
}

# config.toml as the Secret gives it: 0440, the image's group.
write_config() {  # write_config FILE USERID
  printf '[account]\ntoken = "token-%s"\nuserId = "%s"\n\n[metrics]\nlisten = "0.0.0.0:9464"\n' "$2" "$2" >"$1"
  chown "0:$image_uid" "$1"
  chmod 0440 "$1"
}
write_config "$work/config.toml" bot-c
net=slirp4netns:allow_host_loopback=true
proxy=http://10.0.2.2:$proxy_port
free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
metrics_port=$(free_port)

run_bot() {  # run_bot NAME [podman run options...]: a detached container on volume ct-data
  local name=$1
  shift
  pm run -d --name "$name" --network "$net" --read-only --cap-drop ALL --security-opt no-new-privileges \
    -v ct-data:/data -v "$work/config.toml:/data/config.toml:ro" -v "$work/ca.pem:/etc/chat-sim-ca.pem:ro" \
    -e HTTPS_PROXY="$proxy" -e SSL_CERT_FILE=/etc/chat-sim-ca.pem "$@" "$tag" >/dev/null
}
logs() { pm logs "$1" 2>&1 | sed -E 's#^[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} ##'; }
wait_exit() {  # wait_exit NAME SECONDS
  for _ in $(seq $(( $2 * 10 ))); do
    [ "$(pm inspect --format '{{.State.Status}}' "$1")" = exited ] && return
    sleep 0.1
  done
  fail "$1 still runs after $2 s"
}
http_status() { curl -s -o /dev/null -m 5 -w '%{http_code}' "http://127.0.0.1:$metrics_port$1"; }

# ---- podman run: logs in, counts, probes, the orderly stop
pm volume create ct-data >/dev/null
t=$(ms)
run_bot bot1 -p "127.0.0.1:$metrics_port:9464"
sim login bot-c -1 30000; conn=$answer
say "podman run: logged in after $(( $(ms) - t )) ms"
for i in 1 2 3 4 5; do sim push "$conn" g1 2 "hello $i"; done
menu_count "$conn" g1 1
[ "$count" = 6 ] || fail "menu after 6 messages: $count"
for path in /livez /readyz; do
  code=$(http_status "$path")
  [ "$code" = 200 ] || fail "GET $path through the published port: $code"
done
for probe in live ready; do
  pm exec bot1 tallybot --health "$probe" || fail "tallybot --health $probe in the container failed"
done
pm healthcheck run bot1 >/dev/null || fail "podman healthcheck run: unhealthy"
# The probes while a hostile client holds the published metrics port: 1,000 idle connections and 40 that
# send a request head without its end, each reopened when closed. The probes use the bot's own socket.
/usr/bin/python3 "$src/tests/system/hostile_client.py" "$metrics_port" 1000 40 30 >"$work/hostile.log" 2>&1 &
hostile_pid=$!
sleep 3
for round in 1 2 3; do
  for probe in live ready; do
    t=$(ms)
    pm exec bot1 tallybot --health "$probe" 2>"$work/probe.err" ||
      fail "tallybot --health $probe under a hostile client of the metrics port: $(cat "$work/probe.err")"
    say "tallybot --health $probe under a hostile client: $(( $(ms) - t )) ms, podman exec included"
  done
done
pm healthcheck run bot1 >/dev/null || fail "podman healthcheck run under a hostile client: unhealthy"
[ "$(http_status /livez)" = 200 ] || fail "/livez over the port under a hostile client"
kill "$hostile_pid"; wait "$hostile_pid" 2>/dev/null || true
logs bot1 | grep -q 警告 && fail "warned about config.toml: $(logs bot1 | grep 警告)"

# A backup as `kubectl exec` takes one: the image has no shell, no tar and no
# sqlite3, so the copy comes on standard output.
pm exec bot1 tallybot --backup - >"$work/backup.db" 2>"$work/backup.log" ||
  fail "tallybot --backup - in the container: $(cat "$work/backup.log")"
[[ $(cat "$work/backup.log") == *"备份完成: 标准输出 (1 个群聊, $(stat -c %s "$work/backup.db") 字节)" ]] ||
  fail "the backup said: $(cat "$work/backup.log")"
[ "$(sqlite3 "$work/backup.db" 'PRAGMA integrity_check')" = ok ] || fail "the backup is not whole"
[ "$(sqlite3 "$work/backup.db" "select message_count from group_message_counts where group_id = 'g1'")" = 6 ] ||
  fail "the backup does not hold the 6 counted messages"
say "podman exec tallybot --backup -: $(stat -c %s "$work/backup.db") bytes, whole"

# A second container on the same volume: refused by the directory lock.
run_bot bot2
wait_exit bot2 30
[ "$(pm inspect --format '{{.State.ExitCode}}' bot2)" = 1 ] || fail "second container: exit $(pm inspect --format '{{.State.ExitCode}}' bot2)"
[[ $(logs bot2) == *"数据目录已被另一个实例占用"* ]] || fail "second container said: $(logs bot2)"
pm rm bot2 >/dev/null

for i in $(seq 20); do sim push "$conn" g1 2 "burst $i"; done
t=$(ms)
pm stop -t 30 bot1 >/dev/null
say "podman stop -t 30: $(( $(ms) - t )) ms"
[ "$(pm inspect --format '{{.State.ExitCode}}' bot1)" = 0 ] || fail "bot1 exit $(pm inspect --format '{{.State.ExitCode}}' bot1): $(logs bot1 | tail -n 5)"
logs bot1 | grep -qx "收到退出信号，正在处理剩余消息" || fail "no stop line: $(logs bot1 | tail -n 5)"
[ "$(logs bot1 | tail -n 1)" = 已退出 ] || fail "last line: $(logs bot1 | tail -n 1)"

# Removed and started again on the same volume: the counts are kept.
pm rm bot1 >/dev/null
run_bot bot3
sim login bot-c "$conn" 30000; conn=$answer
menu_count "$conn" g1 2
[ "$count" = 27 ] || fail "menu after the new container: $count, not 27"
# The backup restored the same way, on standard input, while the bot runs:
# it counts on in the backup's file.
pm exec -i bot3 tallybot --restore - <"$work/backup.db" 2>"$work/restore.log" ||
  fail "tallybot --restore - in the container: $(cat "$work/restore.log")"
[[ $(cat "$work/restore.log") == *"还原完成: ./data.db 来自 标准输入 (1 个群聊, "* ]] ||
  fail "the restore said: $(cat "$work/restore.log")"
menu_count "$conn" g1 3
[ "$count" = 7 ] || fail "menu after the restore: $count, not 7 (the backup's 6 and the menu)"
logs bot3 | grep -qx '数据库文件已被移动或替换，已重新打开: ./data.db' || fail "the bot did not reopen data.db"
pm stop -t 30 bot3 >/dev/null
[ "$(logs bot3 | tail -n 1)" = 已退出 ] || fail "bot3's last line: $(logs bot3 | tail -n 1)"
pm rm bot3 >/dev/null
say "podman run checks passed"

# ---- podman kube play of the shipped Deployment and PersistentVolumeClaim
# podman 4.3 cannot mount a Secret's key by subPath (a panic without
# optional:, base64 written as is, subPath ignored): config.toml comes from a
# hostPath file of the same mode and group instead. The proxy and the CA are
# this test's; all else is as shipped.
write_config "$work/kube-config.toml" bot-k
/usr/bin/python3 - "$work/built.yaml" "$work" "$proxy" >"$work/kube.yaml" <<'PY'
import sys, yaml
built, work, proxy = sys.argv[1:]
rendered = list(yaml.safe_load_all(open(built)))
docs = [next(d for d in rendered if d["kind"] == kind) for kind in ("PersistentVolumeClaim", "Deployment")]
pod = docs[1]["spec"]["template"]["spec"]
(c,) = pod["containers"]
c["env"] = [{"name": "HTTPS_PROXY", "value": proxy}, {"name": "SSL_CERT_FILE", "value": "/etc/chat-sim-ca.pem"}]
for v in pod["volumes"]:
    if "secret" in v:
        del v["secret"]
        v["hostPath"] = {"path": f"{work}/kube-config.toml", "type": "File"}
for m in c["volumeMounts"]:
    m.pop("subPath", None)
pod["volumes"].append({"name": "ca", "hostPath": {"path": f"{work}/ca.pem", "type": "File"}})
c["volumeMounts"].append({"name": "ca", "mountPath": "/etc/chat-sim-ca.pem", "readOnly": True})
print(yaml.safe_dump_all(docs))
PY
t=$(ms)
pm kube play --network "$net" "$work/kube.yaml" >"$work/play.log" 2>&1 || { cat "$work/play.log" >&2; fail "podman kube play"; }
pod=tallybot-pod-0  # podman 4.3 names a Deployment's pod so
ctr=$pod-tallybot
sim login bot-k -1 30000; conn=$answer
say "kube play: logged in after $(( $(ms) - t )) ms"
user=$(pm inspect --format '{{.Config.User}}' "$ctr")
[[ $user == "$image_uid" || $user == "$image_uid:"* ]] || fail "kube play: runs as '$user'"
pid=$(pm inspect --format '{{.State.Pid}}' "$ctr")
uids=$(awk '/^Uid:/{print $2, $3, $4, $5}' "/proc/$pid/status")
[ "$uids" = "$image_uid $image_uid $image_uid $image_uid" ] || fail "kube play: process uids $uids"
grep -q '^CapEff:\s*0000000000000000$' "/proc/$pid/status" || fail "kube play: capabilities $(grep ^Cap "/proc/$pid/status")"
grep -q '^CapBnd:\s*0000000000000000$' "/proc/$pid/status" || fail "kube play: bounding set $(grep ^CapBnd "/proc/$pid/status")"
[ "$(pm inspect --format '{{.HostConfig.ReadonlyRootfs}}' "$ctr")" = true ] || fail "kube play: root not read-only"
# The probes' commands, run as the kubelet runs them: in the container, no shell.
for probe in live ready; do
  pm exec "$ctr" tallybot --health "$probe" || fail "kube play: tallybot --health $probe failed"
done
for i in $(seq 10); do sim push "$conn" k1 2 "kube $i"; done
say "kube play: the bot's resident memory after counting: $(awk '/^VmRSS/{print $2, $3}' "/proc/$pid/status")"
menu_count "$conn" k1 1
[ "$count" = 11 ] || fail "kube play: menu after 11 messages: $count"
for i in $(seq 40); do sim push "$conn" k1 2 "last $i"; done
t=$(ms)
pm pod stop -t 30 "$pod" >/dev/null
say "podman pod stop -t 30: $(( $(ms) - t )) ms"
[ "$(pm inspect --format '{{.State.ExitCode}}' "$ctr")" = 0 ] || fail "kube play: exit $(pm inspect --format '{{.State.ExitCode}}' "$ctr")"
logs "$ctr" | grep -qx "收到退出信号，正在处理剩余消息" || fail "kube play: no stop line"
[ "$(logs "$ctr" | tail -n 1)" = 已退出 ] || fail "kube play: last line $(logs "$ctr" | tail -n 1)"
logs "$ctr" | grep -q 警告 && fail "kube play: warned: $(logs "$ctr" | grep 警告)"
mountpoint=$(pm volume inspect --format '{{.Mountpoint}}' tallybot-data)
counted=$(sqlite3 "$mountpoint/data.db" "select message_count from group_message_counts where group_id = 'k1'")
[ "$counted" = 51 ] || fail "kube play: data.db holds $counted messages, not 51"
pm kube play --down "$work/kube.yaml" >/dev/null 2>&1 || true
say "kube play checks passed"
# The rendered manifests are checked by manifests_test.sh, without podman.
