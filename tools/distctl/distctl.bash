# Bash completion for distctl: the sub-commands and options its own --help shows, and the CIDs,
# sizes and GCIDs of the files `distctl list` prints when the server named on the line answers
# (within two seconds).

# The options the help of the command (or of the sub-command $2) shows.
_distctl_options()
{
    "$1" ${2:+"$2"} --help 2>/dev/null |
        grep -oE -- '(^|[ ,])--?[a-zA-Z][-a-zA-Z0-9]*' | tr -d ' ,' | sort -u
}

# The sub-commands the help shows: the first word of each line of its SUBCOMMANDS section.
_distctl_commands()
{
    "$1" --help 2>/dev/null |
        awk '/^[A-Za-z]+:$/ { sub_part = toupper($0) == "SUBCOMMANDS:"; next }
             !NF { sub_part = 0 }
             sub_part { print $1 }'
}

# Fields of `distctl list` ($2: 1 CID, 2 GCID, 3 SIZE), of the lines of files whose CID starts
# with $3 when given; the rest of the arguments say which server.
_distctl_listed()
{
    local prog=$1 field=$2 cid=$3
    shift 3
    "$prog" "$@" --timeout 2 list 2>/dev/null |
        awk -v f="$field" -v cid="$cid" \
            '$1 ~ /^[0-9A-Fa-f]+$/ && length($1) == 40 && index($1, cid) == 1 { print $f }'
}

# COMPREPLY from compgen, one candidate a line (file names may hold spaces).
_distctl_reply()
{
    mapfile -t COMPREPLY < <(compgen "$@")
}

_distctl()
{
    local cur=${COMP_WORDS[COMP_CWORD]} prev=${COMP_WORDS[COMP_CWORD - 1]}
    local prog=${COMP_WORDS[0]} sub="" cid="" positional=0 i w
    local server=()
    COMPREPLY=()
    for ((i = 1; i < COMP_CWORD; i++)); do
        w=${COMP_WORDS[i]}
        case $w in
            -H | --host | -p | --port | --monitor-port)
                server+=("$w" "${COMP_WORDS[i + 1]}")
                ((i++))
                continue
                ;;
            --timeout | --start | --stop | --priority | --min-speed | --type | --path | --cid | \
                --gcid | --size | --max-wait)
                ((i++))
                continue
                ;;
            -*) continue ;;
        esac
        if [[ -z $sub ]]; then
            sub=$w
        else
            ((positional == 0)) && cid=$w
            ((positional++))
        fi
    done

    case $prev in
        -H | --host)
            _distctl_reply -A hostname -- "$cur"
            return
            ;;
        --gcid)
            _distctl_reply -W "$(_distctl_listed "$prog" 2 "$cid" "${server[@]}")" -- "$cur"
            return
            ;;
        --cid)
            _distctl_reply -W "$(_distctl_listed "$prog" 1 "" "${server[@]}")" -- "$cur"
            return
            ;;
        --path)
            _distctl_reply -f -- "$cur"
            return
            ;;
        -p | --port | --monitor-port | --timeout | --start | --stop | --priority | --min-speed | \
            --type | --size | --max-wait)
            return
            ;;
    esac

    if [[ $cur == -* ]]; then
        _distctl_reply -W "$(_distctl_options "$prog" "$sub")" -- "$cur"
        return
    fi
    case $sub in
        "")
            _distctl_reply -W "$(_distctl_commands "$prog")" -- "$cur"
            ;;
        help)
            ((positional == 0)) &&
                _distctl_reply -W "$(_distctl_commands "$prog")" -- "$cur"
            ;;
        query | status | delete | unpublish)
            if ((positional == 0)); then
                _distctl_reply -W "$(_distctl_listed "$prog" 1 "" "${server[@]}")" -- "$cur"
            elif ((positional == 1)); then
                _distctl_reply -W "$(_distctl_listed "$prog" 3 "$cid" "${server[@]}")" -- "$cur"
            fi
            ;;
        publish)
            _distctl_reply -f -- "$cur"
            ;;
        scan)
            _distctl_reply -d -- "$cur"
            ;;
    esac
}
complete -F _distctl distctl
