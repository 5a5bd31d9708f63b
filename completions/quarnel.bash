# bash completion for quarnel                              -*- shell-script -*-
# Needs only bash itself, not the bash-completion package's helpers.

_quarnel() {
    # $2 is the text that readline replaces; COMP_WORDS also holds the "="
    # that bash splits off "--config-dir=DIR" (it is in COMP_WORDBREAKS).
    local cur=${2-} prefix=
    local word=${COMP_WORDS[COMP_CWORD]-} prev=
    ((COMP_CWORD > 0)) && prev=${COMP_WORDS[COMP_CWORD - 1]}
    if [[ $word == = ]]; then
        cur=
    elif [[ $prev == = ]] && ((COMP_CWORD > 1)); then
        prev=${COMP_WORDS[COMP_CWORD - 2]}
    elif [[ $cur == --*=* ]]; then
        # "=" taken out of COMP_WORDBREAKS: the option and its value are one word.
        prev=${cur%%=*}
        prefix=$prev=
        cur=${cur#*=}
    fi

    case $prev in
    --retries)
        # A count: nothing to offer, and no file names either.
        COMPREPLY=()
        return 0
        ;;
    --config-dir | --target-dir)
        compopt -o filenames 2>/dev/null
        local IFS=$'\n' dir
        COMPREPLY=()
        for dir in $(compgen -d -- "$cur"); do
            COMPREPLY+=("$prefix$dir")
        done
        return 0
        ;;
    --jobs | -j)
        # A number: nothing to offer.
        COMPREPLY=()
        return 0
        ;;
    esac

    # Each option may be given once: offer only those not on the line yet.
    local -a options=()
    local option used
    for option in --skip-checksum --dry-run -n --status --json --prune --verify --config-dir --target-dir \
        --retries --jobs -j --help -h --version -V; do
        used=
        for word in "${COMP_WORDS[@]:1:COMP_CWORD-1}"; do
            case $option in
            --dry-run | -n) [[ $word == --dry-run || $word == -n ]] && used=1 ;;
            --jobs | -j) [[ $word == --jobs || $word == --jobs=* || $word == -j || $word == -j?* ]] && used=1 ;;
            --help | -h) [[ $word == --help || $word == -h ]] && used=1 ;;
            --version | -V) [[ $word == --version || $word == -V ]] && used=1 ;;
            *) [[ $word == "$option" || $word == "$option"=* ]] && used=1 ;;
            esac
        done
        [[ -z $used ]] && options+=("$option")
    done
    COMPREPLY=($(compgen -W "${options[*]}" -- "$cur"))
    return 0
}
complete -F _quarnel quarnel
