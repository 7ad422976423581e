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

    function __ot_b64
        printf '%s' "$argv[1]" | /usr/bin/base64 | string join ''
    end

    function __ot_preexec --on-event fish_preexec
        set -g __ot_running 1
        # Through variables: an empty substitution would otherwise drop out of the argument list.
        set -l __ot_line (__ot_b64 "$argv[1]")
        set -l __ot_dir (__ot_b64 "$PWD")
        printf '\e]133;C\a\e]7337;cmd;%s;%s;%s\a' "$__ot_tok" "$__ot_line" "$__ot_dir"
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
