#!/bin/bash
# Speed and memory of one collection on this machine, against the package tools' own floor for
# the same data. Run as root from the source tree after a build:
#
#   bash bench/collect.sh [build folder, default build/default]
#
# Measures, in one run:
#   - the floor: one package listing, one detail command for all listed names ("apt-cache show" or
#     "pacman -Qi") and one "whereis" for all names;
#   - the software inventory alone (tavik_softbench), and the same section built with one command
#     per package, which must be identical entry by entry;
#   - the whole nuvelto run (hardware and software switched on), inside a private mount namespace
#     with temporary folders over /usr/share/tavik and /etc/xdg, so the machine's agent files
#     never change; apt-get is replaced by a stub, so nothing is installed;
# and prints wall and CPU time (user + system, children included) of each, the ratios to the
# floor, and the collector's peak resident memory.
# Targets: software inventory within 2x the floor in wall and CPU time, whole run within 3x,
# peak memory under 50 MB.
set -eu

here=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$here/build/default}" && pwd)
nuvelto="$build/collector/nuvelto"
softbench="$build/bench/tavik_softbench"
probe="$build/bench/libtavik_peakprobe.so"
for file in "$nuvelto" "$softbench" "$probe"; do
    [ -e "$file" ] || { echo "missing $file: build first" >&2; exit 1; }
done
if [ "$(id -u)" != 0 ]; then
    echo "run as root: the whole run needs a private mount namespace" >&2
    exit 1
fi

scratch=$(mktemp -d /tmp/tavik-bench-XXXXXX)
trap 'rm -rf "$scratch"' EXIT
export LC_ALL=C

# "label wall cpu" lines, one per measured command.
results="$scratch/results"
: >"$results"

# measure LABEL COMMAND...: runs the command with its output discarded and records its times.
measure() {
    local label=$1
    shift
    local times
    times=$({ TIMEFORMAT='%R %U %S'; time "$@" >/dev/null 2>&1; } 2>&1) || true
    echo "$label $(echo "$times" | tail -n 1 | awk '{ printf "%.3f %.3f", $1, $2 + $3 }')" >>"$results"
}

# The floor for the machine's package family.
if command -v pacman >/dev/null 2>&1 && grep -qi '^ID=arch' /etc/os-release 2>/dev/null; then
    pacman -Qe | cut -d' ' -f1 >"$scratch/names"
    cp "$scratch/names" "$scratch/lookups"
    measure floor-listing sh -c 'pacman -Qe'
    measure floor-details sh -c 'pacman -Qi $(cat "$1")' sh "$scratch/names"
else
    dpkg --get-selections | grep -v '^lib\|^fonts' | awk '$2 == "install" || $2 == "hold" { print $1 }' \
        >"$scratch/names"
    sed 's/:.*//' "$scratch/names" | sort -u >"$scratch/lookups"
    measure floor-listing sh -c "dpkg --get-selections | grep -v '^lib\\|^fonts'"
    measure floor-details sh -c 'apt-cache show $(cat "$1")' sh "$scratch/names"
fi
measure floor-whereis sh -c 'whereis $(cat "$1")' sh "$scratch/lookups"
packages=$(wc -l <"$scratch/names")

# The software inventory as the collector runs it, and the per-package form for the equivalence.
measure software "$softbench" --out "$scratch/batched.json"
"$softbench" >"$scratch/softbench.txt"
measure per-package "$softbench" --per-package --out "$scratch/per-package.json"

# The whole run, in a private mount namespace of its own.
cat >"$scratch/whole.sh" <<'INNER'
set -eu
scratch=$1 nuvelto=$2 probe=$3
mkdir -p "$scratch/xdg" "$scratch/upper" "$scratch/work" "$scratch/bin"
if [ -d /usr/share/tavik ]; then
    mount -t tmpfs tmpfs /usr/share/tavik
else
    mount -t overlay overlay -o "lowerdir=/usr/share,upperdir=$scratch/upper,workdir=$scratch/work" /usr/share
    mkdir -p /usr/share/tavik
