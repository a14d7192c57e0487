#!/bin/sh
# cmake/version.cmake in a repository of its own: the version names the commit
# and counts the commits, sorts for dpkg as commits follow, marks a changed
# tree, gives a tag an image allows, rewrites nothing that did not change, and
# falls back to the project's version without git (also for a tree unpacked
# inside another checkout).
# Usage: version_test.sh SOURCE_DIR
set -eu
src=$1
for tool in git dpkg; do
  command -v "$tool" >/dev/null 2>&1 || { echo "$tool not found: version check skipped"; exit 77; }
done
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

# run DIR: the script on source tree DIR, into $tmp/out; $version, $tag set.
run() {
  cmake -DTALLYBOT_SOURCE_DIR="$1" -DTALLYBOT_BASE_VERSION=0.1.0 -DTALLYBOT_VERSION_DIR="$tmp/out" \
        -DTALLYBOT_VERSION_HEADER_IN="$src/src/base/version.h.in" -DTALLYBOT_VERSION_HEADER_OUT="$tmp/out/version.h" \
        "-DTALLYBOT_MAINTAINER=Someone <someone@example.org>" -P "$src/cmake/version.cmake" ||
    fail "cmake/version.cmake on $1"
  version=$(cat "$tmp/out/version.txt")
  tag=$(sed -n 's/^set(TALLYBOT_IMAGE_TAG "\(.*\)")$/\1/p' "$tmp/out/version.cmake")
  grep -qxF "inline constexpr std::string_view kVersion = \"$version\";" "$tmp/out/version.h" ||
    fail "version.h does not hold $version"
  [ "$(zcat "$tmp/out/changelog.gz" | head -n 1)" = "tallybot ($version) unstable; urgency=medium" ] ||
    fail "changelog.gz: $(zcat "$tmp/out/changelog.gz" | head -n 1)"
  # What an image tag allows.
  echo "$tag" | grep -qE '^[A-Za-z0-9_][A-Za-z0-9_.-]{0,127}$' || fail "tag $tag"
}

repo=$tmp/repo
mkdir -p "$repo"
git -C "$repo" init -q
git -C "$repo" config user.email t@example.org
git -C "$repo" config user.name t
commit() { echo "$1" >"$repo/file"; git -C "$repo" add file; git -C "$repo" commit -q -m "$1"; }

commit one
run "$repo"
hash=$(git -C "$repo" rev-parse --short=12 HEAD)
[ "$version" = "0.1.0+git1.g$hash" ] || fail "first commit: $version"
[ "$tag" = "0.1.0-git1.g$hash" ] || fail "first commit's tag: $tag"
first=$version

# Nothing changed: nothing rewritten (a build then recompiles nothing).
stamp=$(stat -c %Y.%y "$tmp/out/version.h" "$tmp/out/version.txt" "$tmp/out/changelog.gz")
sleep 1
run "$repo"
[ "$(stat -c %Y.%y "$tmp/out/version.h" "$tmp/out/version.txt" "$tmp/out/changelog.gz")" = "$stamp" ] ||
  fail "an unchanged version rewrote its files"

echo changed >"$repo/file"
run "$repo"
[ "$version" = "$first.dirty" ] || fail "changed tree: $version"
dpkg --compare-versions "$version" gt "$first" || fail "$version does not sort above $first"

previous=$first
for n in 2 3 4 5 6 7 8 9 10; do
  commit "c$n"
  run "$repo"
  hash=$(git -C "$repo" rev-parse --short=12 HEAD)
  [ "$version" = "0.1.0+git$n.g$hash" ] || fail "commit $n: $version"
  dpkg --compare-versions "$version" gt "$previous" || fail "$version does not sort above $previous"
  previous=$version
done

# A tag changes nothing: the hash alone.
git -C "$repo" tag v0.1.0
run "$repo"
[ "$version" = "$previous" ] || fail "after a tag: $version"

# No git: a tree of its own, and one unpacked inside another checkout.
mkdir -p "$tmp/plain" "$repo/unpacked"
for dir in "$tmp/plain" "$repo/unpacked"; do
  run "$dir"
  [ "$version" = 0.1.0 ] && [ "$tag" = 0.1.0 ] || fail "without git ($dir): $version, $tag"
  dpkg --compare-versions "$first" gt "$version" || fail "$first does not sort above $version"
done
echo "versions: ok"
