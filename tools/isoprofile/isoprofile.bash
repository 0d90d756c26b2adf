# SPDX-License-Identifier: MIT
# bash completion for isoprofile: subcommands, their options, profile names.
_isoprofile() {
    local cur=${COMP_WORDS[COMP_CWORD]} cmd="" i
    for ((i = 1; i < COMP_CWORD; i++)); do
        case ${COMP_WORDS[i]} in
        -*) ;;
        *) cmd=${COMP_WORDS[i]}; break ;;
        esac
    done
    local commands="create add show remove rename set save revert copy estimate build split stop status
        clean list refresh delete count size check verify help"
    if [[ -z $cmd ]]; then
        COMPREPLY=($(compgen -W "$commands -q --quiet --version --help" -- "$cur"))
        return
    fi
    local opts="--help"
    case $cmd in
    create | copy)
        opts+=" --dest --size --no-rock-ridge --no-follow-links --no-udf --no-joliet-long
            --no-allow-limited-size --charset --no-joliet-charset --json" ;;
    add) opts+=" --replace --keep-all" ;;
    show) opts+=" --json" ;;
    set)
        opts+=" --dest --size --rock-ridge --no-rock-ridge --follow-links --no-follow-links --udf
            --no-udf --joliet-long --no-joliet-long --allow-limited-size --no-allow-limited-size
            --charset --no-joliet-charset --checksums --no-checksums" ;;
    estimate) opts+=" --json" ;;
    build) opts+=" --wait --oversize --checksums" ;;
    split) opts+=" --size --preview --json" ;;
    check) opts+=" --json" ;;
    verify) opts+=" --content --image --disc" ;;
    status) opts+=" --wait --json" ;;
    list) opts+=" --json --names" ;;
    delete) opts+=" --all --yes" ;;
    help) COMPREPLY=($(compgen -W "$commands" -- "$cur")); return ;;
    esac
    case ${COMP_WORDS[COMP_CWORD - 1]} in
    --dest) COMPREPLY=($(compgen -d -- "$cur")); return ;;
    --size) COMPREPLY=($(compgen -W "cd dvd dvd-dl" -- "$cur")); return ;;
    esac
    if [[ $cur == -* ]]; then
        COMPREPLY=($(compgen -W "$opts" -- "$cur"))
        return
    fi
    case $cmd in
    count | size) COMPREPLY=($(compgen -f -- "$cur")) ;;
    add)
        if [[ ${COMP_WORDS[COMP_CWORD - 1]} == add ]]; then
            local IFS=$'\n'
            COMPREPLY=($(compgen -W "$(isoprofile list --names 2>/dev/null)" -- "$cur"))
        else
            COMPREPLY=($(compgen -f -- "$cur"))
        fi ;;
    show | remove | rename)
        if [[ ${COMP_WORDS[COMP_CWORD - 1]} == "$cmd" ]]; then
            local IFS=$'\n'
            COMPREPLY=($(compgen -W "$(isoprofile list --names 2>/dev/null)" -- "$cur"))
        fi ;;
    create | list | refresh) ;;
    *)
        local IFS=$'\n'
        COMPREPLY=($(compgen -W "$(isoprofile list --names 2>/dev/null)" -- "$cur")) ;;
    esac
}
complete -F _isoprofile isoprofile
