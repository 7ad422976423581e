# Ombrel Terminal shell integration for bash 3.2 and later, started as `bash --rcfile <this> -i`.
# It reads the person's login files, marks prompts and commands (OSC 133) and reports each
# command line, its folder and its status to the terminal's command log (OSC 7337, with the
# terminal's token), without changing what the person's shell does or keeps in its history.
if [[ -z "${__ot_loaded:-}" ]]; then
__ot_loaded=1

# The command-log token comes in a file that OT_CMDLOG_TOKEN_FILE names, never in the environment
# the shell started with, which any program in the terminal could read back from /proc. It is
# taken before the person's files run anything, and the file goes at once.
#
# The emptied file stays open, out of its folder, as the hooks' scratch file: bash has no way to
# take a builtin's output into a variable but $(...), which forks, so the prompt hooks write it
# there and read it back. Kept only where reopening /dev/fd/N reads the file from its start
# (Linux); elsewhere the hooks fall back to $(...).
__ot_new_tok= __ot_fd=
if [[ -n "${OT_CMDLOG_TOKEN_FILE:-}" ]]; then
  if [[ -f "$OT_CMDLOG_TOKEN_FILE" ]]; then
    IFS= read -r __ot_new_tok 2>/dev/null <"$OT_CMDLOG_TOKEN_FILE"
    if ((BASH_VERSINFO[0] > 4 || (BASH_VERSINFO[0] == 4 && BASH_VERSINFO[1] >= 1))); then
      { exec {__ot_fd}<>"$OT_CMDLOG_TOKEN_FILE"; } 2>/dev/null || __ot_fd=
    fi
    if [[ -n "$__ot_fd" ]]; then
      __ot_out=
      {
        builtin printf ok >|"/dev/fd/$__ot_fd" &&
          IFS= read -r -d '' __ot_out <"/dev/fd/$__ot_fd"
      } 2>/dev/null
      # Emptied before any program started from the shell can inherit it.
      if [[ "$__ot_out" != ok ]] || ! { : >|"/dev/fd/$__ot_fd"; } 2>/dev/null; then
        exec {__ot_fd}>&-
        __ot_fd=
      fi
      unset __ot_out
    fi
  fi
  /bin/rm -f -- "$OT_CMDLOG_TOKEN_FILE"
  unset OT_CMDLOG_TOKEN_FILE
fi

# A login shell's files, each only when readable: a sandbox may hide some of them.
if [[ -r /etc/profile ]]; then . /etc/profile; fi
if [[ -r ~/.bash_profile ]]; then
  . ~/.bash_profile
elif [[ -r ~/.bash_login ]]; then
  . ~/.bash_login
elif [[ -r ~/.profile ]]; then
  . ~/.profile
fi

if [[ -n "${OT_SANDBOX_HISTFILE:-}" ]]; then
  HISTFILE="$OT_SANDBOX_HISTFILE"
  PS1='\[\033[1;33m\][sandbox]\[\033[0m\] '"${PS1-}"
fi
unset OT_SANDBOX_HISTFILE

# The completion marker agents type after a command: reports the command's status and keeps it.
__ot_done() {
  local __ot_rc=$?
  builtin printf '\033]7337;ot-done;%s;%s\a' "$1" "$__ot_rc"
  return $__ot_rc
}

