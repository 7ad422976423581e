# Ombrel Terminal shell integration for fish 3.1 and later, sourced by the -C command of a login
# shell, so after the person's config.fish and conf.d files. It marks prompts and commands
# (OSC 133) and reports each command line, its folder and its status to the terminal's command
# log (OSC 7337, with the terminal's token).

# The completion marker agents type after a command: reports the command's status and keeps it.
function __ot_done
    set -l __ot_rc $status
    printf '\e]7337;ot-done;%s;%s\a' "$argv[1]" $__ot_rc
    return $__ot_rc
end

function __ot_status
    return $argv[1]
end

if set -q OT_SANDBOX_HISTFILE
    set -e OT_SANDBOX_HISTFILE
    # Nothing typed in a sandbox is kept in the person's own history file.
    set -g fish_history ''
    if functions -q fish_prompt
        functions -c fish_prompt __ot_user_prompt
        function fish_prompt
            set -l __ot_s $status
            printf '\e[1;33m[sandbox]\e[0m '
            __ot_status $__ot_s
            __ot_user_prompt
        end
    end
end

# The command-log token comes in a file that OT_CMDLOG_TOKEN_FILE names, never in the environment
# the shell started with, which any program in the terminal could read back from /proc. The file
# goes as soon as it is read.
set -g __ot_new_tok ''
if set -q OT_CMDLOG_TOKEN_FILE
    if test -f "$OT_CMDLOG_TOKEN_FILE"
        read -g __ot_new_tok 2>/dev/null <$OT_CMDLOG_TOKEN_FILE
    end
    /bin/rm -f -- $OT_CMDLOG_TOKEN_FILE
    set -e OT_CMDLOG_TOKEN_FILE
end

if test -n "$__ot_new_tok"; and not set -q __ot_tok
    # Kept in a shell variable only: programs started from the shell must not learn the token, or
    # they could forge records.
    set -g __ot_tok $__ot_new_tok
    set -g __ot_running 0
    set -g __ot_ended 0

    # Base64 without starting a process (these hooks run around every command), with builtins
    # that each take the whole text at once: its UTF-8 bytes as hex (URL escaping spells out
    # every byte that isn't plain ASCII), every three hex digits as four octal ones, which are two
    # base64 digits. A list index can't be 0, so digit 0 sits at the end of the alphabet.
    set -g __ot_b64_abc B C D E F G H I J K L M N O P Q R S T U V W X Y Z a b c d e f g h i j k l \
        m n o p q r s t u v w x y z 0 1 2 3 4 5 6 7 8 9 + / A

    # Sets the global variable named $argv[1] to the base64 of $argv[2].
    function __ot_b64
        set -g $argv[1] ''
        test -n "$argv[2]"; or return 0
        set -l __ot_x (string escape --style=url -- $argv[2])
        # One printf argument a byte: 0xC3 for an escaped one, 'a for a plain one. Each ends in a
        # line break, so the list ends in an empty item, left out.
        set __ot_x (string replace -ra '%(..)|(.)' '${1:+0x$1:\'$2}'\n -- $__ot_x)
        set __ot_x (printf '%02X' $__ot_x[1..-2])
        # Hex digits past the last group of six: 2 for one byte, 4 for two.
        set -l __ot_r (math (string length -- $__ot_x) % 6)
        switch $__ot_r
            case 2
                set __ot_x $__ot_x'0000'
            case 4
                set __ot_x $__ot_x'00'
        end
        set __ot_x (string replace -ra '(...)' '0x$1'\n -- $__ot_x)
        set __ot_x (printf '%04o' $__ot_x[1..-2])
        set __ot_x (string replace -ra '00|(..)' '${1:+0$1:0100}'\n -- $__ot_x)
        set __ot_x (printf '%d\n' $__ot_x[1..-2])
        set __ot_x (string join '' -- $__ot_b64_abc[$__ot_x])
        switch $__ot_r
            case 2
                set __ot_x (string replace -r '..$' '==' -- $__ot_x)
            case 4
                set __ot_x (string replace -r '.$' '=' -- $__ot_x)
        end
        set -g $argv[1] $__ot_x
    end

    function __ot_preexec --on-event fish_preexec
        set -g __ot_running 1
        __ot_b64 __ot_line64 $argv[1]
        __ot_b64 __ot_dir64 $PWD
        printf '\e]133;C\a\e]7337;cmd;%s;%s;%s\a' "$__ot_tok" "$__ot_line64" "$__ot_dir64"
        set -e __ot_line64 __ot_dir64
    end

    function __ot_postexec --on-event fish_postexec
        set -l __ot_rc $status
        if test "$__ot_running" = 1
            set -g __ot_running 0
            set -g __ot_ended 1
            printf '\e]7337;end;%s;%s\a\e]133;D;%s\a' "$__ot_tok" $__ot_rc $__ot_rc
        end
    end

    function __ot_prompt --on-event fish_prompt
        if test "$__ot_ended" != 1
            printf '\e]7337;end;%s;0\a' "$__ot_tok"
        end
        set -g __ot_ended 0
        printf '\e]133;A\a'
    end
end
set -e __ot_new_tok
