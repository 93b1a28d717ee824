#!/bin/sh
# ctrl_c_under_wine.sh WINE ZAKRILB_EXE: zakrilb.exe, interrupted by Ctrl-C (Wine turns SIGINT into
# one) while it pauses with its new output open, must end with STATUS_CONTROL_C_EXIT, whose low
# byte Wine reports as the status (58), and leave the earlier output as it was, with nothing
# beside it.
set -eu
export LC_ALL=C
wine=$1
exe=$2
folder=$(mktemp -d)
trap 'rm -rf "$folder"' EXIT
cd "$folder"
printf 'any input\r\n' >ZAKRIL102214.txt
printf 'earlier output\r\n' >ZAKRILB.txt
# No BibVerNums.txt: its message comes with the new output open, and a pause follows.
"$wine" "$exe" >console.txt &
run=$!
waited=0
while [ ! -s console.txt ]; do
    if [ "$waited" -ge 6000 ]; then
        kill -KILL "$run"
        echo "no message in a minute"
        exit 1
    fi
    sleep 0.01
    waited=$((waited + 1))
done
kill -INT "$run"
status=0
wait "$run" || status=$?
fail=0
[ "$status" -eq 58 ] || { echo "status $status, not STATUS_CONTROL_C_EXIT"; fail=1; }
[ "$(cat ZAKRILB.txt)" = "$(printf 'earlier output\r\n')" ] || { echo "output changed"; fail=1; }
left=$(ls -A | tr '\n' ' ')
[ "$left" = "ZAKRIL102214.txt ZAKRILB.txt console.txt " ] || { echo "left behind: $left"; fail=1; }
exit "$fail"
