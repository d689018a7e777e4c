#!/usr/bin/env python3
"""What closing the launcher costs the program: the processor time from the close (or Escape)
to the program's end, counted by the kernel for the program and the processes it waited for.

    bench_close.py PROGRAM ASSET_DIR RUNS BUSY

Each run starts PROGRAM (the test cartridge's program) in a directory of its own with the
launcher's files of ASSET_DIR, waits until its window is shown and the launcher is at rest (no
copy of it running, no processor time used for half a second), closes the window (even runs)
or presses Escape (odd runs), and waits for the program to end. BUSY processes that only
spin run beside it the whole time (0: none), as on a busy machine. Needs an X display (run it
under xvfb-run) and xdotool.
"""
import ctypes
import os
import shutil
import subprocess
import sys
import tempfile
import time

TICK = os.sysconf("SC_CLK_TCK")


def processor_seconds(pid):
    """The processor time of pid so far, its own and that of the children it waited for."""
    try:
        with open(f"/proc/{pid}/stat") as stat:
            text = stat.read()
    except OSError:
        return 0.0
    fields = text[text.rfind(")") + 2:].split()
    return sum(int(x) for x in fields[11:15]) / TICK


def children(pid):
    try:
        with open(f"/proc/{pid}/task/{pid}/children") as listing:
            return [int(c) for c in listing.read().split()]
    except OSError:
        return []


class XClientMessageEvent(ctypes.Structure):
    _fields_ = [("type", ctypes.c_int), ("serial", ctypes.c_ulong), ("send_event", ctypes.c_int),
                ("display", ctypes.c_void_p), ("window", ctypes.c_ulong), ("message_type", ctypes.c_ulong),
                ("format", ctypes.c_int), ("data", ctypes.c_long * 5)]


def close_window(window):
    """Asks the window to close, as a window manager's close button does (WM_DELETE_WINDOW)."""
    x11 = ctypes.cdll.LoadLibrary("libX11.so.6")
    x11.XOpenDisplay.restype = ctypes.c_void_p
    x11.XOpenDisplay.argtypes = [ctypes.c_char_p]
    x11.XInternAtom.restype = ctypes.c_ulong
    x11.XInternAtom.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int]
    x11.XSendEvent.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_long, ctypes.c_void_p]
    x11.XFlush.argtypes = [ctypes.c_void_p]
    x11.XCloseDisplay.argtypes = [ctypes.c_void_p]
    display = x11.XOpenDisplay(None)
    if not display:
        raise RuntimeError("no X display")
    event = (ctypes.c_char * 192)()  # the size of an XEvent
    message = XClientMessageEvent.from_buffer(event)
    message.type = 33  # ClientMessage
    message.window = window
    message.message_type = x11.XInternAtom(display, b"WM_PROTOCOLS", 0)
    message.format = 32
    message.data[0] = x11.XInternAtom(display, b"WM_DELETE_WINDOW", 0)
    x11.XSendEvent(display, window, 0, 0, event)
    x11.XFlush(display)
    x11.XCloseDisplay(display)


def launcher_window():
    found = subprocess.run(["xdotool", "search", "--onlyvisible", "--name", "NES Launcher$"],
                           capture_output=True, text=True).stdout.split()
    return int(found[0]) if found else 0


def one_run(program, assets, escape):
    work = tempfile.mkdtemp(prefix="corvatine close ")
    try:
        os.symlink(program, os.path.join(work, "corvatine_testcart"))
        os.symlink(assets, os.path.join(work, "launcher"))
        env = dict(os.environ, SDL_AUDIODRIVER="dummy", DBUS_SESSION_BUS_ADDRESS="disabled:", SDL_VIDEODRIVER="x11")
        env.pop("CORVATINE_NO_LAUNCHER", None)
        with open(os.path.join(work, "err.txt"), "w") as err:
            run = subprocess.Popen([os.path.join(work, "corvatine_testcart")], cwd=work, env=env,
                                   stdout=subprocess.DEVNULL, stderr=err)
        window = 0
        while not window:
            if run.poll() is not None:
                raise RuntimeError("the program ended before its launcher showed")
            window = launcher_window()
            time.sleep(0.1)
        before = -1.0
        while True:
            now = processor_seconds(run.pid)
            if before >= 0 and now - before < 0.02 and not children(run.pid):
                break
            before = now
            time.sleep(0.5)
        used = processor_seconds(run.pid) + sum(processor_seconds(c) for c in children(run.pid))
        asked = time.monotonic()
        if escape:
            subprocess.run(["xdotool", "windowfocus", "--sync", str(window), "key", "Escape"], check=True)
        else:
            close_window(window)
        _, status, usage = os.wait4(run.pid, 0)
        if status != 0:
            raise RuntimeError(f"the program ended with status {status}")
        return usage.ru_utime + usage.ru_stime - used, time.monotonic() - asked
    finally:
        shutil.rmtree(work, ignore_errors=True)


def main():
    if len(sys.argv) != 5:
        sys.exit(__doc__)
    program, assets = os.path.realpath(sys.argv[1]), os.path.realpath(sys.argv[2])
    runs, busy = int(sys.argv[3]), int(sys.argv[4])
    spinners = [subprocess.Popen(["sh", "-c", "while :; do :; done"]) for _ in range(busy)]
    costs = []
    try:
        for number in range(runs):
            escape = number % 2 == 1
            cost, wall = one_run(program, assets, escape)
            costs.append(cost)
            print(f"[Bench] run {number + 1} ({'Escape' if escape else 'close'}): {cost:.3f} s of processor time, "
                  f"ended {wall:.2f} s after", flush=True)
    finally:
        for spinner in spinners:
            spinner.kill()
    costs.sort()
    print(f"[Bench] close to end, {runs} runs beside {busy} busy processes: processor time min {costs[0]:.3f} s, "
          f"median {costs[len(costs) // 2]:.3f} s, max {costs[-1]:.3f} s")


if __name__ == "__main__":
    main()
