#!/usr/bin/python3
"""Prints the accessibility tree of the application with the given process id, one node a
line: depth, role, name, value (empty without one) and states, separated by tabs. Waits up to
30 s for the application to appear on the accessibility bus."""
import sys
import time

import pyatspi


def find(pid):
    for app in pyatspi.Registry.getDesktop(0):
        try:
            if app is not None and app.get_process_id() == pid and app.childCount > 0:
                return app
        except Exception:  # an application that went away meanwhile
            pass
    return None


def value_of(node):
    try:
        return "%g" % node.queryValue().currentValue
    except NotImplementedError:
        return ""


def walk(node, depth):
    states = ",".join(sorted(s.value_nick for s in node.getState().getStates()))
    name = node.name.replace("\t", " ").replace("\n", " ")
    print("\t".join([str(depth), node.getRoleName(), name, value_of(node), states]))
    for i in range(node.childCount):
        child = node.getChildAtIndex(i)
        if child is not None:
            walk(child, depth + 1)


def main():
    pid = int(sys.argv[1])
    deadline = time.monotonic() + 30
    app = find(pid)
    while app is None:
        if time.monotonic() > deadline:
            print("no application with process id %d on the accessibility bus" % pid, file=sys.stderr)
            return 1
        time.sleep(0.2)
        app = find(pid)
    walk(app, 0)
    return 0


if __name__ == "__main__":
    sys.exit(main())
