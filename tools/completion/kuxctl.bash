# bash completion for kuxctl: commands, options, and device names (locations
# and VID:PID) from the tree of the service the command line names.

# The devices of the running service's tree, one word each: locations such
# as 1-3.2, then VID:PID.  The --host, --port and --timeout given so far
# name the service, as they will for the command.
_kuxctl_devices()
{
    local -a service=()
    local i
    for ((i = 1; i < COMP_CWORD; i++)); do
        case ${COMP_WORDS[i]} in
            --host | --port | --timeout)
                service+=("${COMP_WORDS[i]}" "${COMP_WORDS[i + 1]}")
                ((i++))
                ;;
            --host=* | --port=* | --timeout=*)
                service+=("${COMP_WORDS[i]}")
                ;;
        esac
    done
    "${COMP_WORDS[0]}" "${service[@]}" --timeout 2 tree 2>/dev/null |
        awk '$1 ~ /^[0-9]+-[0-9.]+$/ && $2 != "Hub" {
                 print $1
                 for (i = 2; i <= NF; i++)
                     if ($i ~ /^[0-9a-f][0-9a-f][0-9a-f][0-9a-f]:[0-9a-f][0-9a-f][0-9a-f][0-9a-f]$/) {
                         print $i
                         break
                     }
             }'
}

_kuxctl()
{
    local cur=${COMP_WORDS[COMP_CWORD]}
    local prev=${COMP_WORDS[COMP_CWORD - 1]}
    local globals="--host --port --timeout --version --help"

    # A VID:PID is split at the colon by COMP_WORDBREAKS: complete the
    # whole word and offer only what follows the colon.
    local word=$cur
    if [[ $prev == *[0-9a-fA-F] && $cur == :* ]]; then
        word=$prev$cur
    elif [[ $cur == : && $COMP_CWORD -gt 1 ]]; then
        word=$prev:
    fi

    case $prev in
        --host | --port | --timeout | --session | --server | --pid | --tls-sha256 | --rule | --resume | --every | -d)
            return 0
            ;;
    esac

    local command="" i
    for ((i = 1; i < COMP_CWORD; i++)); do
        case ${COMP_WORDS[i]} in
            --host | --port | --timeout) ((i++)) ;;
            -*) ;;
            *)
                command=${COMP_WORDS[i]}
                break
                ;;
        esac
    done

    local options="" devices=false
    case $command in
        "")
            COMPREPLY=($(compgen -W "tree share unshare identity watch status policy send $globals" -- "$cur"))
            return 0
            ;;
        tree) options="--json -d" ;;
        share)
            options="--session --server --pid --keep --tls-sha256 --rule --resume"
            devices=true
            ;;
        unshare) devices=true ;;
        status)
            options="--json --every"
            devices=true
            ;;
        watch | policy) options="--json" ;;
        identity) options="--pem" ;;
        send)
            options="get-usb-tree add-connection add delete watch-usb-tree get-sharings get-policy end-sharing get-identity add-rule delete-rule"
            ;;
    esac

    if [[ $cur == -* || $devices == false ]]; then
        COMPREPLY=($(compgen -W "$options $globals" -- "$cur"))
        return 0
    fi
    local -a found
    found=($(compgen -W "$(_kuxctl_devices)" -- "$word"))
    if [[ $word != "$cur" ]]; then
        # Only the part after the colon replaces the current word.
        local prefix=${word%"$cur"}
        for i in "${!found[@]}"; do
            found[i]=${found[i]#"$prefix"}
        done
    fi
    COMPREPLY=("${found[@]}")
}

complete -F _kuxctl kuxctl
