# Ombrel Terminal: runs the person's own .zprofile with their ZDOTDIR.
__ot_z="$ZDOTDIR"; ZDOTDIR="${OT_USER_ZDOTDIR:-$HOME}"; [[ -r "$ZDOTDIR/.zprofile" ]] && source "$ZDOTDIR/.zprofile"; ZDOTDIR="$__ot_z"
