# bash completion for kestro: verbs, each verb's options, and the settings
# paths for get, set, unset, describe, list, watch, log, export and edit. The paths come from the
# program itself, for the store that --store names on the line: the schema's
# ("kestro list") and the store's own ("kestro get /"), so that what
# completes is what the device knows and holds. Needs no bash-completion
# helpers, so it also works when sourced into a plain bash.

_kestro_verbs="get set unset config reset repair describe list check-store watch agent status log undo rollback export import diff edit check query format fleet help"
_kestro_fleet_verbs="push ls get id device"

# The options of a verb, one word each.
_kestro_options() {
  local print="--xml --json -v --value -z --null --store"
  case $1 in
    get) echo "$print -r --request --help" ;;
    set) echo "$print --dry-run -r --request --help" ;;
    unset) echo "$print --dry-run --help" ;;
    config) echo "--dry-run --store --help" ;;
    reset) echo "--yes --store --help" ;;
    repair) echo "--keep --discard --store --help" ;;
    describe | list) echo "--json --store --help" ;;
    check-store) echo "--store --help" ;;
    log) echo "-n --max-count --since --json --store --help" ;;
    undo | rollback) echo "--yes --dry-run --store --help" ;;
    export) echo "--secrets -o --output --store --help" ;;
    import) echo "--replace --yes --dry-run --store --help" ;;
    diff) echo "--defaults --store --help" ;;
    edit) echo "--yes --store --help" ;;
    watch) echo "--json --xml --once --timeout --show-secrets --store --help" ;;
    agent) echo "--hooks --hook-timeout --store --help" ;;
    status) echo "--json --store --help" ;;
    check) echo "--json --help" ;;
    query) echo "--count --json --help" ;;
    format) echo "--indent --crlf --no-declaration --help" ;;
    fleet)
      local link="--config --broker --ca-file --cert --key --username --topic-prefix --insecure --help"
      case $2 in
        push | get) echo "--device --group --timeout --json $link" ;;
        ls) echo "--json $link" ;;
        id | device) echo "--config --help" ;;
      esac
      ;;
  esac
}

# Prints, one a line, the settings paths and groups that begin with $2, as
# the program $1 lists them; the rest of the arguments pass on to it
# (--store FILE). A group is cut after its "/", so that completion goes one
# level at a time.
_kestro_paths() {
  local program=$1 cur=$2 line path rest
  shift 2
  local -A seen=()
  while IFS= read -r line; do
    path=${line%% = *}
    [[ $path == "$cur"* ]] || continue
    rest=${path:${#cur}}
    [[ $rest == */* ]] && path=$cur${rest%%/*}/
    seen[$path]=1
  done < <("$program" list "$@" 2>/dev/null | sed 's/ ([^(]*)$//'; "$program" get "$@" -- / 2>/dev/null)
  ((${#seen[@]})) && printf '%s\n' "${!seen[@]}"
}

_kestro() {
  local cur=${COMP_WORDS[COMP_CWORD]} prev=${COMP_WORDS[COMP_CWORD-1]}
  COMPREPLY=()
  if ((COMP_CWORD == 1)); then
    mapfile -t COMPREPLY < <(compgen -W "$_kestro_verbs --help --version" -- "$cur")
    return
  fi
  local verb=${COMP_WORDS[1]} word i store=()
  case $prev in
    --hooks)
      mapfile -t COMPREPLY < <(compgen -d -- "$cur")
      return
      ;;
    --store | -r | --request | -o | --output | --config | --ca-file | --cert | --key)
      mapfile -t COMPREPLY < <(compgen -f -- "$cur")
      return
      ;;
    --indent)
      mapfile -t COMPREPLY < <(compgen -W "tab 2 4 8" -- "$cur")
      return
      ;;
  esac
  if [[ $verb == help ]]; then
    ((COMP_CWORD == 2)) && mapfile -t COMPREPLY < <(compgen -W "$_kestro_verbs" -- "$cur")
    return
  fi
  local dashes=0
  for ((i = 2; i < COMP_CWORD; i++)); do
    word=${COMP_WORDS[i]}
    [[ $word == -- ]] && dashes=1
    [[ $word == --store ]] && store=(--store "${COMP_WORDS[i+1]}")
    [[ $word == --store=* ]] && store=("$word")
  done
  if [[ $verb == fleet ]] && ((COMP_CWORD == 2)); then
    mapfile -t COMPREPLY < <(compgen -W "$_kestro_fleet_verbs" -- "$cur")
    return
  fi
  if [[ $cur == -* && $dashes == 0 ]]; then
    mapfile -t COMPREPLY < <(compgen -W "$(_kestro_options "$verb" "${COMP_WORDS[2]}")" -- "$cur")
    return
  fi
  case $verb in
    get | unset | set | describe | list | watch | log | export | edit)
      mapfile -t COMPREPLY < <(_kestro_paths "${COMP_WORDS[0]}" "$cur" "${store[@]}")
      # A group goes on with its next name, a setting of set with its value.
      if ((${#COMPREPLY[@]} == 1)) && [[ $verb == set && ${COMPREPLY[0]} != */ ]]; then
        COMPREPLY[0]+="="
      fi
      if ((${#COMPREPLY[@]} == 1)) && [[ ${COMPREPLY[0]} == */ || ${COMPREPLY[0]} == *= ]]; then
        compopt -o nospace 2>/dev/null
      fi
      ;;
    config | check | query | format | import | diff)
      mapfile -t COMPREPLY < <(compgen -f -- "$cur")
      ;;
    fleet)
      [[ ${COMP_WORDS[2]} == push ]] && mapfile -t COMPREPLY < <(compgen -f -- "$cur")
      ;;
  esac
}

complete -F _kestro kestro
