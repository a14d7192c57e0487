#!/bin/sh
# Writes the manual page tallybot(1), gzipped, from what the binary says to
# --help and --version, so the page never tells of other options than the
# binary has. The usage lines ("usage: tallybot ..." and lines that go on with
# "tallybot ...") are the synopsis, the rest of --help the description: a
# blank line starts a paragraph, a line that starts with "-" a line of its own.
# Usage: manpage.sh BINARY VERSION_CMAKE SUMMARY OUT.gz
set -eu
binary=$1
version_cmake=$2
summary=$3
out=$4

help=$("$binary" --help)
version=$("$binary" --version)
# The commit's day (cmake/version.cmake), so the same source gives the same page.
day=$(sed -n 's/^set(TALLYBOT_VERSION_DAY "\(.*\)")$/\1/p' "$version_cmake")
[ -n "$day" ] || { echo "manpage.sh: no TALLYBOT_VERSION_DAY in $version_cmake" >&2; exit 1; }
first=$(printf '%s\n' "$version" | sed -n '1s/^tallybot //p')

# Text to troff: backslashes, hyphens as minus signs (options are typed so),
# and a leading dot or quote that would read as a request.
escape() { sed -e 's/\\/\\e/g' -e 's/-/\\-/g' -e "s/^\([.']\)/\\\\\&\1/"; }

tmp=$out.tmp
{
  echo '.\" Made by deploy/manpage.sh from tallybot --help and --version; do not edit.'
  echo ".TH TALLYBOT 1 \"$day\" \"tallybot $first\" \"User Commands\""
  echo '.SH NAME'
  printf 'tallybot \\- %s\n' "$summary" | sed -e 's/\([^\\]\)-/\1\\-/g'
  echo '.SH SYNOPSIS'
  printf '%s\n' "$help" | awk '
    NR == 1 && sub(/^usage: */, "") { print; usage = 1; next }
    usage && /^ *tallybot / { sub(/^ */, ""); print; next }
    { exit }' | escape | sed -e 's/^tallybot */.B tallybot\n/' -e '1!s/^\.B/.br\n.B/'
  echo '.SH DESCRIPTION'
  printf '%s\n' "$help" | awk '
    NR == 1 && /^usage: / { usage = 1; next }
    usage && /^ *tallybot / { next }
    { usage = 0; print }' | escape | awk '
    /^[ \t]*$/ { if (text) print ".PP"; text = 0; next }
    /^\\-/ { if (text) print ".br" }
    { print; text = 1 }'
  echo '.SH VERSION'
  echo 'This build, as'
  echo '.B tallybot \-\-version'
  echo 'gives it: its version, and the hosts of the chat service it was built for.'
  echo '.PP'
  echo '.nf'
  printf '%s\n' "$version" | escape
  echo '.fi'
  echo '.SH FILES'
  echo '.TP'
  echo '.I config.toml'
  echo "The account's settings, in the working directory."
  echo '.TP'
  echo '.I data.db'
  echo 'The counts (SQLite), made in the working directory at the first start.'
  echo '.SH SEE ALSO'
  echo '.I /usr/share/doc/tallybot/README.md'
  echo 'for the configuration, the systemd units, metrics and health, and the log.'
} >"$tmp"
gzip -9nc "$tmp" >"$out"
rm -f "$tmp"
