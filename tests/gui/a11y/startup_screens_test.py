"""The start-up screens through a screen reader's eyes (AT-SPI, no pointer,
no coordinates): loading, providers unavailable, and the sign-in screen with
one and with four providers. Every entry has a role and a name and lies in
the window, focus follows Tab, "Retry" works through its accessible action,
screen changes raise name-changed and children-changed events, without an
accessibility bus the window still works and says why in one line, and Orca
presents the window and speaks the focused control.

    dbus-run-session -- python3 startup_screens_test.py APP [NAME-PART]
"""

import json
import os
import shutil
import socket
import subprocess
import sys
import threading

from screen_reader import (
    Failure,
    Session,
    activate,
    check,
    check_screen,
    children,
    describe,
    find,
    focused,
    is_enabled,
    press_tab,
    pump_for,
    states,
    stop_process,
    wait_for,
    window_of,
)
from gi.repository import GLib
import pyatspi


HINT = "Opens securely in your default browser"


def providers_json(count):
    names = ["Example Sign-In", "Acme Corp", "GitHub", "Google"]
    providers = []
    for i in range(count):
        providers.append(
            {
                "id": f"p{i}",
                "display_name": names[i],
                "type": "openid_connect",
                "issuer": f"https://login{i}.example.com",
                "client_id": "quorvelink",
                "scopes": ["openid", "email"],
            }
        )
    return json.dumps({"providers": providers}, indent=2)


def on_screen(frame, role, name):
    return lambda: find(frame, role, name)


def test_loading_unavailable_retry(session):
    # A configuration that does not parse, read slowly: the loading screen,
    # then the providers-unavailable screen.
    broken = session.write("providers.json", "{ not json")
    app = session.start(broken, delay_open=5)
    acc = session.accessible_app(app)
    frame = window_of(acc)
    wait_for(on_screen(frame, pyatspi.ROLE_LABEL, "Loading authentication providers…"), "the loading screen")
    check_screen(frame, "loading")
    heading = wait_for(on_screen(frame, pyatspi.ROLE_HEADING, "Quorvelink"), "the loading screen's heading")
    mark = session.events.mark()
    retry = wait_for(on_screen(frame, pyatspi.ROLE_PUSH_BUTTON, "Retry"), "the Retry button")
    check_screen(frame, "providers unavailable")
    title = find(frame, pyatspi.ROLE_HEADING, "Authentication unavailable")
    check(title is not None, "no heading 'Authentication unavailable'")
    # The title line is the same object with a new name, as a status line is.
    check(title == heading, "the screen's title became a new object instead of being renamed")
    wait_for(
        lambda: any(e[1] == "Authentication unavailable" for e in session.events.since(mark, "object:property-change:accessible-name")),
        "name-changed for the title",
    )
    wait_for(
        lambda: any(e[0].startswith("object:children-changed:add") for e in session.events.since(mark, "object:children-changed")),
        "children-changed for the new button",
    )
    check(is_enabled(retry), "Retry is not enabled")

    # Focus follows Tab: the window takes the keyboard focus through AT-SPI,
    # the key comes from the registry.
    check(frame.queryComponent().grabFocus(), "the window refused the focus")
    wait_for(lambda: frame.getState().contains(pyatspi.STATE_ACTIVE), "the window to become active")
    mark = session.events.mark()
    press_tab()
    wait_for(lambda: focused(frame) == retry, "Retry to take the focus after Tab")
    wait_for(
        lambda: any(e[1] == "Retry" and e[2] == 1 for e in session.events.since(mark, "object:state-changed:focused")),
        "the focus event for Retry",
    )
    press_tab()  # one control: Tab wraps around to it
    pump_for(0.3)
    check(focused(frame) == retry, "the focus left the only control")

    # Retry through its accessible action, with a configuration that loads.
    session.write("providers.json", providers_json(1))
    activate(retry)
    wait_for(lambda: find(frame, pyatspi.ROLE_PUSH_BUTTON, "Retry") is None, "the Retry button to go")
    wait_for(lambda: any("Example Sign-In" in c.name for c in children(frame)), "the provider on screen")
    check_screen(frame, "sign-in, one provider")
    button = find(frame, pyatspi.ROLE_PUSH_BUTTON, "Continue with Example Sign-In")
    check(button is not None, "no 'Continue with Example Sign-In' button")
    check(find(frame, pyatspi.ROLE_HEADING, "Sign in to Quorvelink") is not None, "no sign-in heading")
    check(find(frame, pyatspi.ROLE_IMAGE, "Quorvelink logo") is not None, "no logo image")
    check(button.description == HINT, f"the button's description is {button.description!r}")
    check(is_enabled(button), "the provider button is not enabled")
    check(app.proc.poll() is None, "the app ended")
    app.stop()


