#!/usr/bin/env bash
# Measures the release build of zakrilb on generated samples and prints its targets:
#   1. instructions per slice byte: a full run minus an empty-input run, over the bytes from the
#      skip count to the stop (callgrind, at most 2.0)
#   2. median wall time against the floor, bench/copy_floor.cpp, the same files and bytes copied
#      with plain read and write and no filter, into a new file renamed into place as zakrilb does
#      (paired runs started without a shell, at most 1.10 times that floor), on the generated
#      sample and on real text, the King James Bible as verse lines; the plain floor, which
#      truncates its output in place, is printed beside it
#   3. median wall time against `head -c` of the input up to just past the stop count, written to
#      out.txt (at most the same)
#   4. peak resident memory (at most 4 MiB)
#   5. a 1 GB input against a 5 MB one that begins with the same bytes (the same cost)
# Then runs the in-memory filter benchmarks. Usage: bench/run.sh [pairs]
set -euo pipefail
cd "$(dirname "$0")/.."
top=$PWD
pairs=${1:-100}
rounds=10

bash .ci/install cmake ninja-build g++ libbenchmark-dev valgrind hyperfine time bible-kjv

# The bench preset is the release build with the benchmarks added: one build serves both.
cmake --workflow --preset bench >/dev/null
# The program's counts, as the build read them from its source.
. build/bench/bench/slice.sh
zakrilb=$PWD/build/bench/zakrilb
floor=$PWD/build/bench/bench/copy_floor
pair_timer=$PWD/build/bench/bench/pair_timer
make_sample=$PWD/build/bench/make_sample
work=$PWD/build/bench/runs
rm -rf "$work"
mkdir -p "$work/empty"
"$make_sample" "$work/small" 5000000
"$make_sample" "$work/large" 1000000000
# Real text: every verse of the King James Bible (Debian's bible-kjv) as a line of the input's
# kind, "BBCCCVVV_text" and CR LF, the book numbered in order.
mkdir -p "$work/real"
bible -f "Gen1:1-Rev22:21" | awk '{
    ref = $1; book = ref; sub(/[0-9]+:[0-9]+$/, "", book)
    if (book != last) { last = book; n++ }
    split(substr(ref, length(book) + 1), verse, ":"); sub(/^[^ ]+ /, "")
    printf "%02d%03d%03d_%s\r\n", n, verse[1], verse[2], $0 }' >"$work/real/ZAKRIL102214.txt"
cut -c1-8 "$work/real/ZAKRIL102214.txt" | sed 's/$/\r/' >"$work/real/BibVerNums.txt"
# The samples on the disk before anything is timed: the gigabyte's writeback would slow the runs.
sync
cp "$work/small/BibVerNums.txt" "$work/empty/"
: >"$work/empty/ZAKRIL102214.txt"
for folder in small large; do
    (cd "$work/$folder" && "$zakrilb" && cmp -s ZAKRILB.txt ZAKRILB.expected) ||
        { echo "zakrilb did not write the expected output in $folder" >&2; exit 1; }
done

# The slice runs from the byte after the skip count to the first one past the stop count, which
# ends the run on the sample.
slice_bytes=$((stop_count + 1 - skip_count))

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

# Median wall times of two programs run in pairs, A B, then B A, ..., each started directly by
# pair_timer, without a shell, whose start (some 4 ms) would cost more than a run and flatten the
# ratio; each pays for its own start and for replacing its earlier output. Also the median of the
# ratio B / A within a pair.
paired_ms() { # A [ARGUMENT...] -- B, in the current folder
    "$pair_timer" "$pairs" "$@"
}

peak_kib() { # folder
    (cd "$work/$1" && /usr/bin/time -f '%M' "$zakrilb" 2>&1 >/dev/null | tail -n 1)
}

empty=$(instructions empty)
small=$(instructions small)
large=$(instructions large)
per_byte=$(awk -v a="$small" -v b="$empty" -v n="$slice_bytes" 'BEGIN { printf "%.2f", (a - b) / n }')

cd "$work/small"
read -r floor_ms small_ms ratio < <(paired_ms "$floor" -- "$zakrilb")
read -r safe_floor_ms _ safe_ratio < <(paired_ms "$floor" new-file -- "$zakrilb")
cd "$work/real"
"$zakrilb"
read -r real_floor_ms real_ms real_ratio < <(paired_ms "$floor" new-file -- "$zakrilb")
cd "$top"
# head copies the input from its start to the stop count's next hundred.
head_command="'head -c $(((stop_count / 100 + 1) * 100)) ZAKRIL102214.txt > out.txt'"
read -r head_ms head_small_ms < <(median_ms small "$head_command" "$zakrilb" | paste -s -d ' ')
read -r large_ms < <(median_ms large "$zakrilb")

small_kib=$(peak_kib small)
large_kib=$(peak_kib large)

verdict() { awk "BEGIN { exit !($1) }" && echo yes || echo NO; }
printf '\n| target | measured | limit | met |\n|---|---|---|---|\n'
printf '| 1. instructions per slice byte | %s | 2.0 | %s |\n' "$per_byte" "$(verdict "$per_byte <= 2.0")"
printf '| 2. median wall time against the floor that renames a new file into place, 5 MB sample | %s / %s ms, %.3fx | 1.10x | %s |\n' \
    "$small_ms" "$safe_floor_ms" "$safe_ratio" "$(verdict "$safe_ratio <= 1.10")"
printf '| 2. the same on real text (the King James Bible, %s bytes) | %s / %s ms, %.3fx | 1.10x | %s |\n' \
    "$(stat -c %s "$work/real/ZAKRIL102214.txt")" "$real_ms" "$real_floor_ms" "$real_ratio" \
    "$(verdict "$real_ratio <= 1.10")"
printf '| (2. against the plain floor, which truncates its output in place) | %s ms, %.3fx | | |\n' \
    "$floor_ms" "$ratio"
printf '| 3. median wall time against head -c, 5 MB sample | %s / %s ms | the same | %s |\n' \
    "$head_small_ms" "$head_ms" "$(verdict "$head_small_ms <= $head_ms")"
printf '| 4. peak resident memory, 5 MB / 1 GB | %s / %s KiB | 4096 KiB | %s |\n' "$small_kib" "$large_kib" \
    "$(verdict "$small_kib <= 4096 && $large_kib <= 4096")"
printf '| 5. 1 GB against 5 MB: instructions | %s / %s | the same | %s |\n' "$large" "$small" \
    "$(verdict "$large <= $small * 1.001")"
printf '| 5. 1 GB against 5 MB: median wall time | %s / %s ms | the same | %s |\n' "$large_ms" \
    "$head_small_ms" "$(verdict "$large_ms <= $head_small_ms * 1.25")"
echo
build/bench/bench/filter_bench --benchmark_min_time=0.5

rm -rf "$work"