if [[ -n "$__ot_new_tok" && -z "${__ot_tok:-}" ]]; then
  # Kept in a shell variable only: programs started from the shell must not learn the token, or
  # they could forge records.
  __ot_tok="$__ot_new_tok"

  # Base64 of $2 into the variable named $1, worked out byte by byte in the shell itself (the C
  # locale makes each character a byte): these hooks run around every command, and a pipe
  # through base64 would start processes each time.
  __ot_b64_abc='ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/'
  __ot_b64() {
    local LC_ALL=C
    local __ot_s="$2" __ot_e= __ot_i=0 __ot_n __ot_x __ot_y __ot_z
    __ot_n=${#__ot_s}
    while ((__ot_i < __ot_n)); do
      builtin printf -v __ot_x '%d' "'${__ot_s:__ot_i:1}"
      __ot_y=0 __ot_z=0
      if ((__ot_i + 1 < __ot_n)); then builtin printf -v __ot_y '%d' "'${__ot_s:__ot_i+1:1}"; fi
      if ((__ot_i + 2 < __ot_n)); then builtin printf -v __ot_z '%d' "'${__ot_s:__ot_i+2:1}"; fi
      __ot_x=$(((__ot_x << 16) | (__ot_y << 8) | __ot_z))
      __ot_e+="${__ot_b64_abc:__ot_x >> 18:1}${__ot_b64_abc:__ot_x >> 12 & 63:1}"
      if ((__ot_i + 1 < __ot_n)); then
        __ot_e+="${__ot_b64_abc:__ot_x >> 6 & 63:1}"
      else
        __ot_e+='='
      fi
      if ((__ot_i + 2 < __ot_n)); then
        __ot_e+="${__ot_b64_abc:__ot_x & 63:1}"
      else
        __ot_e+='='
      fi
      __ot_i=$((__ot_i + 3))
    done
    builtin printf -v "$1" '%s' "$__ot_e"
  }

  # A builtin's output, as $(...) would give it (trailing newlines dropped), in __ot_out: through
  # the scratch file when there is one.
  __ot_grab() {
    if [[ -z "$__ot_fd" ]]; then
      __ot_out=$("$@") || :
      return 0
    fi
    __ot_out=
    "$@" >|"/dev/fd/$__ot_fd" || :
    IFS= read -r -d '' __ot_out <"/dev/fd/$__ot_fd" || :
    # What was typed stays in it no longer than needed.
    : >|"/dev/fd/$__ot_fd" || :
    while [[ "$__ot_out" == *$'\n' ]]; do __ot_out="${__ot_out%$'\n'}"; done
  }

  __ot_state=busy
  __ot_hist= __ot_prevline= __ot_cno=
  __ot_u_hc= __ot_u_hi= __ot_u_hs= __ot_u_ho= __ot_relaxed=
  __ot_prev= __ot_u=
  __ot_n= __ot_t= __ot_out=

  # The newest history entry: its number in __ot_n, its text exactly as typed in __ot_t.
  __ot_last() {
    local __ot_l HISTTIMEFORMAT=
    __ot_grab builtin history 1
    __ot_l="$__ot_out"
    __ot_out=
    __ot_l="${__ot_l#"${__ot_l%%[![:space:]]*}"}"
    __ot_n="${__ot_l%%[[:space:]]*}"
    __ot_t="${__ot_l#"$__ot_n"}"
    __ot_t="${__ot_t#  }"
  }

  # bash counts the command lines it has read (the prompt's \#); bash 4.4 and later can expand
  # it. It tells an accepted line apart even when erasedups leaves the newest history entry
  # with the same number and text as before.
  __ot_cmdno() {
    __ot_c=
    if ((BASH_VERSINFO[0] > 4 || (BASH_VERSINFO[0] == 4 && BASH_VERSINFO[1] >= 4))); then
      __ot_c='\#'
      __ot_c="${__ot_c@P}"
    fi
  }

  # The line is read back from history, so history must keep every line while the person
  # types; their own settings are saved here and put back as soon as the line runs.
  __ot_relax() {
    if [[ -n "${HISTCONTROL+x}" ]]; then __ot_u_hc="=$HISTCONTROL"; else __ot_u_hc=; fi
    if [[ -n "${HISTIGNORE+x}" ]]; then __ot_u_hi="=$HISTIGNORE"; else __ot_u_hi=; fi
    # From here on the person's settings are changed: whatever interrupts this (Ctrl-C during
    # PROMPT_COMMAND), the next restore puts them back before they could be saved as theirs.
    __ot_relaxed=1
    __ot_u_hs=
    if [[ "${HISTSIZE-}" == 0 ]]; then
      __ot_u_hs=1
      HISTSIZE=1
    fi
    case ":$SHELLOPTS:" in
      *:history:*) __ot_u_ho=1 ;;
      *) __ot_u_ho= ;;
    esac
    case ":${HISTCONTROL-}:" in
      *:erasedups:*) HISTCONTROL=erasedups ;;
      *) if [[ -n "$__ot_u_hc" ]]; then HISTCONTROL=; fi ;;
    esac
    if [[ -n "$__ot_u_hi" ]]; then HISTIGNORE=; fi
  }

  __ot_restore() {
    if [[ -z "$__ot_relaxed" ]]; then return 0; fi
    if [[ -n "$__ot_u_hc" ]]; then HISTCONTROL="${__ot_u_hc#=}"; else unset HISTCONTROL; fi
    if [[ -n "$__ot_u_hi" ]]; then HISTIGNORE="${__ot_u_hi#=}"; else unset HISTIGNORE; fi
    if [[ -n "$__ot_u_hs" ]]; then HISTSIZE=0; fi
    __ot_u_hs=
    __ot_relaxed=
  }

  # Whether the person's own settings would have kept the line in history.
  __ot_kept() {
    local __ot_hc="${__ot_u_hc#=}" __ot_p __ot_glob= IFS=:
    if [[ -n "$__ot_u_hs" ]]; then return 1; fi
    case ":$__ot_hc:" in
      *:ignorespace:* | *:ignoreboth:*)
        case "$1" in " "*) return 1 ;; esac
        ;;
    esac
    case ":$__ot_hc:" in
      *:ignoredups:* | *:ignoreboth:*)
        if [[ "$1" == "$__ot_prevline" ]]; then return 1; fi
        ;;
    esac
    if [[ -n "$__ot_u_hi" ]]; then
      case $- in *f*) ;; *) __ot_glob=1 ;; esac
      set -f
      for __ot_p in ${__ot_u_hi#=}; do
        if [[ "$__ot_p" == "&" ]]; then
          if [[ "$1" == "$__ot_prevline" ]]; then
            if [[ -n "$__ot_glob" ]]; then set +f; fi
            return 1
          fi
        elif [[ "$1" == $__ot_p ]]; then
          if [[ -n "$__ot_glob" ]]; then set +f; fi
          return 1
        fi
      done
      if [[ -n "$__ot_glob" ]]; then set +f; fi
    fi
    return 0
  }

  # Before every simple command: the first one after the prompt reports the accepted line.
  __ot_pre() {
    [[ "$__ot_state" == prompt ]] || return 0
    [[ -z "${COMP_LINE+x}" && -z "${READLINE_LINE+x}" ]] || return 0
    local __ot_line __ot_partial= __ot_c
    if [[ -n "$__ot_u_ho" ]]; then
      __ot_last
      __ot_cmdno
      if [[ -z "$__ot_n" ]]; then return 0; fi
      if [[ -n "$__ot_c" ]]; then
        if [[ "$__ot_c" == "$__ot_cno" ]]; then return 0; fi
      elif [[ "$__ot_n" == "$__ot_hist" && "$__ot_t" == "$__ot_prevline" ]]; then
        # Nothing accepted yet: a bind -x handler in bash 3.2.
        return 0
      fi
      __ot_line="$__ot_t"
      if ! __ot_kept "$__ot_line"; then builtin history -d "$__ot_n"; fi
    else
      # With history off only the line's first command is known.
      __ot_line="$BASH_COMMAND"
      __ot_partial=';partial'
    fi
    __ot_state=running
    __ot_restore
    local __ot_l64 __ot_d64
    __ot_b64 __ot_l64 "$__ot_line"
    __ot_b64 __ot_d64 "$PWD"
    builtin printf '\033]133;C\a\033]7337;cmd;%s;%s;%s%s\a' "$__ot_tok" "$__ot_l64" "$__ot_d64" \
      "$__ot_partial"
  }

  # First thing at each prompt; keeps $? for the person's own PROMPT_COMMAND.
  __ot_post() {
    local __ot_rc=$?
    builtin printf '\033]7337;end;%s;%s\a' "$__ot_tok" "$__ot_rc"
    if [[ "$__ot_state" == running ]]; then builtin printf '\033]133;D;%s\a' "$__ot_rc"; fi
    # Still relaxed: nothing was accepted (Ctrl-C at the prompt), so the settings go back here.
    __ot_restore
    __ot_state=busy
    builtin printf '\033]133;A\a'
    return $__ot_rc
  }

  # Last thing at each prompt, after the person's PROMPT_COMMAND (which may reload history).
  __ot_arm() {
    local __ot_c
    __ot_last
    __ot_hist="$__ot_n"
    __ot_prevline="$__ot_t"
    __ot_cmdno
    __ot_cno="$__ot_c"
    __ot_relax
    __ot_state=prompt
  }

  __ot_save() {
    __ot_u="$2"
    return "$1"
  }

  # Ends with $_ as it was before the trap ran: the call's last argument is that value.
  __ot_trap() {
    __ot_pre
    return 0
  }

  if declare -F __bp_install >/dev/null 2>&1 || [[ -n "${bash_preexec_imported:-}" ||
    -n "${__bp_imported:-}" ]]; then
    # bash-preexec owns the DEBUG trap and PROMPT_COMMAND; join its lists instead.
    __ot_bp_pre() {
      local __ot_l64 __ot_d64
      __ot_state=running
      __ot_b64 __ot_l64 "$1"
      __ot_b64 __ot_d64 "$PWD"
      builtin printf '\033]133;C\a\033]7337;cmd;%s;%s;%s\a' "$__ot_tok" "$__ot_l64" "$__ot_d64"
    }
    __ot_bp_post() {
      __ot_post
      __ot_state=busy
    }
    preexec_functions+=(__ot_bp_pre)
    precmd_functions=(__ot_bp_post ${precmd_functions[@]+"${precmd_functions[@]}"})
  else
    __ot_grab builtin trap -p DEBUG
    __ot_prev="$__ot_out"
    if [[ -n "$__ot_prev" ]]; then
      __ot_prev="${__ot_prev#trap -- }"
      __ot_prev="${__ot_prev% DEBUG}"
      eval "__ot_prev=$__ot_prev"
      trap '__ot_save "$?" "$_"
'"$__ot_prev"'
__ot_trap "$__ot_u"' DEBUG
    else
      trap '__ot_trap "$_"' DEBUG
    fi
    __ot_grab builtin declare -p PROMPT_COMMAND 2>/dev/null
    if [[ "$__ot_out" == "declare -a"* ]] &&
      ((BASH_VERSINFO[0] > 5 || (BASH_VERSINFO[0] == 5 && BASH_VERSINFO[1] >= 1))); then
      PROMPT_COMMAND=(__ot_post "${PROMPT_COMMAND[@]}" __ot_arm)
    elif [[ -n "${PROMPT_COMMAND:-}" ]]; then
      PROMPT_COMMAND="__ot_post
$PROMPT_COMMAND
__ot_arm"
    else
      PROMPT_COMMAND="__ot_post
__ot_arm"
    fi
    __ot_out=
  fi
elif [[ -n "$__ot_fd" ]]; then
  exec {__ot_fd}>&-
  __ot_fd=
fi
unset __ot_new_tok

fi
