# bash completion for quarn.                                    -*- shell-script -*-
# The top-level flags go before the subcommand; after it come paths, and for
# decompress the output directory of -o/--dir.

_quarn_paths() {
  compopt -o filenames 2>/dev/null
  COMPREPLY=($(compgen -f -- "$1"))
}

_quarn_dirs() {
  compopt -o filenames 2>/dev/null
  COMPREPLY=($(compgen -d -- "$1"))
}

# Offers the options of $1 that match $2 and were not typed before; $1 lists
# groups of spellings of one option ("-o|--dir"), and a group goes once
# any of its spellings was typed.
_quarn_unused() {
  local group word used=" ${COMP_WORDS[*]:1:COMP_CWORD-1} " offer=()
  for group in $1; do
    for word in ${group//|/ }; do
      [[ $used == *" $word "* || $used == *" $word="* ]] && continue 2
    done
    offer+=(${group//|/ })
  done
  COMPREPLY=($(compgen -W "${offer[*]}" -- "$2"))
}

_quarn() {
  local cur=${COMP_WORDS[COMP_CWORD]} prev=${COMP_WORDS[COMP_CWORD - 1]}
  local i sub=
  for ((i = 1; i < COMP_CWORD; i++)); do
    case ${COMP_WORDS[i]} in
      compress | c | decompress | d | help) sub=${COMP_WORDS[i]}; break ;;
    esac
  done

  case $sub in
    '')
      if [[ $cur == -* ]]; then
        # --yes and --no exclude each other: one of the four at most.
        _quarn_unused '-y|--yes|-n|--no -h|--help -V|--version' "$cur"
      else
        COMPREPLY=($(compgen -W 'compress decompress help' -- "$cur"))
      fi
      ;;
    help)
      COMPREPLY=($(compgen -W 'compress decompress help' -- "$cur"))
      ;;
    compress | c)
      if [[ $cur == -* ]]; then
        COMPREPLY=($(compgen -W '-h --help' -- "$cur"))
      else
        _quarn_paths "$cur"
      fi
      ;;
    decompress | d)
      if [[ $prev == -o || $prev == --dir ]]; then
        _quarn_dirs "$cur"
      elif [[ $prev == = && ${COMP_WORDS[COMP_CWORD - 2]} == --dir ]]; then
        _quarn_dirs "$cur" # "=" is a word break: --dir=X arrives as three words
      elif [[ $cur == --dir=* ]]; then
        _quarn_dirs "${cur#--dir=}"
        COMPREPLY=("${COMPREPLY[@]/#/--dir=}")
      elif [[ $cur == -* ]]; then
        _quarn_unused '-o|--dir -h|--help' "$cur"
      else
        _quarn_paths "$cur"
      fi
      ;;
  esac
}

complete -F _quarn quarn
