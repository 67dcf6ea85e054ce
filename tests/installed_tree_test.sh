#!/usr/bin/env bash
# The installed tree, moved: `cmake --install` into a temporary prefix, the
# prefix renamed (to a name with a space), and the installed client run from
# another working folder on the bundled samples it installs. It must print
# what the build tree's client prints for the same samples, and --version
# must work from there too.
# Usage: installed_tree_test.sh BUILD_DIR BUILD_TREE_CLIENT SAMPLES_DIR WORK_DIR
set -euo pipefail
build=$1 client=$2 samples=$3 work=$4

rm -rf "$work"
mkdir -p "$work/elsewhere"
cmake --install "$build" --prefix "$work/prefix" >"$work/install.log"
mv "$work/prefix" "$work/moved tree"
tree="$work/moved tree"

for f in bin/varden-asr bin/varden-asr-transcribe share/varden-asr/samples/system.wav \
         share/varden-asr/samples/microphone.wav; do
  [ -e "$tree/$f" ] || { echo "not installed: $f" >&2; exit 1; }
done
[ -n "$(ls "$tree/share/varden-asr/models/"*.bin 2>/dev/null)" ] || { echo "no models installed" >&2; exit 1; }

"$client" --system "$samples/system.wav" --microphone "$samples/microphone.wav" >"$work/build-tree.txt"
cd "$work/elsewhere"
installed="$tree/bin/varden-asr-transcribe"
"$installed" --system "$tree/share/varden-asr/samples/system.wav" \
  --microphone "$tree/share/varden-asr/samples/microphone.wav" >"$work/installed.txt"
[ -s "$work/build-tree.txt" ] || { echo "the build tree's client printed nothing" >&2; exit 1; }
if ! cmp -s "$work/build-tree.txt" "$work/installed.txt"; then
  echo "the moved tree's client printed other sentences than the build tree's:" >&2
  diff "$work/build-tree.txt" "$work/installed.txt" >&2 || true
  exit 1
fi
"$installed" --version >"$work/version.txt"
grep -q '^varden-asr-transcribe [0-9]' "$work/version.txt" || { cat "$work/version.txt" >&2; exit 1; }
grep -q '^Backends: .*CPU' "$work/version.txt" || { cat "$work/version.txt" >&2; exit 1; }
echo "The moved tree printed the build tree's $(wc -l <"$work/installed.txt") lines"
