# SPDX-License-Identifier: MIT
# bash completion for isoprofile: subcommands, their options, profile names and
# paths. Names and paths with spaces, quotes or UTF-8 complete as one word quoted
# for the shell, whether the word was begun quoted or not.

# The word being completed as the shell will read it: $2 from bash (readline has
# taken off an opening quote), with its backslashes undone when it was not quoted.
_isoprofile_word() {
    local word=$1 raw=$2
    case $raw in
    \'* | \"*) printf '%s' "$word" ;;
    *)
        local out="" i c
        for ((i = 0; i < ${#word}; i++)); do
            c=${word:i:1}
            if [[ $c == \\ ]]; then
                ((i++))
                c=${word:i:1}
            fi
            out+=$c
        done
        printf '%s' "$out"
        ;;
    esac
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
    while IFS= read -r line; do
        if [[ -z $ending || -d $line || $line == *"$ending" ]]; then
            COMPREPLY+=("$line")
        fi
    done < <(compgen "$kind" -- "$prefix")
}

_isoprofile() {
    local cur raw=${COMP_WORDS[COMP_CWORD]} prev=${COMP_WORDS[COMP_CWORD - 1]} cmd="" i
    cur=$(_isoprofile_word "${2-$raw}" "$raw")
    COMPREPLY=()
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
    case $prev in
    --dest | --disc) _isoprofile_paths "$cur" -d; return ;;
    --image) _isoprofile_paths "$cur" -f .iso; return ;;
    --size) COMPREPLY=($(compgen -W "cd dvd dvd-dl" -- "$cur")); return ;;
    --charset) return ;;
    esac
    if [[ $cur == -* ]]; then
        COMPREPLY=($(compgen -W "$opts" -- "$cur"))
        return
    fi
    # The place of the word among the subcommand's positionals.
    local n=0
    for ((i = i + 1; i < COMP_CWORD; i++)); do
        case ${COMP_WORDS[i]} in
        --dest | --size | --charset | --image | --disc) ((i++)) ;;
        -*) ;;
        *) ((n++)) ;;
        esac
    done
    case $cmd in
    count | size) _isoprofile_paths "$cur" -f ;;
    add) if ((n == 0)); then _isoprofile_profiles "$cur" "$raw"; else _isoprofile_paths "$cur" -f; fi ;;
    create | list | refresh) ;;
    *) ((n == 0)) && _isoprofile_profiles "$cur" "$raw" ;;
    esac
}
complete -F _isoprofile isoprofile
