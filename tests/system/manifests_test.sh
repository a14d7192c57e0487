#!/bin/bash
# The Kubernetes manifests as `kubectl kustomize` renders them, offline: a
# kustomize of v5 or later, no warning, every object valid for the API's own
# types and holding what manifest_check.py asks (no Secret, the
# NetworkPolicy, the labels), and two accounts that share nothing.
# Usage: manifests_test.sh SOURCE_DIR
set -euo pipefail

src=$(cd "$1" && pwd)
image_uid=10001  # the image's USER (scripts/image)
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"

command -v kubectl >/dev/null || fail "kubectl not found: scripts/install-deps installs it"
# `labels` and `patches` are kustomize v5's; an older one renders them
# otherwise or not at all.
client=$(kubectl version --client 2>&1) || fail "kubectl version --client: $client"
[[ $client =~ Kustomize\ Version:\ (v([0-9]+)[0-9.]*) ]] || fail "kubectl names no Kustomize Version: $client"
(( BASH_REMATCH[2] >= 5 )) || fail "kubectl's kustomize is ${BASH_REMATCH[1]}; v5 or later needed"

work=$(mktemp -d /tmp/tallybot-manifests.XXXXXX)
trap 'rm -rf "$work"' EXIT
for dir in base second-account; do
  kubectl kustomize "$src/deploy/kubernetes/$dir" >"$work/$dir.yaml" 2>"$work/$dir.err" ||
    fail "kubectl kustomize $dir: $(cat "$work/$dir.err")"
  [ -s "$work/$dir.err" ] && fail "kubectl kustomize $dir warned: $(cat "$work/$dir.err")"
  /usr/bin/python3 "$src/tests/system/manifest_check.py" "$image_uid" "$work/$dir.yaml" || fail "manifests of $dir"
done

# Both accounts applied side by side: no object of one replaces the other's,
# neither selects the other's pods or mounts its Secret or volume, and the
# scraper's selector is the same placeholder in both.
/usr/bin/python3 - "$work/base.yaml" "$work/second-account.yaml" <<'PY' || fail "the two accounts overlap"
import sys, yaml
first, second = ([d for d in yaml.safe_load_all(open(p)) if d] for p in sys.argv[1:])
def by_kind(docs, kind):
    return next(d for d in docs if d["kind"] == kind)
faults = []
names = {(d["kind"], d["metadata"]["name"]) for d in first} & {(d["kind"], d["metadata"]["name"]) for d in second}
if names:
    faults.append(f"objects of the same name: {sorted(names)}")
a, b = by_kind(first, "Deployment"), by_kind(second, "Deployment")
sa, sb = a["spec"]["selector"]["matchLabels"], b["spec"]["selector"]["matchLabels"]
if all(sb.get(k) == v for k, v in sa.items()) or all(sa.get(k) == v for k, v in sb.items()):
    faults.append(f"selectors overlap: {sa} and {sb}")
def mounts(d):
    return {v.get("secret", {}).get("secretName") or v.get("persistentVolumeClaim", {}).get("claimName")
            for v in d["spec"]["template"]["spec"]["volumes"]} - {None}
if mounts(a) & mounts(b):
    faults.append(f"both mount {sorted(mounts(a) & mounts(b))}")
pa, pb = by_kind(first, "NetworkPolicy"), by_kind(second, "NetworkPolicy")
if pa["spec"]["ingress"] != pb["spec"]["ingress"]:
    faults.append(f"the overlay changed who may scrape: {pb['spec']['ingress']}")
for f in faults:
    print(f)
sys.exit(1 if faults else 0)
PY
say "manifests checked: $(grep -c '^kind:' "$work/base.yaml") + $(grep -c '^kind:' "$work/second-account.yaml") objects"
