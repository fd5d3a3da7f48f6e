#!/bin/sh
# tarnkit-crew-guard (#0281) — installed by `tarn feature`; see `tarn feature guard`.
#
# The commit-time half of the crew fences. Only agent sessions (a non-empty TARNKIT_SESSION_ID)
# are checked. Every failure to find or read something lets the commit through: only a positive
# determination refuses. Bypass: git commit --no-verify.
#
# Refuses: a child committing outside its worktree (#0281), a path a live sibling holds or one
# outside a strict area (#0477), a scratch file added at the root (#0505), a drift-rule failure
# (exit 9 of server/scripts/precommit-drift.mjs), and staging a path the upstream has already
# changed while behind it (#0281). Claims the unowned paths it lets through (#0568).
#
# POSIX sh (runs under sh, dash and bash). Process starts are kept few and none is made per
# sibling: every marker is read whole by one awk, liveness is tested with builtins and globbing,
# claim names are computed with parameter expansion, and `tarn feature guard --held` answers for
# every staged path, every claim link and all live siblings' worktrees at once (without it, the
# shell matches and reads links itself and `--uncommitted`, or else one `git status` per sibling,
# answers for the worktrees).
# Globs are matched as `case` patterns on purpose, and lists are split on purpose:
# shellcheck disable=SC2254,SC2086
set -u

[ -n "${TARNKIT_SESSION_ID:-}" ] || exit 0
crew_id=$TARNKIT_SESSION_ID

# Paths travel as line-feed-separated lists; git hands them over NUL-separated and a line feed
# inside a path travels as \001 until it is handed back to git or the claim store.
crew_nl='
'
crew_soh=$(printf '\001')
# A marker reads the same whatever its line ends: one carriage return before a line feed is dropped,
# as the program's reader does.
crew_cr=$(printf '\r')
crew_ifs=$IFS

crew_common=$(git rev-parse --path-format=absolute --git-common-dir 2>/dev/null) ||
    crew_common=$(git rev-parse --git-common-dir 2>/dev/null) || exit 0
[ -n "$crew_common" ] || exit 0
crew_common=$(cd "$crew_common" 2>/dev/null && pwd -P) || exit 0
crew_here=$(git rev-parse --show-toplevel 2>/dev/null) || exit 0
[ -n "$crew_here" ] || exit 0
crew_here=$(cd "$crew_here" 2>/dev/null && pwd -P) || exit 0
[ -n "$crew_common" ] && [ -n "$crew_here" ] || exit 0

crew_store=$crew_common/tarnkit-crew
crew_claims=$crew_common/tarnkit-crew-claims
crew_marker=$crew_store/$crew_id

# The registration points every fenced child holds besides its own area. Generated from the
# program's shared-path constant: the build refuses a copy of this block that differs from it.
crew_shared='connector/src/cli.rs
connector/src/tarnkit/mod.rs
connector/src/tarnkit/crew/mod.rs
docs/evidence/*'

# NUL-separated git output on stdin -> one path per line.
crew_lines() { tr '\n\000' '\001\n'; }

# The path as git and the claim store know it (line feeds restored).
crew_real() {
    case $1 in
    (*"$crew_soh"*) crew_r=$(printf '%s' "$1" | tr '\001' '\n') ;;
    (*) crew_r=$1 ;;
    esac
}

# crew_claim_name PATH -> crew_cn: `%=`, then `%` -> `%%` and `/` -> `%-` (one name per path).
# crew_legacy_name PATH -> crew_cn: the older `%` -> `%%`, `/` -> `%`, still read, never written.
crew_claim_name() { crew_encode "$1" %- %=; }
crew_legacy_name() { crew_encode "$1" % ''; }
crew_encode() { # PATH SLASH LEAD
    crew_in=$1
    crew_cn=
    [ -n "$crew_in" ] || return 0
    crew_cn=$3
    while :; do
        case $crew_in in
        (*[/%]*)
            crew_head=${crew_in%%[/%]*}
            crew_rest=${crew_in#"$crew_head"}
            crew_in=${crew_rest#?}
            case $crew_rest in
            (/*) crew_cn=$crew_cn$crew_head$2 ;;
            (*) crew_cn=$crew_cn$crew_head%% ;;
            esac
            ;;
        (*) crew_cn=$crew_cn$crew_in; break ;;
        esac
    done
}

# A live tree: a directory whose .git is a file pointing ("gitdir: ") at an existing directory,
# holding at least one entry besides .git. Builtins only, and absence is tested before reading.
crew_live_tree() {
    [ -d "$1" ] && [ -f "$1/.git" ] || return 1
    crew_gl=
    IFS= read -r crew_gl <"$1/.git" || [ -n "$crew_gl" ] || return 1
    case $crew_gl in
    (gitdir:\ *) ;;
    (*) return 1 ;;
    esac
    crew_gd=${crew_gl#gitdir: }
    case $crew_gd in
    (/*) ;;
    (*) crew_gd=$1/$crew_gd ;;
    esac
    [ -d "$crew_gd" ] || return 1
    set +f
    # The plain names first: a tree almost always has one, and the hidden ones are then never read.
    for crew_e in "$1"/*; do
        [ -e "$crew_e" ] || [ -L "$crew_e" ] || continue
        set -f
        return 0
    done
    for crew_e in "$1"/.[!.]* "$1"/..?*; do
        [ -e "$crew_e" ] || [ -L "$crew_e" ] || continue
        [ "${crew_e##*/}" = .git ] && continue
        set -f
        return 0
    done
    set -f
    return 1
}

