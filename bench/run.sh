#!/usr/bin/env bash
# Measures the release build of zakrilb on generated samples and prints its four targets:
#   1. instructions per input byte up to the stop point (callgrind, at most 12)
#   2. median wall time against `head -c 2173400 ZAKRIL102214.txt > out.txt` (at most the same)
#   3. peak resident memory (at most 4 MiB)
#   4. a 1 GB input against a 5 MB one that begins with the same bytes (the same cost)
# Then runs the in-memory filter benchmarks. Usage: bench/run.sh [rounds]
set -euo pipefail
cd "$(dirname "$0")/.."
rounds=${1:-10}

bash .ci/install cmake ninja-build g++ libbenchmark-dev valgrind hyperfine time

# The bench preset is the release build with the benchmarks added: one build serves both.
cmake --workflow --preset bench >/dev/null
zakrilb=$PWD/build/bench/zakrilb
make_sample=$PWD/build/bench/make_sample
work=$PWD/build/bench/runs
rm -rf "$work"
mkdir -p "$work/empty"
"$make_sample" "$work/small" 5000000
"$make_sample" "$work/large" 1000000000
cp "$work/small/BibVerNums.txt" "$work/empty/"
: >"$work/empty/ZAKRIL102214.txt"
for folder in small large; do
    (cd "$work/$folder" && "$zakrilb" && cmp -s ZAKRILB.txt ZAKRILB.expected) ||
        { echo "zakrilb did not write the expected output in $folder" >&2; exit 1; }
done

# The byte that stops the run on the sample is the first one past 2,173,332.
bytes_to_stop=2173333

instructions() { # folder
    (cd "$work/$1" && valgrind --tool=callgrind --callgrind-out-file=/dev/null "$zakrilb" 2>&1 |
        awk '/Collected/ { print $4 }')
}

# Median over alternating rounds of hyperfine runs, each through sh as the shell would start it,
# so that each command pays for its own start and for truncating its earlier output.
median_ms() { # folder command...
    local folder=$1
    shift
    : >"$work/rounds.csv"
    for ((round = 0; round < rounds; round++)); do
        local order=("$@")
        ((round % 2)) && order=("${order[@]:1}" "${order[0]}")
        (cd "$work/$folder" && hyperfine -N --warmup 5 --runs 30 --export-csv "$work/round.csv" \
            "${order[@]/#/sh -c }" >/dev/null 2>&1)
        tail -n +2 "$work/round.csv" >>"$work/rounds.csv"
    done
    for command in "$@"; do
        awk -F, -v c="sh -c $command" '$1 == c { print $4 * 1000 }' "$work/rounds.csv" | sort -n |
            awk '{ v[NR] = $1 } END { printf "%.3f\n", (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'
    done
}

peak_kib() { # folder
    (cd "$work/$1" && /usr/bin/time -f '%M' "$zakrilb" 2>&1 >/dev/null | tail -n 1)
}

empty=$(instructions empty)
small=$(instructions small)
large=$(instructions large)
per_byte=$(awk -v a="$small" -v b="$empty" -v n="$bytes_to_stop" 'BEGIN { printf "%.2f", (a - b) / n }')

head_command="'head -c 2173400 ZAKRIL102214.txt > out.txt'"
read -r head_ms small_ms < <(median_ms small "$head_command" "$zakrilb" | paste -s -d ' ')
read -r large_ms < <(median_ms large "$zakrilb")

small_kib=$(peak_kib small)
large_kib=$(peak_kib large)

verdict() { awk "BEGIN { exit !($1) }" && echo yes || echo NO; }
printf '\n| target | measured | limit | met |\n|---|---|---|---|\n'
printf '| 1. instructions per byte up to the stop | %s | 12 | %s |\n' "$per_byte" "$(verdict "$per_byte <= 12")"
printf '| 2. median wall time, 5 MB sample | %s ms | %s ms (head -c) | %s |\n' "$small_ms" "$head_ms" "$(verdict "$small_ms <= $head_ms")"
printf '| 3. peak resident memory, 5 MB / 1 GB | %s / %s KiB | 4096 KiB | %s |\n' "$small_kib" "$large_kib" \
    "$(verdict "$small_kib <= 4096 && $large_kib <= 4096")"
printf '| 4. 1 GB against 5 MB: instructions | %s / %s | the same | %s |\n' "$large" "$small" \
    "$(verdict "$large <= $small * 1.001")"
printf '| 4. 1 GB against 5 MB: median wall time | %s / %s ms | the same | %s |\n' "$large_ms" "$small_ms" \
    "$(verdict "$large_ms <= $small_ms * 1.25")"
echo
build/bench/bench/filter_bench --benchmark_min_time=0.5

rm -rf "$work"
