"""A screen-reader user's whole journey through the demo stack (tests/demo),
using only what AT-SPI offers -- roles, names, states, actions, events; no
pointer, no coordinates, no xdotool: sign in with "Continue with …", follow
the progress screen's status line, reach the connection screen, connect, read
the status and the "Protected" badge, open the account page and come back,
disconnect.

    tests/auth/e2e_session.sh python3 journey_test.py APP DEMO_STACK

Root only (the demo stack's namespaces). Exits 77 (skipped) when the stack
cannot run here.
"""

import json
import os
import re
import signal
import sys

from screen_reader import (
    Failure,
    Session,
    activate,
    check,
    check_screen,
    children,
    describe,
    find,
    is_enabled,
    pump_for,
    wait_for,
    window_of,
)
from gi.repository import GLib
import pyatspi

SKIPPED = 77
PROVIDER = "Demo Identity"
CLOCK = re.compile(r"\d{2,}:\d{2}:\d{2}")


def names(frame):
    return [f"{c.getRoleName()} {c.name!r}" for c in children(frame)]


def enabled_control(frame, role, name):
    def look():
        c = find(frame, role, name)
        return c if c is not None and is_enabled(c) else None

    return look


def heading_matching(frame, pattern):
    return lambda: next((c for c in children(frame) if c.getRole() == pyatspi.ROLE_HEADING and pattern.fullmatch(c.name)), None)


