# fish completion for quarn. The top-level flags go before the subcommand;
# after it come paths, and for decompress the output directory of -o/--dir.

function __quarn_no_subcommand
    not __fish_seen_subcommand_from compress c decompress d help
end

# Neither --yes nor --no typed yet: they exclude each other.
function __quarn_unanswered
    not __fish_contains_opt -s y yes; and not __fish_contains_opt -s n no
end

complete -c quarn -f
complete -c quarn -n '__quarn_no_subcommand; and __quarn_unanswered' -s y -l yes -d 'Skip [Y/n] questions positively'
complete -c quarn -n '__quarn_no_subcommand; and __quarn_unanswered' -s n -l no -d 'Skip [Y/n] questions negatively'
complete -c quarn -n __quarn_no_subcommand -s h -l help -d 'Print help information'
complete -c quarn -n __quarn_no_subcommand -s V -l version -d 'Print version information'

complete -c quarn -n __quarn_no_subcommand -a compress -d 'Compress one or more files into one output file'
complete -c quarn -n __quarn_no_subcommand -a decompress -d 'Decompresses one or more files, optionally into another folder'
complete -c quarn -n __quarn_no_subcommand -a help -d 'Print this message or the help of the given subcommand(s)'
complete -c quarn -n '__fish_seen_subcommand_from help' -a 'compress decompress help'

complete -c quarn -n '__fish_seen_subcommand_from compress c decompress d' -F
complete -c quarn -n '__fish_seen_subcommand_from compress c decompress d' -s h -l help -d 'Print help information'
# fish puts back the "--dir=" of a joined value itself, so it is cut here.
function __quarn_directories
    __fish_complete_directories (commandline -ct | string replace -r -- '^--dir=' '')
end
complete -c quarn -n '__fish_seen_subcommand_from decompress d' -s o -l dir -x -a '(__quarn_directories)' -d 'Directory to write the results into'
