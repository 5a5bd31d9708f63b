# fish completion for quarnel
complete -c quarnel -f
complete -c quarnel -l skip-checksum -d "Don't check file checksums, skip if target files exist"
complete -c quarnel -s n -l dry-run -d "Skip actions on filesystem, just tell what's done"
complete -c quarnel -l status -d 'Tell whether each installed file is current; exit 3 if not'
complete -c quarnel -l json -d 'Print the status as JSON (with --status)'
complete -c quarnel -l prune -d 'Remove installed files that no definition names any more'
complete -c quarnel -l verify -d 'Hash every installed file, even one whose stat is unchanged'
complete -c quarnel -l config-dir -x -a '(__fish_complete_directories (commandline -ct))' -d 'Path to binary list'
complete -c quarnel -l target-dir -x -a '(__fish_complete_directories (commandline -ct))' -d 'Path to target directory'
complete -c quarnel -l retries -x -d 'Retries after a download failure that may pass'
complete -c quarnel -s j -l jobs -x -d 'Definitions processed at once (default 1)'
complete -c quarnel -s h -l help -d 'Print help'
complete -c quarnel -s V -l version -d 'Print version'
