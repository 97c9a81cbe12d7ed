# fish completion for tessavo: commands, options, driver values and the
# emulator's options.

set -l tessavo_commands list identify download upload decode encode convert show sim doctor help

# The emulator's options as one word "key=value,key=value", completing its
# last item; $argv[1] is what goes before it (sim: or nothing).
function __tessavo_sim_items
    set -l prefix $argv[1]
    set -l word $argv[2]
    set -l head ''
    set -l item $word
    if string match -q -- '*,*' $word
        set head (string replace -r -- ',[^,]*$' ',' $word)
        set item (string replace -r -- '^.*,' '' $word)
    end
    switch $item
        case 'gen=*' 'mode=*'
            set -l key (string split -m1 = $item)[1]
            printf '%s\n' $prefix$head$key=old $prefix$head$key=new
        case 'timing=*' 'chip=*' 'checkbaud=*'
            set -l key (string split -m1 = $item)[1]
            printf '%s\n' $prefix$head$key=on $prefix$head$key=off
        case 'image=*' 'stream=*' 'trace=*' 'upload=*' 'save=*'
            set -l key (string split -m1 = $item)[1]
            set -l value (string split -m1 = $item)[2]
            test $key = image; and printf '%s\n' $prefix$head"image=none" $prefix$head"image=sample"
            for f in (__fish_complete_path $value)
                echo $prefix$head$key=$f
            end
        case 'fault=*'
            for kind in silence drop badsum error bytewise double unsolicited unplug corrupt forget
                echo $prefix$head"fault=$kind"
            end
        case '*=*'
        case '*'
            for key in gen= mode= name= version= serial= packet= image= stream= status= chunk= prepare= delay= \
                    timing timing= chip chip= checkbaud checkbaud= trace= upload= save= fault= \
                    usb-serial= location= replug= arrive= leave= old new
                echo $prefix$head$key
            end
    end
end

# The driver values of --driver VALUE and --driver=VALUE.
function __tessavo_drivers
    set -l token (string replace -r -- '^--driver=' '' (commandline -ct))
    switch $token
        case 'sim:*'
            __tessavo_sim_items sim: (string sub -s 5 -- $token)
        case 'tty:*' 'd2xx:*'
            set -l kind (string split -m1 : $token)[1]
            for f in (__fish_complete_path (string sub -s (math (string length $kind) + 2) -- $token))
                echo $kind:$f
            end
        case '*'
            printf '%s\n' sim sim: tty: d2xx d2xx:
    end
end

complete -c tessavo -f
# The commands, while none is given.
set -l none "not __fish_seen_subcommand_from $tessavo_commands"
complete -c tessavo -n $none -a list -d 'List the ports the drivers see, with the URL that opens each'
complete -c tessavo -n $none -a identify -d 'Name, version, serial and protocol of the instrument'
complete -c tessavo -n $none -a download -d "Download the instrument's database into FILE"
complete -c tessavo -n $none -a upload -d 'Upload the import buffer in FILE'
complete -c tessavo -n $none -a decode -d 'Decode a database image into an export buffer (offline)'
complete -c tessavo -n $none -a encode -d 'Encode an import buffer into a database image (offline)'
complete -c tessavo -n $none -a convert -d 'Turn a download into an import buffer to upload (offline)'
complete -c tessavo -n $none -a show -d 'Print an export or import buffer as a tree, JSON or CSV'
complete -c tessavo -n $none -a sim -d 'Run the instrument emulator'
complete -c tessavo -n $none -a doctor -d 'Check what stands between the library and an instrument'
complete -c tessavo -n $none -a help -d 'Show the help of the tool or of one command'

# The global options, before or after the command.
complete -c tessavo -s h -l help -d 'Print the help and exit'
complete -c tessavo -s V -l version -d 'Print the versions and the drivers built in, and exit'
complete -c tessavo -l driver -x -a '(__tessavo_drivers)' -d 'The driver that reaches the instrument'
complete -c tessavo -l port -x -a 'auto d2xx:serial= d2xx:desc= d2xx:loc= d2xx:index= tty: sim:' -d 'The port to open, by URL (see tessavo list)'
complete -c tessavo -l log -x -a '(__fish_complete_directories (commandline -ct | string replace -r -- "^--log=" ""))' -d 'Write the diagnostic log in DIR'
complete -c tessavo -s q -l quiet -d 'No progress and no notes: errors and warnings only'
complete -c tessavo -s v -l verbose -d "The library's log lines on standard error"
complete -c tessavo -l no-cache -d 'Ask the new identification even of an instrument remembered as old'

# Each command's options and arguments.
complete -c tessavo -n '__fish_seen_subcommand_from list' -l identify -d 'Also open each port and identify the instrument on it'
complete -c tessavo -n '__fish_seen_subcommand_from list' -l json -d 'JSON: one object per port'
complete -c tessavo -n '__fish_seen_subcommand_from list' -l watch -d 'Print arrivals and removals as they happen, until Ctrl-C'
complete -c tessavo -n '__fish_seen_subcommand_from identify' -l json -d 'JSON instead of lines'
complete -c tessavo -n '__fish_seen_subcommand_from download' -s o -l output -r -F -d 'The file to write; - for standard output'
complete -c tessavo -n '__fish_seen_subcommand_from download' -l all -x -a '(__fish_complete_directories (commandline -ct))' -d 'Download from every attached instrument, one file DIR/SERIAL.bin each'
complete -c tessavo -n '__fish_seen_subcommand_from download' -l image -r -F -d 'Old generation: keep the raw database image too'
complete -c tessavo -n '__fish_seen_subcommand_from download' -l wait -d 'Wait for an instrument to arrive (with --all: every one that arrives)'
complete -c tessavo -n '__fish_seen_subcommand_from download' -l timeout -x -d 'With --wait: wait at most SECONDS'
complete -c tessavo -n '__fish_seen_subcommand_from upload' -l verify -d 'Download again after OK and compare the content'
complete -c tessavo -n '__fish_seen_subcommand_from upload' -l force -d 'Upload a buffer the check refuses'
complete -c tessavo -n '__fish_seen_subcommand_from decode' -l name -x -d "The instrument's name"
complete -c tessavo -n '__fish_seen_subcommand_from decode' -l serial -x -d "The instrument's serial number"
complete -c tessavo -n '__fish_seen_subcommand_from decode encode convert' -s o -l output -r -F -d 'The file to write; - for standard output'
complete -c tessavo -n '__fish_seen_subcommand_from show' -l json -d 'JSON instead of the tree'
complete -c tessavo -n '__fish_seen_subcommand_from show' -l csv -d 'CSV instead of the tree: one row per measurement'
complete -c tessavo -n '__fish_seen_subcommand_from show' -l raw-csv -d 'With --csv: cells as they are, also those a spreadsheet would run as a formula'
complete -c tessavo -n '__fish_seen_subcommand_from sim' -l pty -d 'Serve a new pseudo-terminal'
complete -c tessavo -n '__fish_seen_subcommand_from sim' -a '(__tessavo_sim_items "" (commandline -ct))'
complete -c tessavo -n '__fish_seen_subcommand_from upload decode encode convert show' -F
complete -c tessavo -n '__fish_seen_subcommand_from help' -a "$tessavo_commands"
