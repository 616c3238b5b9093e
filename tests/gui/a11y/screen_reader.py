"""A screen reader's view of the quorvelink window, through AT-SPI.

Shared by the screen-reader tests: a private X server, the session's
accessibility bus (started on demand by D-Bus activation, as on a desktop),
the app started with its own providers.json, and waits that wake on the
accessibility events a screen reader receives. Run under dbus-run-session.
"""

import os
import select
import shutil
import signal
import subprocess
import tempfile
import time

import gi

gi.require_version("Atspi", "2.0")
from gi.repository import GLib  # noqa: E402
import pyatspi  # noqa: E402

CONTROL_ROLES = {
    pyatspi.ROLE_PUSH_BUTTON,
    pyatspi.ROLE_TOGGLE_BUTTON,
    pyatspi.ROLE_LINK,
    pyatspi.ROLE_COMBO_BOX,
    pyatspi.ROLE_LIST_ITEM,
}
KNOWN_ROLES = CONTROL_ROLES | {
    pyatspi.ROLE_HEADING,
    pyatspi.ROLE_LABEL,
    pyatspi.ROLE_TEXT,
    pyatspi.ROLE_IMAGE,
    pyatspi.ROLE_PROGRESS_BAR,
    pyatspi.ROLE_TOOL_TIP,
}

TAB = 0xFF09  # keysym


class Failure(Exception):
    pass


def check(condition, message):
    if not condition:
        raise Failure(message)


class Xvfb:
    def __init__(self, width=1280, height=1024):
        r, w = os.pipe()
        self.proc = subprocess.Popen(
            ["Xvfb", "-displayfd", str(w), "-screen", "0", f"{width}x{height}x24", "-nolisten", "tcp", "-noreset"],
            pass_fds=(w,),
            stdout=subprocess.DEVNULL,
            stderr=subprocess.DEVNULL,
        )
        os.close(w)
        number = b""
        while not number.endswith(b"\n"):
            ready, _, _ = select.select([r], [], [], 15)
            if not ready:
                break
            chunk = os.read(r, 32)
            if not chunk:
                break
            number += chunk
        os.close(r)
        check(number.strip(), "Xvfb did not start")
        self.display = ":" + number.decode().strip()

    def stop(self):
        stop_process(self.proc)


def stop_process(proc, timeout=10):
    if proc.poll() is not None:
        return proc.returncode
    proc.send_signal(signal.SIGTERM)
    try:
        return proc.wait(timeout)
    except subprocess.TimeoutExpired:
        proc.kill()
        return proc.wait()


def child_pids(pid):
    """The process's children now; none once it has gone."""
    pids = []
    try:
        tasks = os.listdir(f"/proc/{pid}/task")
    except FileNotFoundError:
        return pids
    for task in tasks:
        try:
            with open(f"/proc/{pid}/task/{task}/children") as f:
                pids.extend(int(p) for p in f.read().split())
        except FileNotFoundError:
            pass
    return pids