# crew_nth LIST N -> crew_x: the Nth line of LIST (empty past its end). IFS must be a line feed.
crew_nth() {
    crew_k=0
    for crew_x in $1; do
        crew_k=$((crew_k + 1))
        [ "$crew_k" = "$2" ] && return 0
    done
    crew_x=
}

crew_indent() { # PREFIX LIST
    IFS=$crew_nl
    for crew_x in $2; do
        crew_real "$crew_x"
        printf '%s%s\n' "$1" "$crew_r" >&2
    done
    IFS=$crew_ifs
}

set -f

# --- The markers, read whole in one pass ---------------------------------------------------------
# This child's own marker first, as "o <worktree>", "a <glob>" and "s" (strict); then each
# sibling's that is not tombstoned, as its "A <glob>" lines, "W <worktree>" and "M <id>". A marker
# that is not a readable regular file is passed over, an empty one yields nothing.
crew_owned=
crew_areas=
crew_strict=
crew_recs=
if [ -f "$crew_marker" ] && [ -r "$crew_marker" ]; then
    set -- "$crew_marker"
    set +f
    for crew_m in "$crew_store"/*; do
        [ "${crew_m##*/}" != "$crew_id" ] && [ -f "$crew_m" ] && [ -r "$crew_m" ] && set -- "$@" "$crew_m"
    done
    set -f
    crew_recs=$(awk '
        function sibling() {
            if (id != "" && !dead) printf "%sW %s\nM %s\n", globs, wt, id
        }
        BEGIN {
            first = 1
            while ((getline line < ARGV[1]) > 0) {
                sub(/\r$/, "", line)
                if (first) print "o " line
                first = 0
                if (line ~ /^area /) print "a " substr(line, 6)
                else if (line == "strict") print "s"
            }
            ARGV[1] = ""
        }
        { sub(/\r$/, "") }
        FNR == 1 { sibling(); id = FILENAME; sub(/.*\//, "", id); wt = $0; dead = 0; globs = "" }
        /^dead / { dead = 1 }
        /^area / { globs = globs "A " substr($0, 6) "\n" }
        END { sibling() }' "$@" </dev/null) || crew_recs=
    IFS=$crew_nl
    for crew_rec in $crew_recs; do
        case $crew_rec in
        ("o "*) crew_owned=${crew_rec#o } ;;
        ("a "*) crew_areas=$crew_areas${crew_areas:+$crew_nl}${crew_rec#a } ;;
        (s) crew_strict=1 ;;
        (*) break ;;
        esac
    done
    IFS=$crew_ifs
fi

# --- Check 1: a child outside its worktree (#0281) --------------------------------------------
if [ -n "$crew_owned" ]; then
    crew_given=$crew_owned
    crew_gone=
    if [ -d "$crew_owned" ]; then
        # A marker naming this very tree as `pwd -P` names it (the usual case) resolves to itself.
        [ "$crew_owned" = "$crew_here" ] || crew_owned=$(cd "$crew_owned" 2>/dev/null && pwd -P) || crew_gone=1
    else
        crew_gone=1
    fi
    if [ -n "$crew_gone" ] || [ "$crew_here" != "$crew_owned" ]; then
        {
            echo
            echo "  tarnkit crew guard: REFUSING this commit (issue #0281)."
            echo
            echo "  You are crew child $crew_id. The worktree your lead gave you is"
            echo "      $crew_given"
            if [ -n "$crew_gone" ]; then
                echo "  and it NO LONGER EXISTS — your lead's 'tarn feature merge' removed it, which means"
                echo "  your branch has already been merged and you are finished."
                echo "  This commit would land in the SHARED checkout instead:"
            else
                echo "  but this commit is being made in a DIFFERENT tree:"
            fi
            echo "      $crew_here"
            echo
            echo "  That tree's git INDEX is shared by every session working in it. Committing here would"
            echo "  carry away whatever another session has staged there, and write it under your name."
            echo "  On 2026-10-08 that reverted 1063 lines of a peer's security work on main."
            echo
            echo "  Nothing was committed and nothing is lost. Do NOT retry with --no-verify. Tell your"
            echo "  lead you are still running: tarn session send <lead> \"...\""
            echo
        } >&2
        exit 1
    fi
fi

# --- The area set (#0477) ------------------------------------------------------------------------
# --no-renames: a rename is its source's deletion plus its destination's addition, so moving a
# sibling's file away is judged on the source too, whatever diff.renames says.
crew_staged=$(git diff --cached --no-renames --name-only -z 2>/dev/null | crew_lines) || crew_staged=
if [ -n "$crew_areas" ] && [ -n "$crew_staged" ]; then
    crew_areas=$crew_areas$crew_nl$crew_shared
    crew_outside=
    IFS=$crew_nl
    for crew_f in $crew_staged; do
        crew_in_area=
        for crew_g in $crew_areas; do
            case $crew_f in
            ($crew_g) crew_in_area=1; break ;;
            esac
        done
        [ -n "$crew_in_area" ] || crew_outside=$crew_outside${crew_outside:+$crew_nl}$crew_f
    done
    IFS=$crew_ifs

    crew_refusal=
    crew_rows=
    crew_row() { # PATH HOLDER REASON
        crew_real "$1"
        crew_rows=$crew_rows"      $crew_r$crew_nl          held by $2 — $3$crew_nl"
    }
    if [ -n "$crew_outside" ] && [ -n "$crew_strict" ]; then
        crew_refusal=membership
        IFS=$crew_nl
        for crew_f in $crew_outside; do
            crew_real "$crew_f"
            crew_rows=$crew_rows"      $crew_r$crew_nl"
        done
        IFS=$crew_ifs
    elif [ -n "$crew_outside" ]; then
        # The program is asked first, with every sibling's records: it tells live trees from
        # reaped ones itself, answers (a), (b) and (c) below for every path at once, and names the
        # live siblings ("S <id>", in order) and how many it skipped ("R <n>"). Without that answer
        # the shell walks the siblings and asks again or for itself.
        crew_sibs=
        crew_live_ids=
        crew_reaped=0
        crew_globs=
        crew_ids=
        crew_wts=
        crew_held=
        crew_held_answered=
        case $crew_recs in
        (*"${crew_nl}M "*)
            crew_held=$(tarn feature guard --held --live 2>/dev/null <<crew_eof
$crew_common
$crew_id
$crew_recs

$crew_outside
crew_eof
            ) || crew_held=
            case $crew_held in
            (*"tarnkit-crew-guard: held answered") crew_held_answered=1 ;;
            esac
            ;;
        esac
        if [ -n "$crew_held_answered" ]; then
            IFS=$crew_nl
            for crew_l in $crew_held; do
                case $crew_l in
                ("S "*)
                    crew_sibs=1
                    crew_ids=$crew_ids${crew_l#S }$crew_nl
                    crew_live_ids=$crew_live_ids$crew_nl${crew_l#S }$crew_nl
                    ;;
                ("R "[0-9]*) crew_reaped=${crew_l#R } ;;
                esac
            done
            IFS=$crew_ifs
        else
            # The live siblings as records "S id", "W worktree", "A glob".
            IFS=$crew_nl
            for crew_rec in $crew_recs; do
                case $crew_rec in
                ("A "*) crew_globs=$crew_globs$crew_nl$crew_rec ;;
                ("W "*) crew_wt=${crew_rec#W } ;;
                ("M "*)
                    crew_sid=${crew_rec#M }
                    if crew_live_tree "$crew_wt"; then
                        crew_sibs=$crew_sibs"S $crew_sid$crew_nl""W $crew_wt$crew_globs$crew_nl"
                        crew_live_ids=$crew_live_ids$crew_nl$crew_sid$crew_nl
                    else
                        crew_reaped=$((crew_reaped + 1))
                    fi
                    crew_globs=
                    ;;
                esac
            done
            IFS=$crew_ifs
            IFS=$crew_nl
            for crew_rec in $crew_sibs; do
                case $crew_rec in
                ("S "*) crew_ids=$crew_ids${crew_rec#S }$crew_nl ;;
                ("W "*) crew_wts=$crew_wts${crew_rec#W }$crew_nl ;;
                esac
            done
            IFS=$crew_ifs
        fi
        if [ "$crew_reaped" -gt 0 ]; then
            echo "  tarnkit crew guard: $crew_reaped sibling worktree(s) skipped (reaped, or otherwise not a live tree)." >&2
        fi

        # (a), (b) and (c) below, answered by the program for every path at once: one line a held
        # path ("A <path> <sibling> <glob>", "C <path> <sibling>", "U <path> <sibling>", both
        # counted from 1), "M <path>" for a claim this child holds already, and a closing line.
        # Without that answer (or without a live sibling) the shell asks each question itself.
        crew_free=
        crew_mine=$crew_nl
        # The sibling records end with a line feed, which leaves the empty line before the paths.
        if [ -z "$crew_held_answered" ] && [ -n "$crew_sibs" ]; then
            crew_held=$(tarn feature guard --held 2>/dev/null <<crew_eof
$crew_common
$crew_id
$crew_sibs
$crew_outside
crew_eof
            ) || crew_held=
            case $crew_held in
            (*"tarnkit-crew-guard: held answered") crew_held_answered=1 ;;
            esac
        fi
        if [ -n "$crew_held_answered" ]; then
            IFS=$crew_nl
            for crew_l in $crew_held; do
                case $crew_l in
                ("M "[1-9]*)
                    crew_nth "$crew_outside" "${crew_l#M }"
                    crew_mine=$crew_mine$crew_x$crew_nl
                    ;;
                ([ACU]" "[1-9]*" "[1-9]*)
                    crew_w=${crew_l#? }
                    crew_pn=${crew_w%% *}
                    crew_w=${crew_w#* }
                    crew_nth "$crew_ids" "${crew_w%% *}"
                    crew_cur=$crew_x
                    crew_nth "$crew_outside" "$crew_pn"
                    case $crew_l in
                    (A*) crew_row "$crew_x" "$crew_cur" "its declared area (${crew_w#* })" ;;
                    (C*) crew_row "$crew_x" "$crew_cur" "a claim it took here first (#0568)" ;;
                    (*) crew_row "$crew_x" "$crew_cur" "UNCOMMITTED work in its worktree" ;;
                    esac
                    crew_refusal=conflict
                    ;;
                esac
            done
            IFS=$crew_ifs
            [ -n "$crew_refusal" ] || crew_free=$crew_outside
        fi

        # (a) a live sibling's glob, (b) a claim of a holder that still owns the path.
        IFS=$crew_nl
        [ -n "$crew_held_answered" ] || for crew_f in $crew_outside; do
            crew_holder=
            crew_cur=
            for crew_rec in $crew_sibs; do
                case $crew_rec in
                ("S "*) crew_cur=${crew_rec#S } ;;
                ("A "*)
                    crew_g=${crew_rec#A }
                    case $crew_f in
                    ($crew_g) crew_holder=$crew_cur; crew_row "$crew_f" "$crew_cur" "its declared area ($crew_g)"; break ;;
                    esac
                    ;;
                esac
            done
            if [ -z "$crew_holder" ]; then
                crew_real "$crew_f"
                for crew_form in crew_claim_name crew_legacy_name; do
                    $crew_form "$crew_r"
                    if [ -n "$crew_cn" ] && [ -L "$crew_claims/$crew_cn" ]; then
                        crew_t=$(readlink "$crew_claims/$crew_cn" 2>/dev/null) || crew_t=
                        # A claim this child already holds under the name it writes needs no
                        # second look when the free paths are claimed below.
                        [ "$crew_form" = crew_claim_name ] && [ "$crew_t" = "$crew_id" ] &&
                            crew_mine=$crew_mine$crew_f$crew_nl
                        if [ -n "$crew_t" ] && [ "$crew_t" != "$crew_id" ]; then
                            case $crew_live_ids in
                            (*"$crew_nl$crew_t$crew_nl"*)
                                crew_holder=$crew_t
                                crew_row "$crew_f" "$crew_t" "a claim it took here first (#0568)"
                                break
                                ;;
                            esac
                        fi
                    fi
                done
            fi
            if [ -n "$crew_holder" ]; then
                crew_refusal=conflict
            else
                crew_free=$crew_free${crew_free:+$crew_nl}$crew_f
            fi
        done
        IFS=$crew_ifs

        # (c) a free path that is uncommitted work in a live sibling's worktree. The program answers
        # for every sibling at once, one "<sibling> <path>" line a held path (both counted from 1)
        # and a closing line; without that answer, each sibling's tree is asked with `git status`.
        crew_answered=$crew_held_answered
        crew_held=
        if [ -z "$crew_answered" ] && [ -z "$crew_refusal" ] && [ -n "$crew_free" ]; then
            if [ -n "$crew_wts" ]; then
                crew_held=$(tarn feature guard --uncommitted 2>/dev/null <<crew_eof
$crew_common
$crew_wts
$crew_free
crew_eof
                ) || crew_held=
                case $crew_held in
                (*"tarnkit-crew-guard: uncommitted answered") crew_answered=1 ;;
                esac
            else
                crew_answered=1
            fi
        fi
        if [ -n "$crew_answered" ]; then
            IFS=$crew_nl
            for crew_l in $crew_held; do
                case $crew_l in
                ([1-9]*" "[1-9]*) ;;
                (*) continue ;;
                esac
                crew_nth "$crew_ids" "${crew_l% *}"
                crew_cur=$crew_x
                crew_nth "$crew_free" "${crew_l#* }"
                crew_row "$crew_x" "$crew_cur" "UNCOMMITTED work in its worktree"
                crew_refusal=conflict
            done
            IFS=$crew_ifs
        elif [ -z "$crew_refusal" ] && [ -n "$crew_free" ]; then
            crew_args=
            IFS=$crew_nl
            for crew_f in $crew_free; do
                crew_real "$crew_f"
                crew_args=$crew_args$crew_r$crew_soh
            done
            crew_cur=
            for crew_rec in $crew_sibs; do
                case $crew_rec in
                ("S "*) crew_cur=${crew_rec#S } ;;
                ("W "*)
                    crew_wt=${crew_rec#W }
                    crew_st=$(
                        unset GIT_DIR GIT_WORK_TREE GIT_INDEX_FILE GIT_PREFIX GIT_COMMON_DIR GIT_OBJECT_DIRECTORY
                        cd "$crew_wt" 2>/dev/null || exit 0
                        IFS=$crew_soh
                        git -c core.quotepath=off --literal-pathspecs status --porcelain -uall -- $crew_args 2>/dev/null
                    ) || crew_st=
                    for crew_sl in $crew_st; do
                        crew_p=${crew_sl#???}
                        case $crew_p in
                        (*" -> "*) crew_p=${crew_p##* -> } ;;
                        esac
                        case $crew_p in
                        (\"*\") crew_p=${crew_p#\"}; crew_p=${crew_p%\"} ;;
                        esac
                        for crew_f in $crew_free; do
                            if [ "$crew_p" = "$crew_f" ]; then
                                crew_row "$crew_f" "$crew_cur" "UNCOMMITTED work in its worktree"
                                crew_refusal=conflict
                            fi
                        done
                    done
                    ;;
                esac
            done
            IFS=$crew_ifs
        fi

        # (d) claim what is free; the first committer wins the link.
        if [ -z "$crew_refusal" ] && [ -n "$crew_free" ]; then
            [ -d "$crew_claims" ] || mkdir -p "$crew_claims" 2>/dev/null
            crew_taken=
            IFS=$crew_nl
            for crew_f in $crew_free; do
                case $crew_mine in
                (*"$crew_nl$crew_f$crew_nl"*) continue ;;
                esac
                crew_real "$crew_f"
                crew_claim_name "$crew_r"
                [ -n "$crew_cn" ] || continue
                if ln -sn -- "$crew_id" "$crew_claims/$crew_cn" 2>/dev/null; then
                    crew_taken=$crew_taken${crew_taken:+$crew_nl}$crew_f
                    continue
                fi
                crew_t=$(readlink "$crew_claims/$crew_cn" 2>/dev/null) || crew_t=
                [ -z "$crew_t" ] || [ "$crew_t" = "$crew_id" ] && continue
                case $crew_live_ids in
                (*"$crew_nl$crew_t$crew_nl"*)
                    crew_row "$crew_f" "$crew_t" "a claim it took here first (#0568)"
                    crew_refusal=conflict
                    ;;
                (*)
                    ln -sfn -- "$crew_id" "$crew_claims/$crew_cn" 2>/dev/null &&
                        crew_taken=$crew_taken${crew_taken:+$crew_nl}$crew_f
                    ;;
                esac
            done
            IFS=$crew_ifs
            if [ -z "$crew_refusal" ] && [ -n "$crew_taken" ]; then
                {
                    echo
                    echo "  tarnkit crew guard (#0568): CLAIMED for $crew_id —"
                    crew_indent "      " "$crew_taken"
                    echo "  outside your declared area, held by no live sibling. The commit is ALLOWED and"
                    echo "  these paths are now yours: another child reaching for one will be refused and told"
                    echo "  you hold it. Visible to your lead in 'tarn feature guard' and 'tarn feature list'."
                    echo
                } >&2
            fi
        fi
    fi
    IFS=$crew_ifs

    if [ -n "$crew_refusal" ]; then
        {
            echo
            echo "  tarnkit crew guard: REFUSING this commit (issue #0477)."
            echo
            if [ "$crew_refusal" = membership ]; then
                echo "  You are crew child $crew_id, committing under --strict-area. Your lead"
                echo "  gave you this AREA and asked that it be enforced as written:"
                crew_indent "      " "$crew_areas"
                echo "  These staged file(s) are outside it:"
            else
                echo "  You are crew child $crew_id. These staged file(s) are held by a LIVE"
                echo "  sibling child (#0568 — the fence refuses on CONFLICT, so this is a real collision,"
                echo "  not merely a path outside your list):"
            fi
            printf '%s' "$crew_rows"
            echo
            echo "  Editing one file from two children is not caught here by accident — it is caught by"
            echo "  whoever rebases SECOND, as a conflict, after both of you have already spent the work."
            echo
            echo "  Nothing was committed and your edits are intact. Either unstage them, or ask your lead"
            echo "  to settle it:  tarn feature assign <you> <issue> --area '<glob>,<glob>'"
            echo
        } >&2
        exit 1
    fi
fi

# --- Check 4: a new scratch file at the repository root (#0505) ---------------------------------
crew_added=$(git diff --cached --no-renames --diff-filter=A --name-only -z 2>/dev/null | crew_lines) || crew_added=
crew_scratch=
IFS=$crew_nl
for crew_f in $crew_added; do
    case $crew_f in
    (*/*) continue ;;
    ([Nn][Oo][Tt][Ee][Ss]* | [Pp][Ll][Aa][Nn]* | [Tt][Oo][Dd][Oo]* | [Ss][Cc][Rr][Aa][Tt][Cc][Hh]* | \
        [Ww][Ii][Pp]* | [Ff][Ii][Nn][Dd][Ii][Nn][Gg][Ss]* | [Ss][Uu][Mm][Mm][Aa][Rr][Yy]* | \
        [Rr][Ee][Pp][Oo][Rr][Tt]* | .[Nn][Oo][Tt][Ee][Ss]*)
        crew_scratch=$crew_scratch${crew_scratch:+$crew_nl}$crew_f ;;
    esac
done
IFS=$crew_ifs
if [ -n "$crew_scratch" ]; then
    crew_names=
    IFS=$crew_nl
    for crew_f in $crew_scratch; do
        crew_real "$crew_f"
        crew_names=$crew_names${crew_names:+ }$crew_r
    done
    IFS=$crew_ifs
    {
        echo
        echo "  tarnkit crew guard: REFUSING this commit (issue #0505)."
        echo "  These look like scratch notes, and they are being added to the REPOSITORY ROOT:"
        crew_indent "      " "$crew_scratch"
        echo
        echo "  27 such files are already tracked at the root, each written once by one session and"
        echo "  read by nobody after it: the root is where every checkout, reviewer and tool looks first."
        echo
        echo "  If it is a verification record, put it where the"
        echo "  reviewer and the next session can read it. Every fenced child may commit this path:"
        echo "      mkdir -p docs/evidence && git mv $crew_names docs/evidence/<issue>.md"
        echo
        echo "  If it is your own thinking, keep it out of the repository (.dev/notes/ is git-excluded"
        echo "  in every worktree):"
        echo "      mkdir -p .dev/notes && git restore --staged $crew_names"
        echo
        echo "  Either way, not a PLAN-NNNN at the repo root. To commit it anyway: git commit --no-verify"
        echo
    } >&2
    exit 1
fi

# --- The delegated drift rules (#0642, #0652, #1280) ----------------------------------------------
# Before check 3, which ends the script on any branch without an upstream.
crew_drift=$crew_here/server/scripts/precommit-drift.mjs
if [ -f "$crew_drift" ]; then
    crew_node=$(command -v node 2>/dev/null) || crew_node=
    if [ -z "$crew_node" ]; then
        set +f
        for crew_c in "${NVM_DIR:-}"/versions/node/*/bin/node "${HOME:-}"/.nvm/versions/node/*/bin/node \
            /opt/homebrew/bin/node /usr/local/bin/node /usr/bin/node; do
            [ -f "$crew_c" ] && [ -x "$crew_c" ] && crew_node=$crew_c
        done
        set -f
    fi
    if [ -n "$crew_node" ]; then
        case $crew_node in
        (*/*) PATH=${crew_node%/*}:$PATH; export PATH ;;
        esac
        "$crew_node" "$crew_drift" >&2
        [ $? -eq 9 ] && exit 1
    else
        echo "  tarnkit crew guard: the drift rules did NOT run — no node found (PATH, \$NVM_DIR, \$HOME/.nvm," >&2
        echo "  /opt/homebrew, /usr/local, /usr/bin). Not a pass: nothing was checked. #1280" >&2
    fi
fi

# --- Check 3: staging a path the upstream has already changed (#0281) ---------------------------
crew_up=$(git rev-parse --abbrev-ref --symbolic-full-name '@{upstream}' 2>/dev/null) || exit 0
[ -n "$crew_up" ] || exit 0
crew_head=$(git rev-parse --verify -q HEAD 2>/dev/null) || exit 0
crew_upc=$(git rev-parse --verify -q "$crew_up^{commit}" 2>/dev/null) || exit 0
crew_base=$(git merge-base "$crew_head" "$crew_upc" 2>/dev/null) || exit 0
[ "$crew_base" = "$crew_head" ] || exit 0
[ "$crew_base" != "$crew_upc" ] || exit 0
[ -n "$crew_staged" ] || exit 0
# mktemp, never a guessable name: another local user could plant a link there.
crew_tmp=$(mktemp "${TMPDIR:-/tmp}/tarnkit-crew-guard.XXXXXXXX" 2>/dev/null) || exit 0
git diff --name-only -z "$crew_base" "$crew_upc" 2>/dev/null | crew_lines >"$crew_tmp" || :
crew_clash=$(printf '%s\n' "$crew_staged" | grep -Fx -f "$crew_tmp" 2>/dev/null) || crew_clash=
rm -f "$crew_tmp"
[ -n "$crew_clash" ] || exit 0
{
    echo
    echo "  tarnkit crew guard: REFUSING this commit (issue #0281)."
    echo "  This tree is BEHIND $crew_up, and you are staging file(s) that $crew_up has already changed:"
    crew_indent "      " "$crew_clash"
    echo "  Your copies predate those changes, so committing them writes the OLD content back. Pushed,"
    echo "  that silently reverts whatever landed upstream in those files since you branched."
    echo
    echo "  Nothing was committed. Rebase first:  git fetch && git rebase $crew_up"
    echo "  Then re-run your tests — a clean rebase is not a working one."
    echo
} >&2
exit 1