fi
mount --bind "$scratch/xdg" /etc/xdg
mkdir -p /etc/xdg/Kestralon
printf '[General]\nmainFolder=/usr/share/tavik/\n' >/etc/xdg/Kestralon/Tavik.conf
printf '{"agentcomputer": {"actions": {"col_hard": true, "col_soft": true}}}\n' \
    >/usr/share/tavik/getConfig.json
printf '#!/bin/sh\necho "apt-get $*" >>"%s/apt-get.log"\nexit 100\n' "$scratch" >"$scratch/bin/apt-get"
chmod +x "$scratch/bin/apt-get"
cd /usr/share/tavik
TIMEFORMAT='%R %U %S'
{ time env PATH="$scratch/bin:$PATH" LD_PRELOAD="$probe" TAVIK_PEAK_COMMAND=nuvelto \
    TAVIK_PEAK_FILE="$scratch/peak" "$nuvelto" >/dev/null 2>&1; } 2>"$scratch/whole.time"
cp /usr/share/tavik/coleta.json "$scratch/coleta.json"
INNER
unshare --mount --propagation private bash "$scratch/whole.sh" "$scratch" "$nuvelto" "$probe"
echo "whole $(tail -n 1 "$scratch/whole.time" | awk '{ printf "%.3f %.3f", $1, $2 + $3 }')" >>"$results"

# Report.
value() { awk -v label="$1" -v field="$2" '$1 == label { print $field }' "$results"; }
floor_wall=$(awk '$1 ~ /^floor-/ { s += $2 } END { printf "%.3f", s }' "$results")
floor_cpu=$(awk '$1 ~ /^floor-/ { s += $3 } END { printf "%.3f", s }' "$results")
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b > 0) printf "%.2f", a / b; else print "-" }'; }

echo "Packages listed (non-lib, non-fonts, installed): $packages"
printf '%-44s %9s %9s %11s %10s\n' "" "wall (s)" "cpu (s)" "wall/floor" "cpu/floor"
row() { printf '%-44s %9s %9s %11s %10s\n' "$1" "$2" "$3" "${4:-}" "${5:-}"; }
row "floor: package listing" "$(value floor-listing 2)" "$(value floor-listing 3)"
row "floor: one detail command for all names" "$(value floor-details 2)" "$(value floor-details 3)"
row "floor: one whereis for all names" "$(value floor-whereis 2)" "$(value floor-whereis 3)"
row "floor: total" "$floor_wall" "$floor_cpu" "1.00" "1.00"
for label in software whole per-package; do
    case $label in
    software) title="software inventory (target 2x)" ;;
    whole) title="whole nuvelto run (target 3x)" ;;
    per-package) title="software, one command per package (reference)" ;;
    esac
    row "$title" "$(value $label 2)" "$(value $label 3)" \
        "$(ratio "$(value $label 2)" "$floor_wall")" "$(ratio "$(value $label 3)" "$floor_cpu")"
done
peak_kb=$(awk '{ print $1 }' "$scratch/peak" 2>/dev/null | tail -n 1)
echo "nuvelto peak resident memory: $(awk -v k="${peak_kb:-0}" 'BEGIN { printf "%.1f MB", k / 1024 }') (target under 50 MB)"
echo "software inventory alone: $(tr '\n' ' ' <"$scratch/softbench.txt")"

if python3 - "$scratch/batched.json" "$scratch/per-package.json" "$scratch/coleta.json" <<'PY'
import json, sys
batched, per_package, whole = (json.load(open(p)) for p in sys.argv[1:4])
entries = len(per_package)
same = batched == per_package
print("equivalence, batched against one command per package: %s (%d entries)"
      % ("identical" if same else "DIFFERENT", entries))
if not same:
    for name in sorted(set(batched) | set(per_package)):
        if batched.get(name) != per_package.get(name):
            print("  %s: batched %s, per package %s" % (name, batched.get(name), per_package.get(name)))
print("whole run's software section equals the inventory's: %s"
      % ("yes" if whole.get("software") == batched else "NO"))
sys.exit(0 if same else 1)
PY
then
    exit 0
fi
exit 1