class App:
    """The app, its log lines collected as they come."""

    def __init__(self, argv, env):
        self.proc = subprocess.Popen(argv, env=env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        self.traced = os.path.basename(argv[0]) == "strace"
        self.lines = []
        self._buffer = b""
        os.set_blocking(self.proc.stdout.fileno(), False)
        self._watch = GLib.io_add_watch(self.proc.stdout.fileno(), GLib.IO_IN | GLib.IO_HUP, self._read)

    def _read(self, fd, condition):
        try:
            data = os.read(fd, 65536)
        except BlockingIOError:
            return True
        if not data:
            self._watch = 0
            return False
        self._buffer += data
        *complete, self._buffer = self._buffer.split(b"\n")
        self.lines.extend(line.decode(errors="replace") for line in complete)
        return True

    def stop(self, timeout=10):
        if self.traced and self.proc.poll() is None:
            # strace does not pass a SIGTERM on: the app gets it, and strace
            # ends with it.
            for pid in child_pids(self.proc.pid):
                try:
                    os.kill(pid, signal.SIGTERM)
                except ProcessLookupError:  # it ended on its own meanwhile
                    pass
        status = stop_process(self.proc, timeout)
        pump_for(0)
        if self._watch:
            GLib.source_remove(self._watch)
            self._watch = 0
        return status

    def log(self):
        return "\n".join(self.lines[-60:])


def pump_for(seconds):
    """Runs the main loop (events, the app's output) for a while."""
    ctx = GLib.MainContext.default()
    deadline = time.monotonic() + seconds
    while True:
        while ctx.pending():
            ctx.iteration(False)
        if time.monotonic() >= deadline:
            return
        GLib.timeout_add(20, lambda: False)
        ctx.iteration(True)


def wait_for(predicate, what, timeout=20):
    """Runs the main loop until `predicate` returns something true: it is
    checked after every batch of events, and every 50 ms for state that comes
    without an event."""
    ctx = GLib.MainContext.default()
    deadline = time.monotonic() + timeout
    while True:
        while ctx.pending():
            ctx.iteration(False)
        try:
            value = predicate()
        except Exception:  # the object went away between two events
            value = None
        if value:
            return value
        if time.monotonic() > deadline:
            raise Failure(f"timed out waiting for {what}")
        GLib.timeout_add(50, lambda: False)
        ctx.iteration(True)


class Events:
    """The events a screen reader listens for, kept in order."""

    KINDS = (
        "object:property-change:accessible-name",
        "object:children-changed",
        "object:state-changed:focused",
        "focus:",
    )

    def __init__(self):
        self.seen = []
        pyatspi.Registry.registerEventListener(self._on_event, *self.KINDS)

    def _on_event(self, event):
        try:
            name = event.source.name
        except Exception:
            name = None
        self.seen.append((event.type, name, event.detail1, event.source))

    def close(self):
        pyatspi.Registry.deregisterEventListener(self._on_event, *self.KINDS)

    def mark(self):
        return len(self.seen)

    def since(self, mark, kind):
        return [e for e in self.seen[mark:] if e[0].startswith(kind)]


class Session:
    """The X server, the accessibility bus and a scratch directory."""

    def __init__(self, app_path, own_runtime=True):
        check("DBUS_SESSION_BUS_ADDRESS" in os.environ, "run this under dbus-run-session")
        self.app_path = app_path
        base = os.environ.get("QV_TEST_TMP")
        if base:
            os.makedirs(base, exist_ok=True)
        self.dir = tempfile.mkdtemp(prefix="qv-a11y-", dir=base)
        self.x = Xvfb()
        # The bus launcher and the registry are started by D-Bus activation,
        # with the display (the registry synthesises keys on it) and a runtime
        # directory of this session's own, where the accessibility bus puts its
        # socket (a short path: sockets allow 108 bytes).
        self.runtime = None
        if own_runtime or not os.environ.get("XDG_RUNTIME_DIR"):
            self.runtime = tempfile.mkdtemp(prefix="qv-rt-")
            os.chmod(self.runtime, 0o700)
            os.environ["XDG_RUNTIME_DIR"] = self.runtime
        subprocess.run(
            ["dbus-update-activation-environment", f"DISPLAY={self.x.display}",
             f"XDG_RUNTIME_DIR={os.environ['XDG_RUNTIME_DIR']}"],
            check=True,
        )
        os.environ["DISPLAY"] = self.x.display
        self.desktop = pyatspi.Registry.getDesktop(0)
        self.events = Events()
        self.apps = []

    def env(self, providers, **extra):
        env = dict(os.environ)
        env.update(
            {
                "DISPLAY": self.x.display,
                "TOLLGATE_PROVIDERS": providers,
                "TOLLGATE_LOG": "tollgate=debug,warn",
                "LIBGL_ALWAYS_SOFTWARE": "1",
                "XDG_CONFIG_HOME": os.path.join(self.dir, "config"),
                "XDG_STATE_HOME": os.path.join(self.dir, "state"),
                "HOME": self.dir,
            }
        )
        env.pop("WAYLAND_DISPLAY", None)
        env.pop("TOLLGATE_A11Y_TRACE", None)
        for k, v in extra.items():
            if v is None:
                env.pop(k, None)
            else:
                env[k] = v
        return env

    def start(self, providers, delay_open=0, **extra):
        argv = [self.app_path]
        if delay_open:
            # strace holds back only the open of providers.json, as a slow
            # disk would: the loading screen stays up that long.
            argv = ["strace", "-f", "-qq", "--seccomp-bpf", "-o", "/dev/null", "-P", providers,
                    "-e", "trace=openat", "-e", f"inject=openat:delay_enter={int(delay_open * 1e6)}", self.app_path]
        app = App(argv, self.env(providers, **extra))
        self.apps.append(app)
        return app

    def start_argv(self, argv, **extra):
        """A program that starts the window itself (the demo stack), with
        the session's environment as it is."""
        env = dict(os.environ)
        env.update({"DISPLAY": self.x.display, "TOLLGATE_LOG": "tollgate=debug,warn", "LIBGL_ALWAYS_SOFTWARE": "1"})
        env.pop("WAYLAND_DISPLAY", None)
        env.update(extra)
        app = App(argv, env)
        self.apps.append(app)
        return app

    def accessible_app(self, app, timeout=20):
        """The application object of `app` on the desktop."""

        def ours(pid):
            # The app itself, or its tracer's child.
            if pid == app.proc.pid:
                return True
            try:
                with open(f"/proc/{pid}/stat") as f:
                    return int(f.read().rsplit(")", 1)[1].split()[1]) == app.proc.pid
            except (OSError, ValueError, IndexError):
                return False

        def find():
            for a in self.desktop:
                if a is not None and a.name == "Quorvelink" and ours(a.get_process_id()):
                    return a
            return None

        return wait_for(find, "the application on the accessibility bus", timeout)

    def write(self, name, text):
        path = os.path.join(self.dir, name)
        with open(path + ".tmp", "w") as f:
            f.write(text)
        os.replace(path + ".tmp", path)
        return path

    def close(self):
        for app in self.apps:
            app.stop(timeout=90)  # the demo stack takes its namespaces down
        self.events.close()
        self.x.stop()
        shutil.rmtree(self.dir, ignore_errors=True)
        if self.runtime:
            shutil.rmtree(self.runtime, ignore_errors=True)


def window_of(app_accessible):
    check(app_accessible.childCount == 1, f"the application has {app_accessible.childCount} windows")
    frame = app_accessible.getChildAtIndex(0)
    check(frame.getRole() == pyatspi.ROLE_FRAME, f"the window's role is {frame.getRoleName()}")
    check(frame.name == "Quorvelink", f"the window is titled {frame.name!r}")
    return frame


def children(frame):
    return [frame.getChildAtIndex(i) for i in range(frame.childCount)]


def find(frame, role, name=None, prefix=None):
    for c in children(frame):
        if c.getRole() != role:
            continue
        if name is not None and c.name != name:
            continue
        if prefix is not None and not c.name.startswith(prefix):
            continue
        return c
    return None


def states(acc):
    return acc.getState()


def is_control(acc):
    return acc.getRole() in CONTROL_ROLES


def describe(acc):
    try:
        return f"{acc.getRoleName()} {acc.name!r}"
    except GLib.GError:  # the app has already dropped the object
        return "an object the app has dropped"


def check_screen(frame, screen):
    """What every screen owes a screen reader: each entry has a known role and
    a name, lies inside the window, shows; each control has one action and is
    focusable exactly when enabled."""
    fx, fy, fw, fh = frame.queryComponent().getExtents(pyatspi.DESKTOP_COORDS)
    entries = children(frame)
    check(entries, f"{screen}: the window has no entries")
    for c in entries:
        role = c.getRole()
        check(role in KNOWN_ROLES, f"{screen}: {describe(c)} has no known role")
        check(c.name.strip(), f"{screen}: a {c.getRoleName()} has no name")
        s = states(c)
        check(s.contains(pyatspi.STATE_SHOWING) and s.contains(pyatspi.STATE_VISIBLE), f"{screen}: {describe(c)} is not showing")
        x, y, w, h = c.queryComponent().getExtents(pyatspi.DESKTOP_COORDS)
        check(w > 0 and h > 0, f"{screen}: {describe(c)} has no size")
        check(
            fx <= x and fy <= y and x + w <= fx + fw and y + h <= fy + fh,
            f"{screen}: {describe(c)} at {(x, y, w, h)} is outside the window {(fx, fy, fw, fh)}",
        )
        if is_control(c):
            action = c.queryAction()
            check(action.nActions == 1, f"{screen}: {describe(c)} has {action.nActions} actions")
            expected = "toggle" if role == pyatspi.ROLE_TOGGLE_BUTTON else "click"
            check(action.getName(0) == expected, f"{screen}: {describe(c)}'s action is {action.getName(0)!r}")
            enabled = s.contains(pyatspi.STATE_ENABLED) and s.contains(pyatspi.STATE_SENSITIVE)
            check(
                s.contains(pyatspi.STATE_FOCUSABLE) == enabled,
                f"{screen}: {describe(c)} is {'' if enabled else 'not '}enabled but "
                f"{'not ' if not s.contains(pyatspi.STATE_FOCUSABLE) else ''}focusable",
            )
    return entries


def is_enabled(acc):
    s = states(acc)
    return s.contains(pyatspi.STATE_ENABLED) and s.contains(pyatspi.STATE_SENSITIVE)


def focused(frame):
    for c in children(frame):
        if states(c).contains(pyatspi.STATE_FOCUSED):
            return c
    return None


def press_tab():
    """A key typed through the accessibility registry, as a screen reader
    does: the registry synthesises it on the display."""
    pyatspi.Registry.generateKeyboardEvent(TAB, None, pyatspi.KEY_SYM)


def activate(acc):
    check(acc.queryAction().doAction(0), f"{describe(acc)} refused its action")
