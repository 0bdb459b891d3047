#!/usr/bin/env zsh
# zsh_capture.zsh DIR LINE [DUMP]: prints, one per line, the matches zsh's
# completion system offers when Tab is pressed at the end of LINE, with the
# completion functions of DIR on fpath. Drives a real interactive zsh on a
# pseudo-terminal and records every match handed to compadd. DUMP names
# compinit's dump file, made by the first run that names it and read by the
# next ones (the scan of fpath takes most of a run); without it, no dump.
zmodload zsh/zpty || exit 1
dir=$1 line=$2 dump=$3
setup=$(mktemp) || exit 1
cat > $setup <<SETUP
PROMPT=''
fpath=(${(q)dir} \$fpath)
autoload -U compinit && compinit -u ${dump:+-d ${(q)dump}} ${dump:--D}
bindkey '^I' complete-word
zstyle ':completion:*' list-grouped false
zstyle ':completion:*' insert-tab false
_capture_begin() { print -r -- CAPTURE-BEGIN }
_capture_end() { print -r -- CAPTURE-END; exit }
compprefuncs=(_capture_begin)
comppostfuncs=(_capture_end)
compadd() {
  # Calls that only fetch or filter matches (-O, -A, -D) offer nothing.
  if [[ \${@[1,(i)(-|--)]} == *-(O|A|D)\\ * ]]; then
    builtin compadd "\$@"
    return
  fi
  local -a capture_hits
  builtin compadd -A capture_hits "\$@"
  local h
  for h in \$capture_hits; do print -r -- "CAPTURE: \$h"; done
  # Added for real too: completers look at what was added to decide whether
  # to try their fallbacks.
  builtin compadd "\$@"
}
SETUP
zpty z "zsh -f -i"
zpty -w z "source ${(q)setup}"
zpty -n -w z "$line"$'\t'
out=
while zpty -r z chunk; do
  out+=$chunk
  [[ $out == *CAPTURE-END* ]] && break
done
zpty -d z
rm -f $setup
print -r -- ${out#*CAPTURE-BEGIN} | tr -d '\r' | sed -n 's/^CAPTURE: //p'
