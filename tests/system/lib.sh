# Sourced by the system tests: time-stamped progress, failing, skipping, and
# talking to `chat-sim --serve` run as the coprocess SIM.
began=$(date +%s%3N)

ms() { date +%s%3N; }
say() { printf '[%5.1fs] %s\n' "$(( $(ms) - began ))e-3" "$*"; }
fail() {
  echo "FAIL: $*" >&2
  exit 1
}
skip() {
  echo "SKIPPED: $*"
  exit 77
}

# sim COMMAND...: one command to chat-sim; its answer in $answer (without "ok ").
sim() {
  echo "$*" >&"$SIM_IN"
  read -r -t 200 -u "$SIM_OUT" answer || fail "chat-sim did not answer: $*"
  case $answer in
    ok) answer= ;;
    "ok "*) answer=${answer#ok } ;;
    *) fail "chat-sim: $* -> $answer" ;;
  esac
}
