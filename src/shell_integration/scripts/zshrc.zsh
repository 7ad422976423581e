# Ombrel Terminal: the person's own .zshrc, then prompt marks and command records for the
# command log. The system's start-up names the history file after ZDOTDIR; the first line puts
# it back in the person's folder.
[[ "$HISTFILE" == "$ZDOTDIR"/* ]] && HISTFILE="${OT_USER_ZDOTDIR:-$HOME}/.zsh_history"
__ot_z="$ZDOTDIR"; ZDOTDIR="${OT_USER_ZDOTDIR:-$HOME}"; [[ -r "$ZDOTDIR/.zshrc" ]] && source "$ZDOTDIR/.zshrc"; ZDOTDIR="$__ot_z"

# The completion marker agents type after a command: reports the command's status and keeps it.
__ot_done() {
  local __ot_rc=$?
  builtin printf '\033]7337;ot-done;%s;%s\a' "$1" "$__ot_rc"
  return $__ot_rc
}

if [[ -n "$OMBREL_CMDLOG_TOKEN" && -o interactive ]]; then
  typeset -g __ot_tok="$OMBREL_CMDLOG_TOKEN"
  # Programs started from the shell must not learn the token, or they could forge records.
  unset OMBREL_CMDLOG_TOKEN

  __ot_b64() {
    builtin printf '%s' "$1" | /usr/bin/base64 | /usr/bin/tr -d '\n'
  }

  typeset -gi __ot_ran=0

  __ot_preexec() {
    __ot_ran=1
    builtin printf '\033]133;C\a\033]7337;cmd;%s;%s;%s\a' "$__ot_tok" "$(__ot_b64 "$1")" \
      "$(__ot_b64 "$PWD")"
  }

  __ot_precmd() {
    local __ot_rc=$?
    builtin printf '\033]7337;end;%s;%s\a' "$__ot_tok" "$__ot_rc"
    if (( __ot_ran )); then
      builtin printf '\033]133;D;%s\a' "$__ot_rc"
    fi
    __ot_ran=0
    builtin printf '\033]133;A\a'
  }

  autoload -Uz add-zsh-hook
  add-zsh-hook preexec __ot_preexec
  add-zsh-hook precmd __ot_precmd
fi