def test_four_providers(session):
    path = session.write("four.json", providers_json(4))
    app = session.start(path)
    frame = window_of(session.accessible_app(app))
    wait_for(lambda: any("Example Sign-In" in c.name for c in children(frame)), "the sign-in screen")
    check_screen(frame, "sign-in, four providers")
    selector = find(frame, pyatspi.ROLE_COMBO_BOX)
    check(selector is not None, "no provider selector")
    check(selector.name == "Authentication provider", f"the selector is named {selector.name!r}")
    go = find(frame, pyatspi.ROLE_PUSH_BUTTON, "Continue with Example Sign-In")
    check(go is not None and go.description == HINT, "no described 'Continue with Example Sign-In'")

    # Tab walks the controls in drawing order and wraps around.
    check(frame.queryComponent().grabFocus(), "the window refused the focus")
    wait_for(lambda: frame.getState().contains(pyatspi.STATE_ACTIVE), "the window to become active")
    for expected in (selector, go, selector):
        press_tab()
        wait_for(lambda: focused(frame) == expected, f"the focus on {describe(expected)}")

    # The selector through its action: the list opens with one row per
    # provider, the chosen one selected; picking a row changes the button.
    activate(selector)
    def list_rows():
        # The pop-up may take a frame or two to lay out and scroll to the
        # chosen row: wait for it to show the top of the list.
        rows = [c for c in children(frame) if c.getRole() == pyatspi.ROLE_LIST_ITEM]
        return rows if len(rows) >= 2 and rows[0].name == "Example Sign-In" else None

    rows = wait_for(list_rows, "the provider list")
    # The list scrolls: the rows in view are reported, in order.
    shown = [r.name for r in rows]
    everyone = ["Example Sign-In", "Acme Corp", "GitHub", "Google"]
    check(len(shown) >= 2 and shown == everyone[: len(shown)], f"the rows are {shown}")
    check_screen(frame, "sign-in, provider list open")
    selected = [r.name for r in rows if states(r).contains(pyatspi.STATE_SELECTED)]
    check(selected == ["Example Sign-In"], f"selected rows: {selected}")
    check(all(states(r).contains(pyatspi.STATE_SELECTABLE) for r in rows), "a row is not selectable")
    activate(rows[1])
    wait_for(lambda: find(frame, pyatspi.ROLE_PUSH_BUTTON, "Continue with Acme Corp"), "'Continue with Acme Corp'")
    wait_for(lambda: not any(c.getRole() == pyatspi.ROLE_LIST_ITEM for c in children(frame)), "the list to close")
    check_screen(frame, "sign-in, Acme Corp chosen")
    app.stop()


def test_disabled_while_signing_in(session):
    """While a sign-in runs, the screen's controls are disabled and say so:
    the provider's discovery goes to a listener that never answers."""
    listener = socket.socket()
    listener.bind(("127.0.0.1", 0))
    listener.listen(8)
    try:
        port = listener.getsockname()[1]
        config = json.loads(providers_json(1))
        config["providers"][0]["issuer"] = f"https://127.0.0.1:{port}"
        app = session.start(session.write("silent.json", json.dumps(config)))
        frame = window_of(session.accessible_app(app))
        button = wait_for(on_screen(frame, pyatspi.ROLE_PUSH_BUTTON, "Continue with Example Sign-In"), "the sign-in screen")
        activate(button)
        opening = wait_for(on_screen(frame, pyatspi.ROLE_PUSH_BUTTON, "Opening browser…"), "the 'Opening browser…' button")
        check(not is_enabled(opening), "'Opening browser…' is enabled")
        check(not states(opening).contains(pyatspi.STATE_FOCUSABLE), "the disabled button is focusable")
        busy = [c for c in children(frame) if c.getRole() == pyatspi.ROLE_PROGRESS_BAR]
        check(busy and all(states(b).contains(pyatspi.STATE_BUSY) for b in busy), "no busy indicator")
        status = find(frame, pyatspi.ROLE_LABEL, "Connecting to Example Sign-In…")
        check(status is not None, "no status line 'Connecting to Example Sign-In…'")
        cancel = find(frame, pyatspi.ROLE_PUSH_BUTTON, "Cancel")
        check(cancel is not None and is_enabled(cancel), "no enabled Cancel")
        check_screen(frame, "sign-in starting")
        activate(cancel)
        wait_for(on_screen(frame, pyatspi.ROLE_PUSH_BUTTON, "Continue with Example Sign-In"), "the sign-in screen again")
        app.stop()
    finally:
        listener.close()


