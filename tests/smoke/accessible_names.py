#!/usr/bin/python3
"""accessible_names.py <pid> <name>...: prints, one a line, each of the given accessible names
that a push button of the program with that process id shows to assistive technology now (through
AT-SPI, as a screen reader reads it).
accessible_names.py <pid> --box <role>:<name>...: prints "<role>:<name> x y width height", in
screen pixels, for each showing object of that role (AT-SPI's role name, such as "menu bar" or
"heading") and name (any name when empty).
Exits 0 when it found the program, 1 when not, 2 when the accessibility bus can't be reached."""
import sys

import gi

gi.require_version("Atspi", "2.0")
from gi.repository import Atspi  # noqa: E402

kMaxNodes = 20000  # the page's tree is large with terminals in it; the title bar comes early


def nodes_of(app):
    seen = 0
    stack = [app]
    while stack and seen < kMaxNodes:
        node = stack.pop()
        seen += 1
        try:
            yield node
            count = node.get_child_count()
            stack.extend(node.get_child_at_index(i) for i in reversed(range(min(count, 500))))
        except Exception:
            continue


def showing(node):
    try:
        return node.get_state_set().contains(Atspi.StateType.SHOWING)
    except Exception:
        return False


def main():
    pid = int(sys.argv[1])
    boxes = sys.argv[2:3] == ["--box"]
    wanted = sys.argv[3:] if boxes else sys.argv[2:]
    try:
        desktop = Atspi.get_desktop(0)
        apps = [desktop.get_child_at_index(i) for i in range(desktop.get_child_count())]
    except Exception as error:  # the bus is missing or refused
        print(f"accessible_names: {error}", file=sys.stderr)
        return 2
    found = False
    for app in apps:
        try:
            if app is None or app.get_process_id() != pid:
                continue
        except Exception:
            continue
        found = True
        for node in nodes_of(app):
            try:
                if not boxes:
                    if node.get_role() == Atspi.Role.PUSH_BUTTON and node.get_name() in wanted:
                        print(node.get_name())
                    continue
                role, name = node.get_role_name(), node.get_name() or ""
                for want in wanted:
                    want_role, _, want_name = want.partition(":")
                    if role == want_role and want_name in ("", name) and showing(node):
                        box = node.get_extents(Atspi.CoordType.SCREEN)
                        print(f"{want} {box.x} {box.y} {box.width} {box.height}")
            except Exception:
                continue
    return 0 if found else 1


if __name__ == "__main__":
    sys.exit(main())
