#!/bin/sh
# tarnkit-crew-guard (#0519) — the COMMIT-MESSAGE half; installed by `tarn feature`, inspected with
# `tarn feature guard`.
#
# Refuses a subject whose head, `type(#NNNN):`, claims an issue id that has no file in the issue
# store; a mention anywhere else only earns a note. Only agent sessions (a non-empty
# TARNKIT_SESSION_ID) are checked, and anything that cannot be found or read lets the commit
# through. Bypass: git commit --no-verify. POSIX sh (runs under sh, dash and bash).
set -u

[ -n "${TARNKIT_SESSION_ID:-}" ] || exit 0
[ $# -ge 1 ] && [ -f "$1" ] || exit 0
crew_msg=$1

crew_here=$(git rev-parse --show-toplevel 2>/dev/null) || crew_here=
crew_common=$(git rev-parse --path-format=absolute --git-common-dir 2>/dev/null) ||
    crew_common=$(git rev-parse --git-common-dir 2>/dev/null) || crew_common=
[ -n "$crew_common" ] && crew_common=$(cd "$crew_common" 2>/dev/null && pwd -P) || crew_common=

# A child's worktree has no issue store of its own: the lead's checkout holds it.
crew_issues=
if [ -n "$crew_here" ] && [ -d "$crew_here/.tarnkit/issues" ]; then
    crew_issues=$crew_here/.tarnkit/issues
elif [ -n "$crew_common" ] && [ -d "${crew_common%/*}/.tarnkit/issues" ]; then
    crew_issues=${crew_common%/*}/.tarnkit/issues
fi
[ -n "$crew_issues" ] || exit 0

# Archived issues count too. An empty store means the check cannot answer, not that no id is valid.
crew_known=$(find "$crew_issues" -type f -name '[0-9][0-9][0-9][0-9].md' 2>/dev/null |
    sed 's|.*/||; s|\.md$||' | sort -u) || exit 0
[ -n "$crew_known" ] || exit 0
crew_count=$(printf '%s\n' "$crew_known" | wc -l | tr -d ' ')

# Everything from git's scissors line on is not part of the message.
crew_verdict=$(sed '/^#[[:blank:]]*---*-[[:blank:]]*>8[[:blank:]]*---*-[[:blank:]]*$/,$d' "$crew_msg" 2>/dev/null |
    awk -v known="$crew_known" '
    function ids(s, out,    rest, tok) {
        out = ""
        rest = s
        while (match(rest, /[0-9#]+/)) {
            tok = substr(rest, RSTART, RLENGTH)
            rest = substr(rest, RSTART + RLENGTH)
            if (tok ~ /^#[0-9][0-9][0-9][0-9]$/) out = out " " substr(tok, 2)
        }
        return out
    }
    BEGIN { n = split(known, k, " "); for (i = 1; i <= n; i++) isknown[k[i]] = 1 }
    NR == 1 {
        depth = 0; head = ""
        for (i = 1; i <= length($0); i++) {
            c = substr($0, i, 1)
            if (c == "(") depth++
            else if (c == ")") depth--
            else if (c == ":" && depth <= 0) { if (i > 1) head = substr($0, 1, i - 1); break }
        }
        open = index(head, "(")
        shut = 0
        for (i = length(head); i > 0; i--) if (substr(head, i, 1) == ")") { shut = i; break }
        if (open > 0 && shut > open) {
            m = split(ids(substr(head, open, shut - open + 1)), cl, " ")
            for (i = 1; i <= m; i++) if (!(cl[i] in claimed)) { claimed[cl[i]] = 1; corder[++nc] = cl[i] }
        }
    }
    /^#$/ || /^#[ \t]/ { next }
    {
        m = split(ids($0), rf, " ")
        for (i = 1; i <= m; i++) if (!(rf[i] in seen)) { seen[rf[i]] = 1; rorder[++nr] = rf[i] }
    }
    END {
        for (i = 1; i <= nr; i++) if (!(rorder[i] in claimed) && !(rorder[i] in isknown)) print "N " rorder[i]
        for (i = 1; i <= nc; i++) if (!(corder[i] in isknown)) print "C " corder[i]
    }') || exit 0

crew_nl='
'
crew_notes=
crew_claims=
crew_ifs=$IFS
IFS=$crew_nl
for crew_l in $crew_verdict; do
    case $crew_l in
    ("N "*) crew_notes=$crew_notes"      #${crew_l#N }$crew_nl" ;;
    ("C "*) crew_claims=$crew_claims"      #${crew_l#C }$crew_nl" ;;
    esac
done
IFS=$crew_ifs

if [ -n "$crew_notes" ]; then
    {
        echo
        echo "  tarnkit crew guard: NOTE (#0519) — your message mentions issue id(s) with no file:"
        printf '%s' "$crew_notes"
        echo "  Not refused: a mention outside the \`type(#NNNN):\` head claims nothing, and nothing acts"
        echo "  on it. If one of these is the issue this commit FIXES, put it in the head instead."
        echo
    } >&2
fi

[ -n "$crew_claims" ] || exit 0
{
    echo
    echo "  tarnkit crew guard: REFUSING this commit (issue #0519)."
    echo "  Your subject CLAIMS issue id(s) that do not exist:"
    printf '%s' "$crew_claims"
    echo "  Checked against the $crew_count issue(s) under"
    echo "      $crew_issues"
    echo
    echo "  A number claimed before its issue is filed gets handed to whatever 'tarn issue add' files"
    echo "  next, so this commit would be recorded as fixing an issue that is about something else,"
    echo "  and closing that issue would credit work it never received."
    echo
    echo "  Nothing was committed and your edits are intact. Two outs:"
    echo "      file it first:   tarn issue add \"<title>\"   then cite the id it prints back"
    echo "      or drop it:      move it out of the head, or remove it"
    echo "  (A typo is the commoner case - check the digits before filing a second issue.)"
    echo
} >&2
exit 1