def test_without_bus(session):
    # No session bus at all: the window works as before and says so once.
    path = session.write("one.json", providers_json(1))
    app = session.start(path, DBUS_SESSION_BUS_ADDRESS=None, AT_SPI_BUS_ADDRESS=None, XDG_RUNTIME_DIR=None)
    wait_for(lambda: any("window.shown" in line for line in app.lines), "the window without a bus")
    pump_for(1)
    lines = [line for line in app.lines if "a11y." in line]
    check(len(lines) == 1 and "a11y.unavailable" in lines[0] and "DEBUG" in lines[0], f"expected one a11y line: {lines}")
    check(app.proc.poll() is None, "the app ended without a bus")
    status = app.stop()
    check(status == 0, f"the app exited with {status}")


def test_orca_smoke(session):
    """Orca, without speech or braille devices, against the window: it takes
    the window as the active one and speaks the focused button."""
    if shutil.which("orca") is None:
        raise Failure("orca is not installed (scripts/setup.sh installs it)")
    app = session.start(os.path.join(session.dir, "none.json"))
    frame = window_of(session.accessible_app(app))
    retry = wait_for(on_screen(frame, pyatspi.ROLE_PUSH_BUTTON, "Retry"), "the Retry button")
    check(frame.queryComponent().grabFocus(), "the window refused the focus")
    wait_for(lambda: frame.getState().contains(pyatspi.STATE_ACTIVE), "the window to become active")
    # Orca writes its debug log line by line only to a terminal: it gets a
    # pseudo-terminal, read by a thread so Orca never waits on the test.
    master, slave = os.openpty()
    debug = []
    lock = threading.Lock()

    def read_debug():
        while True:
            try:
                data = os.read(master, 65536)
            except OSError:
                return
            if not data:
                return
            with lock:
                debug.append(data.decode(errors="replace"))

    reader = threading.Thread(target=read_debug, daemon=True)
    reader.start()
    prefs = os.path.join(session.dir, "orca-prefs")
    orca = subprocess.Popen(
        ["orca", "--disable", "speech", "--disable", "braille", "--user-prefs", prefs,
         "--debug-file", os.ttyname(slave)],
        env=session.env(""),
        stdout=subprocess.PIPE,
        stderr=subprocess.STDOUT,
    )

    def log():
        with lock:
            return "".join(debug)

    def spoken(text):
        return lambda: any("SPEECH OUTPUT" in line and text in line for line in log().splitlines())

    try:
        # Orca finds the active window when it starts, and presents it.
        wait_for(spoken("Quorvelink frame"), "Orca to present the window", timeout=60)
        press_tab()
        wait_for(lambda: focused(frame) == retry, "Retry to take the focus after Tab")
        wait_for(spoken("Retry push button"), "Orca to speak the focused button", timeout=30)
    except Failure as e:
        stop_process(orca)
        raise Failure(f"{e}\nOrca said:\n{orca.stdout.read().decode(errors='replace')}\n"
                      f"Orca's debug log ends:\n{log()[-6000:]}") from None
    finally:
        if orca.poll() is None:
            stop_process(orca)
        os.close(slave)
        os.close(master)
        reader.join(5)
    output = orca.stdout.read().decode(errors="replace")
    check("Traceback" not in log() and "Traceback" not in output, "Orca reported an error:\n" + output + log()[-4000:])
    check(app.proc.poll() is None, "the app ended")
    app.stop()


def main():
    session = Session(sys.argv[1])
    failures = 0
    try:
        tests = (
            test_loading_unavailable_retry,
            test_four_providers,
            test_disabled_while_signing_in,
            test_without_bus,
            test_orca_smoke,
        )
        only = sys.argv[2] if len(sys.argv) > 2 else ""
        for test in [t for t in tests if only in t.__name__]:
            try:
                test(session)
                print(f"[ OK ] {test.__name__}", flush=True)
            except (Failure, GLib.GError) as e:  # an AT-SPI call that failed is a failure too
                failures += 1
                print(f"[FAIL] {test.__name__}: {e}", flush=True)
                print("The last events:", flush=True)
                for kind, name, detail, _ in session.events.seen[-40:]:
                    print(f"  {kind} {name!r} {detail}", flush=True)
                for app in session.apps:
                    print(app.log(), flush=True)
            for app in session.apps:
                app.stop()
            session.apps.clear()
    finally:
        session.close()
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
