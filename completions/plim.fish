# fish completion for plim. Installed as
# share/fish/vendor_completions.d/plim.fish, where fish loads it on first use.

# Reads the command line before the cursor the way plim parses it and leaves
# the result in globals: __plim_command (empty at the top level),
# __plim_profile (the --profile value, else "default"), __plim_positionals
# (how many were given) and __plim_ended (set after "--").
function __plim_parse
    set -l tokens (commandline -opc)
    set -e tokens[1]
    set -g __plim_command ''
    set -g __plim_profile default
    set -g __plim_positionals 0
    set -g __plim_ended ''
    set -l expect ''
    for token in $tokens
        if test -n "$expect"
            test "$expect" = profile; and set -g __plim_profile $token
            set expect ''
            continue
        end
        if test -z "$__plim_command"
            contains -- $token add del show list apply; and set -g __plim_command $token
            continue
        end
        if test -z "$__plim_ended"
            switch $token
                case --
                    set -g __plim_ended 1
                    continue
                case -p --profile
                    set expect profile
                    continue
                case -m --mode
                    set expect mode
                    continue
                case help --help '-?*'
                    continue
            end
        end
        set -g __plim_positionals (math $__plim_positionals + 1)
    end
end

# True at the top level, before a command name.
function __plim_at_top
    __plim_parse
    test -z "$__plim_command"
end

# True when the command is one of the arguments.
function __plim_command_is
    __plim_parse
    contains -- "$__plim_command" $argv
end

# True where del or show still wants its rule name.
function __plim_wants_rule
    __plim_command_is del show; and test $__plim_positionals -eq 0
end

# True where add wants its source or target path.
function __plim_wants_path
    __plim_command_is add; and test $__plim_positionals -ge 1 -a $__plim_positionals -le 2
end

# Prints the profile names found in .plim under the working directory: each
# .plim/NAME.toml gives NAME, subdirectories included (.plim/a/b.toml gives a/b).
function __plim_profiles
    test -d .plim; or return 0
    for file in .plim/**.toml
        test -f $file; and string replace -r '^\.plim/(.*)\.toml$' '$1' -- $file
    end
end

# Prints the rule names of the profile chosen on the command line, as
# `plim list` prints them; its failures stay silent.
function __plim_rules
    __plim_parse
    set -l plim (commandline -opc)[1]
    command -q -- $plim; or return 0
    command $plim list -p $__plim_profile 2>/dev/null
end

complete -c plim -f

complete -c plim -n __plim_at_top -a add -d 'add rule'
complete -c plim -n __plim_at_top -a del -d 'del rule'
complete -c plim -n __plim_at_top -a show -d 'show rule information'
complete -c plim -n __plim_at_top -a list -d 'list rules'
complete -c plim -n __plim_at_top -a apply -d 'apply rules'
complete -c plim -n __plim_at_top -a help -d 'display usage information'
complete -c plim -l help -d 'display usage information'

complete -c plim -n '__plim_command_is add' -s m -l mode -x -a 'copy link' -d 'apply method'
complete -c plim -n '__plim_command_is add del show list apply' -s p -l profile -x \
    -a '(__plim_profiles)' -d 'profile name'
complete -c plim -n '__plim_command_is add' -s o -l overwrite -d 'overwrite existing rule'

complete -c plim -n __plim_wants_rule -a '(__plim_rules)' -d rule
# Paths, as a command without completions gets them: complete -F offers
# them to plain arguments only from fish 3.3 on (Debian 11's fish has 3.1).
complete -c plim -n __plim_wants_path -a '(__fish_complete_path (commandline -ct))'
