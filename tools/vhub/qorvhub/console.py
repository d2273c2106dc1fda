"""The virtual hub's console on this terminal: the board boots as the hub
does, its console (a shell once the boot scripts have run) is this terminal,
and the session's own events (keypad texts, the controller's watchdog and
reboots, sticks) show between its lines in brackets.

Ctrl-A then a key acts on the board from outside:
  p  pull the sticks          s  plug them back in
  r  cut the power            x  leave (the board syncs its disks first)
  h  this help                Ctrl-A  a Ctrl-A for the board
poweroff -f on the board also leaves."""
import os
import select
import sys
import termios
import tty

ESCAPE = b"\x01"
KEYS = """\r
[Ctrl-A p: pull the sticks   s: plug them back   r: cut the power   x: leave   h: help]\r
"""


class Terminal:
    """This terminal in raw mode while the console is on it (when it is a terminal)."""

    def __init__(self, fd: int):
        self.fd = fd
        self.saved = termios.tcgetattr(fd) if os.isatty(fd) else None

    def __enter__(self):
        if self.saved:
            tty.setraw(self.fd)
        return self

    def __exit__(self, *exc):
        if self.saved:
            termios.tcsetattr(self.fd, termios.TCSADRAIN, self.saved)


def show(data: bytes) -> None:
    sys.stdout.buffer.write(data)
    sys.stdout.buffer.flush()


class Sticks:
    """The sticks given at power-on, pulled and plugged back as a whole."""

    def __init__(self, session):
        self.session = session
        self.plugged = dict(session.sticks_at_boot)
        self.pulled = {}

    def pull(self) -> None:
        if not self.plugged:
            show(b"\r\n[no stick is plugged]\r\n")
        for name in list(self.plugged):
            self.session.pull(name)
            self.pulled[name] = self.plugged.pop(name)

    def plug(self) -> None:
        if not self.pulled:
            show(b"\r\n[no pulled stick to plug back]\r\n")
        for name in list(self.pulled):
            image = self.pulled.pop(name)
            self.session.plug(image, name)
            self.plugged[name] = image


def attach(session) -> None:
    """Boots the session and keeps its console on this terminal until the
    user leaves or the board powers off."""
    session.on_output = show
    session.on_event = lambda text: show(f"\r\n[{text}]\r\n".encode())
    print("qor-vhub: the virtual hub is booting (a few seconds); its console is this terminal."
          + KEYS.replace("\r", ""), file=sys.stderr)
    session.start()
    sticks = Sticks(session)
    stdin = sys.stdin.fileno()
    escaped = False
    try:
        with Terminal(stdin):
            while session.qemu.poll() is None:
                ready, _, _ = select.select([stdin], [], [], 0.2)
                if not ready:
                    continue
                data = os.read(stdin, 1024)
                if not data:
                    return
                for byte in (data[i:i + 1] for i in range(len(data))):
                    if escaped:
                        escaped = False
                        if byte == b"x":
                            return
                        act(byte, session, sticks)
                    elif byte == ESCAPE:
                        escaped = True
                    else:
                        session.type_on_console(byte)
        show(b"\r\n[the board powered off]\r\n")
    finally:
        # What the session types on the board afterwards (its sync) is not the user's.
        session.on_output = None
        session.on_event = None


def act(key: bytes, session, sticks: Sticks) -> None:
    if key == b"p":
        sticks.pull()
    elif key == b"s":
        sticks.plug()
    elif key == b"r":
        session.cut_power()
    elif key == ESCAPE:
        session.type_on_console(ESCAPE)
    else:
        show(KEYS.encode())
