# bash completion for quarn.                                    -*- shell-script -*-
# The top-level flags go before the subcommand; after it come paths, and for
# decompress the output directory of -o/--dir.

# Paths are left to readline's own file and directory name completion: it
# reads what was typed through the shell's quoting and quotes every name it
# inserts, spaces, quotes and newlines included. A list from compgen could
# not tell a newline inside a name from the one between two names.
_quarn_paths() {
  COMPREPLY=()
  compopt -o default 2>/dev/null
}

_quarn_dirs() {
  COMPREPLY=()
  compopt -o dirnames 2>/dev/null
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
        _quarn_paths
      fi
      ;;
    decompress | d)
      if [[ $prev == -o || $prev == --dir ]]; then
        _quarn_dirs
      elif [[ $prev == = && ${COMP_WORDS[COMP_CWORD - 2]} == --dir ]]; then
        _quarn_dirs # "=" is a word break: --dir=X arrives as three words
      elif [[ $cur == --dir=* ]]; then
        # "=" taken out of COMP_WORDBREAKS: readline would look for the whole
        # word as a directory, so the joined value is completed here. The
        # match is no directory name for readline to mark with a "/".
        compopt -o filenames -o nospace 2>/dev/null
        mapfile -t COMPREPLY < <(compgen -d -S / -- "${cur#--dir=}")
        COMPREPLY=("${COMPREPLY[@]/#/--dir=}")
      elif [[ $cur == -* ]]; then
        _quarn_unused '-o|--dir -h|--help' "$cur"
      else
        _quarn_paths
      fi
      ;;
  esac
}

complete -F _quarn quarn
