# Ombrel Terminal: zsh reads this first because ZDOTDIR points at this folder. The person's own
# .zshenv runs with their own ZDOTDIR; when it sets ZDOTDIR itself, their other start-up files
# are read from that folder, as they would be without the terminal.
__ot_z="$ZDOTDIR"; ZDOTDIR="${OT_USER_ZDOTDIR:-$HOME}"; [[ -r "$ZDOTDIR/.zshenv" ]] && source "$ZDOTDIR/.zshenv"; [[ "$ZDOTDIR" != "${OT_USER_ZDOTDIR:-$HOME}" ]] && OT_USER_ZDOTDIR="$ZDOTDIR"; ZDOTDIR="$__ot_z"
