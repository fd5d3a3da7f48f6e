#!/bin/sh
# Stand-in for a repository's test gate, installed as tools/cargo-test-gate.sh. It prints what the
# real gate prints (per-target "test result:" lines and the TARGETS summary), files a verdict
# record for HEAD in the verdict directory, and exits as told:
#   FAKE_GATE_EXIT      0 (default), 1 (a test failed), 2 (did not build), 76 (judged, then killed
#                       in clean-up) or `kill` (killed by SIGKILL before any verdict)
#   FAKE_GATE_TARGETS   "reported/total" (default 26/26)
#   FAKE_GATE_FAILED    comma-separated failing test names (default: one name when exit is 1)
#   FAKE_GATE_NO_RECORD set: file no record
#   FAKE_GATE_NO_SUMMARY set: print no result lines (a run killed before its summary reached the log)
#   FAKE_GATE_CALLS     a file every call is appended to ("<dir>\t<args>")
# `--landing-check REV` and `--default-covers ROOT connector` answer at once without running
# anything:
#   FAKE_LAND_EXIT      the landing check's exit: 0 (default, no running gate would abort) or 1
#   FAKE_LAND_GATES     the count on its "running gate(s): N" line (default 1 when aborting, else 0)
#   FAKE_LAND_BEHIND    how many of those print an "ALREADY BEHIND" line (default 0)
#   FAKE_COVERS         the covered pathspecs, white-space separated (default ".")
#   FAKE_COVERS_FAIL    set: `--default-covers` fails
#   FAKE_COVERS_RUN     a command line `--default-covers` runs first (one that holds on, for a stop)
set -u
[ -n "${FAKE_GATE_CALLS:-}" ] && printf '%s\t%s\n' "$PWD" "$*" >> "$FAKE_GATE_CALLS"
case "${1:-}" in
--default-covers)
    [ -n "${FAKE_COVERS_RUN:-}" ] && sh -c "$FAKE_COVERS_RUN"
    [ -n "${FAKE_COVERS_FAIL:-}" ] && { echo "cargo-test-gate: cannot list covers" >&2; exit 1; }
    for p in ${FAKE_COVERS:-.}; do echo "$p"; done
    exit 0 ;;
--landing-check)
    land_exit=${FAKE_LAND_EXIT:-0}
    if [ "$land_exit" = 1 ]; then gates=${FAKE_LAND_GATES:-1}; else gates=${FAKE_LAND_GATES:-0}; fi
    echo "cargo-test-gate: landing ${2:-HEAD} — running gate(s): $gates"
    i=1
    while [ "$i" -le "$gates" ]; do
        if [ "$i" -le "${FAKE_LAND_BEHIND:-0}" ]; then
            echo "  gate $i on lane-$i: ALREADY BEHIND inside its covered paths"
        else
            echo "  gate $i on lane-$i: would lose its verdict"
        fi
        i=$((i + 1))
    done
    exit "$land_exit" ;;
esac

mode=${FAKE_GATE_EXIT:-0}
targets=${FAKE_GATE_TARGETS:-26/26}
reported=${targets%/*}
failed_names=${FAKE_GATE_FAILED:-}
[ "$mode" = 1 ] && [ -z "$failed_names" ] && failed_names="tarnkit::crew::tests::lands_green"

if [ "$mode" = 2 ]; then
    echo "   Compiling connector v0.1.0 ($PWD/connector)"
    echo "error[E0433]: failed to resolve: use of undeclared crate or module \`nope\`"
    echo "error: could not compile \`connector\` due to previous error"
    exit 2
fi
if [ "$mode" = kill ]; then
    echo "   Compiling connector v0.1.0 ($PWD/connector)"
    kill -9 $$
fi

nfailed=0
json_failed=""
if [ -n "$failed_names" ]; then
    old_ifs=$IFS; IFS=,
    for n in $failed_names; do
        nfailed=$((nfailed + 1))
        json_failed="$json_failed${json_failed:+,}\"$n\""
    done
    IFS=$old_ifs
fi
passed=1203
i=1
[ -n "${FAKE_GATE_NO_SUMMARY:-}" ] && i=$((reported + 1))
while [ "$i" -le "$reported" ]; do
    if [ "$i" = 1 ] && [ "$nfailed" -gt 0 ]; then
        echo "test result: FAILED. 45 passed; $nfailed failed; 0 ignored; 0 measured; 0 filtered out; finished in 0.12s"
    else
        echo "test result: ok. 46 passed; 0 failed; 0 ignored; 0 measured; 0 filtered out; finished in 0.12s"
    fi
    i=$((i + 1))
done
[ -z "${FAKE_GATE_NO_SUMMARY:-}" ] && echo "cargo-test-gate: TARGETS $targets reported · PASSED $passed · FAILED $nfailed"

if [ -z "${FAKE_GATE_NO_RECORD:-}" ]; then
    dir=${TARN_GATE_VERDICT_DIR:-$HOME/.tarn/gate-verdicts}
    sha=$(git rev-parse HEAD)
    covers=${FAKE_COVERS:-.}
    # shellcheck disable=SC2086
    tree=$(git ls-tree -r HEAD -- $covers | git hash-object --stdin)
    now=$(date +%s)
    iso=$(date -u +%Y-%m-%dT%H:%M:%S.000Z)
    base=$(git merge-base HEAD origin/main 2>/dev/null || true)
    mkdir -p "$dir"
    cat > "$dir/$sha.json.tmp" <<JSON
{"sha":"$sha","at":$now,"atIso":"$iso","worktree":"$PWD","selection":"cargo test --workspace","targets":"$targets","covers":"$covers","gatedTree":"$tree","passed":$passed,"inconclusive":0,"failed":[$json_failed],"state":"judged","failedOccurrences":$nfailed,"unnamedFailures":0,"classifiedAgainst":"$base","inherited":[],"recurring":[],"newFailures":[$json_failed]}
JSON
    mv "$dir/$sha.json.tmp" "$dir/$sha.json"
fi
[ "$mode" = 76 ] && exit 76
exit "$mode"
