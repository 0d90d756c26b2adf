# SPDX-License-Identifier: MIT
# bash completion for isoprofile: subcommands, their options, profile names and
# paths. Names and paths with spaces, quotes or UTF-8 complete as one word quoted
# for the shell, whether the word was begun quoted or not.

# The words of the line up to the cursor as typed, the last the one being
# completed (maybe empty), into the array words: bash's own COMP_WORDS are also
# split at ":" and "=" (COMP_WORDBREAKS), a name's words are not.
_isoprofile_line_words() {
    words=()
    if [[ -z ${COMP_LINE-} ]]; then
        words=("${COMP_WORDS[@]:0:COMP_CWORD+1}")
        return
    fi
    local line=${COMP_LINE:0:COMP_POINT} i c q="" start=0
    for ((i = 0; i < ${#line}; i++)); do
        c=${line:i:1}
        if [[ $q == \' ]]; then
            [[ $c == \' ]] && q=""
        elif [[ $q == \" ]]; then
            if [[ $c == \\ ]]; then
                ((i++))
            elif [[ $c == \" ]]; then
                q=""
            fi
        else
            case $c in
            \\) ((i++)) ;;
            \' | \") q=$c ;;
            ' ' | $'\t')
                ((i > start)) && words+=("${line:start:i-start}")
                start=$((i + 1))
                ;;
            esac
        fi
    done
    words+=("${line:start}")
}

# A word's value as the shell reads it: quotes and backslashes undone, a quote
# still open at its end taken as closed.
_isoprofile_value() {
    local word=$1 out="" i c q=""
    for ((i = 0; i < ${#word}; i++)); do
        c=${word:i:1}
        if [[ $q == \' ]]; then
            if [[ $c == \' ]]; then q=""; else out+=$c; fi
        elif [[ $q == \" ]]; then
            if [[ $c == \" ]]; then
                q=""
            elif [[ $c == \\ && ${word:i+1:1} == [\"\\\$\`] ]]; then
                ((i++))
                out+=${word:i:1}
            else
                out+=$c
            fi
        else
            case $c in
            \\)
                ((i++))
                out+=${word:i:1}
                ;;
            \' | \") q=$c ;;
            *) out+=$c ;;
            esac
        fi
    done
    printf '%s' "$out"
}

# The profiles' image names that begin with $1, each quoted as the word was begun
# ($2: its text as typed): inside the quote it opened (readline closes it), or
# with backslashes.
_isoprofile_profiles() {
    local prefix=$1 raw=$2 name q
    local IFS=$'\n'
    for name in $(isoprofile list --names 2>/dev/null); do
        [[ $name == "$prefix"* ]] || continue
        case $raw in
        \'*) q=${name//\'/\'\\\'\'} ;;
        \"*)
            q=${name//\\/\\\\}
            q=${q//\"/\\\"}
            q=${q//\$/\\\$}
            q=${q//\`/\\\`}
            ;;
        *) printf -v q '%q' "$name" ;;
        esac
        COMPREPLY+=("$q")
    done
}

# Paths beginning with $1: folders (-d), or files too (-f), or folders and the
# files whose names end as $3 (.iso). bash quotes them (-o filenames).
_isoprofile_paths() {
    local prefix=$1 kind=$2 ending=${3-} line
    compopt -o filenames 2>/dev/null
    paths=1
    while IFS= read -r line; do
        if [[ -z $ending || -d $line || $line == *"$ending" ]]; then
            COMPREPLY+=("$line")
        fi
    done < <(compgen "$kind" -- "$prefix")
}

_isoprofile_complete() {
    local words cur raw prev cmd="" i last
    _isoprofile_line_words
    last=$((${#words[@]} - 1))
    raw=${words[last]}
    prev=${words[last - 1]}
    cur=$(_isoprofile_value "$raw")
    for ((i = 1; i < last; i++)); do
        case ${words[i]} in
        -*) ;;
        *) cmd=${words[i]}; break ;;
        esac
    done
    local commands="create add show remove rename set save revert copy estimate build split stop status
        clean list refresh delete count size check verify help"
    commands+=" repair find"
    if [[ -z $cmd ]]; then
        mapfile -t COMPREPLY < <(compgen -W "$commands -q --quiet --version --help" -- "$cur")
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
            --charset --no-joliet-charset --checksums --no-checksums"
        opts+=" --recovery --no-recovery" ;;
    estimate) opts+=" --json" ;;
    build) opts+=" --wait --oversize --checksums" ;;
    split) opts+=" --size --preview --json --recovery --no-recovery" ;;
    repair) opts+=" --into --check" ;;
    find) opts+=" --json" ;;
    check) opts+=" --json" ;;
    verify) opts+=" --content --image --disc" ;;
    status) opts+=" --wait --json" ;;
    list) opts+=" --json --names" ;;
    delete) opts+=" --all --yes" ;;
    help) mapfile -t COMPREPLY < <(compgen -W "$commands" -- "$cur"); return ;;
    esac
    case $prev in
    --dest | --disc | --into) _isoprofile_paths "$cur" -d; return ;;
    --image) _isoprofile_paths "$cur" -f .iso; return ;;
    --size) mapfile -t COMPREPLY < <(compgen -W "cd dvd dvd-dl" -- "$cur"); return ;;
    --charset | --recovery) return ;;
    esac
    if [[ $cur == -* ]]; then
        mapfile -t COMPREPLY < <(compgen -W "$opts" -- "$cur")
        return
    fi
    # The place of the word among the subcommand's positionals.
    local n=0
    for ((i = i + 1; i < last; i++)); do
        case ${words[i]} in
        --dest | --size | --charset | --image | --disc | --into) ((i++)) ;;
        -*) ;;
        *) ((n++)) ;;
        esac
    done
    case $cmd in
    count | size | repair) _isoprofile_paths "$cur" -f ;;
    find) ;;
    add) if ((n == 0)); then _isoprofile_profiles "$cur" "$raw"; else _isoprofile_paths "$cur" -f; fi ;;
    create | list | refresh) ;;
    *) ((n == 0)) && _isoprofile_profiles "$cur" "$raw" ;;
    esac
}
_isoprofile() {
    local paths=""
    COMPREPLY=()
    _isoprofile_complete
    # Unquoted, the word readline replaces begins after its last ":" or "=": each
    # reply without what comes before.
    local words raw prefix i
    _isoprofile_line_words
    raw=${words[${#words[@]} - 1]}
    [[ $raw == [\'\"]* || $raw != *[:=]* ]] && return
    prefix=${raw%"${raw##*[:=]}"}
    for i in "${!COMPREPLY[@]}"; do
        # bash marks a folder by the reply's own text, which is now cut.
        if [[ -n $paths && -d ${COMPREPLY[i]} && ${COMPREPLY[i]} != */ ]]; then
            COMPREPLY[i]+=/
            compopt -o nospace 2>/dev/null
        fi
        COMPREPLY[i]=${COMPREPLY[i]#"$prefix"}
    done
}
complete -F _isoprofile isoprofile