def journey(session, app_path, demo_stack):
    scratch = session.dir
    control = os.path.join(scratch, "control.json")
    report = os.path.join(scratch, "report.jsonl")
    # The test browser's user signs in, but holds the page until released:
    # the progress screen stays long enough to be read.
    with open(control, "w") as f:
        json.dump({"user": "demo", "stall": True}, f)
    app = session.start_argv(
        [demo_stack, "--app", app_path, "--plan-chosen"],
        QV_BROWSER_CONTROL=control,
        QV_BROWSER_REPORT=report,
    )
    wait_for(lambda: app.proc.poll() is not None or any("Demo stack is up" in l for l in app.lines), "the demo stack", 240)
    if app.proc.poll() is not None:
        if app.proc.returncode == 2 and any("cannot run here" in l for l in app.lines):
            print("SKIP: " + app.log(), flush=True)
            return SKIPPED
        raise Failure("the demo stack did not come up:\n" + app.log())

    accessible = session.accessible_app(app, timeout=120)
    window_pid = accessible.get_process_id()
    frame = window_of(accessible)
    events = session.events

    # Sign-in: the provider button, found by role and name.
    sign_in = wait_for(enabled_control(frame, pyatspi.ROLE_PUSH_BUTTON, f"Continue with {PROVIDER}"), "the sign-in screen", 60)
    check_screen(frame, "sign-in")
    check(sign_in.description == "Opens securely in your default browser", f"the button's description is {sign_in.description!r}")
    mark = events.mark()
    activate(sign_in)

    # The progress screen: its status line says whom we wait for.
    status = wait_for(
        lambda: find(frame, pyatspi.ROLE_LABEL, f"Waiting for {PROVIDER}…"), "the status line 'Waiting for …'", 60
    )
    check_screen(frame, "sign-in progress")
    cancel = find(frame, pyatspi.ROLE_PUSH_BUTTON, "Cancel")
    check(cancel is not None and is_enabled(cancel), "no enabled Cancel on the progress screen: " + str(names(frame)))
    renamed = [e[1] for e in events.since(mark, "object:property-change:accessible-name") if e[1]]
    check(any(PROVIDER in n for n in renamed), f"the status line's changes were not announced: {renamed}")
    check(status.name == f"Waiting for {PROVIDER}…", f"the status line reads {status.name!r}")
    # The first browser is let go without signing in; "Reopen browser",
    # through its action, opens one that does.
    with open(control, "w") as f:
        json.dump({"user": "demo"}, f)
    with open(report + ".release", "w") as f:
        f.write("go")
    reopen = wait_for(enabled_control(frame, pyatspi.ROLE_PUSH_BUTTON, "Reopen browser"), "Reopen browser", 30)
    activate(reopen)

    # Welcome, then the connection screen.
    choose = wait_for(enabled_control(frame, pyatspi.ROLE_PUSH_BUTTON, "Choose a plan"), "the welcome screen", 90)
    check(find(frame, pyatspi.ROLE_HEADING, "You're signed in") is not None, "no welcome heading: " + str(names(frame)))
    check_screen(frame, "welcome")
    activate(choose)
    connect = wait_for(enabled_control(frame, pyatspi.ROLE_PUSH_BUTTON, "Connect"), "the connection screen (Ready)", 90)
    check(find(frame, pyatspi.ROLE_HEADING, "Disconnected") is not None or find(frame, pyatspi.ROLE_LABEL, "Disconnected"),
          "the status does not say Disconnected: " + str(names(frame)))
    check(find(frame, pyatspi.ROLE_LABEL, "Not protected") is not None, "no 'Not protected' badge: " + str(names(frame)))
    check_screen(frame, "connection, ready")

    # Connect: the status becomes the running clock, the badge "Protected".
    mark = events.mark()
    activate(connect)
    wait_for(lambda: find(frame, pyatspi.ROLE_LABEL, "Protected"), "the Protected badge", 120)
    wait_for(heading_matching(frame, CLOCK), "the connected clock", 30)
    disconnect = wait_for(enabled_control(frame, pyatspi.ROLE_PUSH_BUTTON, "Disconnect"), "the Disconnect button", 30)
    check_screen(frame, "connection, connected")
    renamed = [e[1] for e in events.since(mark, "object:property-change:accessible-name") if e[1]]
    check("Protected" in renamed, f"the badge's change was not announced: {renamed}")

    # The account page, and back.
    account = wait_for(enabled_control(frame, pyatspi.ROLE_PUSH_BUTTON, "Account and preferences"), "the account button", 30)
    activate(account)
    back = wait_for(enabled_control(frame, pyatspi.ROLE_PUSH_BUTTON, "Back"), "the account page", 30)
    check(find(frame, pyatspi.ROLE_HEADING, "Account") is not None or any("Account" == c.name for c in children(frame)),
          "the account page has no 'Account' title: " + str(names(frame)))
    check_screen(frame, "account")
    activate(back)
    disconnect = wait_for(enabled_control(frame, pyatspi.ROLE_PUSH_BUTTON, "Disconnect"), "the connection screen again", 30)

    # Disconnect: back to ready.
    activate(disconnect)
    wait_for(enabled_control(frame, pyatspi.ROLE_PUSH_BUTTON, "Connect"), "Connect after disconnecting", 90)
    wait_for(lambda: find(frame, pyatspi.ROLE_LABEL, "Not protected"), "the 'Not protected' badge again", 30)
    check(app.proc.poll() is None, "the window ended")
    # The window is closed as its window manager would ask; the demo stack
    # then takes itself down and reports the window's exit status.
    os.kill(window_pid, signal.SIGTERM)
    wait_for(lambda: app.proc.poll() is not None, "the window and the demo stack to end", 120)
    check(app.proc.returncode == 0, f"the window exited with {app.proc.returncode}:\n{app.log()}")
    return 0


def main():
    app_path, demo_stack = sys.argv[1], sys.argv[2]
    if os.geteuid() != 0:
        print("SKIP: the demo stack needs root", flush=True)
        return SKIPPED
    # The sign-in session (e2e_session.sh) owns the runtime directory.
    session = Session(app_path, own_runtime=False)
    try:
        result = journey(session, app_path, demo_stack)
        if result == 0:
            print("[ OK ] journey", flush=True)
        return result
    except (Failure, GLib.GError) as e:  # an AT-SPI call that failed is a failure too
        print(f"[FAIL] journey: {e}", flush=True)
        for app in session.apps:
            print(app.log(), flush=True)
        return 1
    finally:
        session.close()


if __name__ == "__main__":
    sys.exit(main())
