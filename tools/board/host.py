#!/usr/bin/python3
"""The host's side of the emulated board (started by tools/board.sh).

Boots the board (armhf under qemu-system-arm, arm64 under
qemu-system-aarch64) with two USB serial adapters (QEMU's FTDI emulation)
whose far ends are Unix sockets played here: the adapter on USB port 1 is
the board's /dev/ttyUSB0, the serial device; the adapter on port 2 is
/dev/ttyUSB1, answered by the modem simulator built for this machine in
console mode. (The modem's command port is a gadget's on the board, played
there: tools/board/gadgets.sh.)

  host.py console ARCH CACHE   a shell on the board's serial console, on
                               this terminal; a modem simulator on both
                               adapters
  host.py test ARCH CACHE      the board suite; its results, "N passed,
                               N failed" last; exit status 1 on any failure
  host.py bench ARCH CACHE     the board benchmarks

CACHE is the kernel's, build-board/ARCH/KERNEL (its kernel and initramfs);
the modem simulator for this machine is build-board/host's.

In test and bench modes the board asks for what only the device's side can
do with "@@host ..." lines on its console (see tools/board/harness.sh) and
reads the answer from the console. QEMU is stopped on every way out, and
dies with this process should it be killed.
"""
import ctypes
import hashlib
import json
import os
import select
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time

RUN_LIMIT_S = {"test": 900, "bench": 900}

# The emulator, machine and processor of each board.
MACHINES = {
    "armhf": ["qemu-system-arm", "-M", "virt,highmem=off", "-cpu", "cortex-a15"],
    "arm64": ["qemu-system-aarch64", "-M", "virt", "-cpu", "cortex-a53"],
}


# The one generator of the checks' data, which the board sources too.
DATA_SH = os.path.join(os.path.dirname(os.path.abspath(__file__)), "data.sh")


def make_data(kind, count):
    """The bytes data.sh's make_data KIND COUNT puts out."""
    return subprocess.run(["sh", "-c", '. "$0"; make_data "$1" "$2"', DATA_SH, kind, str(count)],
                          stdout=subprocess.PIPE, check=True).stdout


def die_with_parent():
    # The emulator goes when this process goes, however it ends.
    libc = ctypes.CDLL(None, use_errno=True)
    libc.prctl(1, signal.SIGKILL)  # PR_SET_PDEATHSIG


def wait_for_path(path, seconds):
    deadline = time.monotonic() + seconds
    while not os.path.exists(path):
        if time.monotonic() > deadline:
            raise RuntimeError(f"{path} did not appear")
        time.sleep(0.02)


def connect_unix(path, seconds=10):
    wait_for_path(path, seconds)
    sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    sock.connect(path)
    return sock


class DeviceEnd:
    """The far end of the device adapter: records what the board sends."""

    def __init__(self, path):
        self.sock = connect_unix(path)
        self.lock = threading.Lock()
        self.heard = bytearray()
        self.closed = False
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        while True:
            try:
                chunk = self.sock.recv(65536)
            except OSError:
                chunk = b""
            if not chunk:
                self.closed = True
                return
            with self.lock:
                self.heard += chunk

    def mark(self):
        with self.lock:
            self.heard.clear()

    def summary(self):
        with self.lock:
            return f"{len(self.heard)} {hashlib.md5(bytes(self.heard)).hexdigest()}"

    def _wait_for(self, count, seconds, step):
        """Until COUNT bytes have arrived (True) or SECONDS have passed."""
        deadline = time.monotonic() + seconds
        while time.monotonic() < deadline:
            with self.lock:
                if len(self.heard) >= count:
                    return True
            time.sleep(step)
        return False

    def wait_heard(self, count, seconds):
        self._wait_for(count, seconds, 0.01)
        time.sleep(0.2)  # anything beyond COUNT shows too
        return self.summary()

    def heard_at(self, count, seconds):
        """The clock (ms) when COUNT bytes had arrived, and how many had."""
        self._wait_for(count, seconds, 0.002)
        with self.lock:
            return f"{int(time.monotonic() * 1000)} {len(self.heard)}"

    def send(self, data, seconds):
        self.sock.settimeout(seconds)
        try:
            self.sock.sendall(data)
            return "sent"
        except OSError as error:
            return f"failed {error}"
        finally:
            self.sock.settimeout(None)


class Qmp:
    def __init__(self, path):
        self.sock = connect_unix(path)
        self.file = self.sock.makefile("rwb")
        self._answer()  # greeting
        self.execute("qmp_capabilities")

    def _answer(self):
        while True:
            message = json.loads(self.file.readline())
            if "event" not in message:
                return message

    def execute(self, command, **arguments):
        self.file.write(json.dumps({"execute": command, "arguments": arguments}).encode() + b"\n")
        self.file.flush()
        return self._answer()


class Board:
    def __init__(self, mode, arch, cache):
        self.mode = mode
        self.arch = arch
        self.cache = cache
        self.dir = tempfile.mkdtemp(prefix="varo-board.")
        self.qemu = None
        self.helpers = []

    def path(self, name):
        return os.path.join(self.dir, name)

    def qemu_command(self):
        with open(os.path.join(self.cache, "kernel-release")) as f:
            release = f.read().strip()
        command = MACHINES[self.arch] + [
            "-smp", "2", "-m", "512",
            "-kernel", os.path.join(self.cache, "kernel", "boot", f"vmlinuz-{release}"),
            "-initrd", os.path.join(self.cache, "initramfs.cpio.gz"),
            "-append", f"console=ttyAMA0 quiet panic=1 varo.mode={self.mode}",
            "-no-reboot",
            "-device", "qemu-xhci,id=xhci",
            "-qmp", f"unix:{self.path('qmp.sock')},server=on,wait=off",
        ]
        for index, name in ((0, "device"), (1, "second")):
            command += [
                "-chardev", f"socket,id={name},path={self.path(name + '.sock')},server=on,wait=off",
                "-device", f"usb-serial,id=adapter{index},chardev={name},always-plugged=on,bus=xhci.0,port={index + 1}",
            ]
        if self.mode == "console":
            # The console and QEMU's monitor share the terminal: Ctrl-A x ends.
            command += ["-nographic", "-serial", "mon:stdio"]
        else:
            command += ["-display", "none", "-monitor", "none", "-serial", "stdio"]
        return command

    def start_modem(self, socket_name):
        """The modem simulator on an adapter's socket."""
        boards = os.path.dirname(os.path.dirname(os.path.abspath(self.cache)))
        sim = os.path.join(boards, "host", "bin", "modem_sim")
        wait_for_path(self.path(socket_name), 10)
        self.helpers.append(subprocess.Popen([sim, "--connect", self.path(socket_name)],
                                             stdout=subprocess.DEVNULL, preexec_fn=die_with_parent))

    def stop(self):
        for process in [self.qemu] + self.helpers:
            if process and process.poll() is None:
                process.terminate()
                try:
                    process.wait(5)
                except subprocess.TimeoutExpired:
                    process.kill()
                    process.wait()
        for name in os.listdir(self.dir):
            os.unlink(self.path(name))
        os.rmdir(self.dir)

    def console(self):
        print(f"The {self.arch} board's serial console follows. /dev/ttyUSB0, /dev/ttyUSB1, /dev/ttyUSB2 and\n"
              "/dev/ttyACM0 each have a simulated modem behind them: try  varo_linkterm /dev/ttyACM0\n"
              "(type AT+CSQ, Enter, then %) or  cellctl3 90 AT+CSQ.\n"
              "Leave with  poweroff  on the board, or Ctrl-A x.", flush=True)
        self.qemu = subprocess.Popen(self.qemu_command(), preexec_fn=die_with_parent)
        self.start_modem("device.sock")
        self.start_modem("second.sock")
        self.qemu.wait()
        return 0

    def run(self):
        """test or bench: the board runs its script; this side serves it."""
        started = time.monotonic()
        self.qemu = subprocess.Popen(self.qemu_command(), stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     preexec_fn=die_with_parent)
        device = DeviceEnd(self.path("device.sock"))
        qmp = Qmp(self.path("qmp.sock"))
        deadline = started + RUN_LIMIT_S[self.mode]
        summary = None
        finished = False
        pending = b""
        out = self.qemu.stdout.fileno()
        while True:
            left = deadline - time.monotonic()
            if left <= 0:
                print(f"board: no end after {RUN_LIMIT_S[self.mode]} s, stopped", flush=True)
                break
            ready, _, _ = select.select([out], [], [], min(left, 1.0))
            if not ready:
                continue
            chunk = os.read(out, 65536)
            if not chunk:
                break
            pending += chunk
            while b"\n" in pending:
                raw, pending = pending.split(b"\n", 1)
                line = raw.decode("utf-8", "replace").rstrip("\r")
                if line.startswith("@@host "):
                    answer = self.serve(line.split()[1:], device, qmp)
                    print(f"     host: {line[7:]} -> {answer[:60]}", flush=True)
                    self.reply(answer)
                    continue
                print(line, flush=True)
                if line.startswith("board: up in "):
                    print(f"board: shell ready {time.monotonic() - started:.1f} s after the emulator started", flush=True)
                finished = finished or line == "board bench: done"
                words = line.split()
                if len(words) == 4 and words[1:] == ["passed,", words[2], "failed"] and words[0].isdigit():
                    summary = (int(words[0]), int(words[2]))
        print(f"board: {self.mode} run took {time.monotonic() - started:.1f} s", flush=True)
        if self.mode == "bench":
            return 0 if finished else 1
        passed, failed = summary if summary else (0, 0)
        if summary is None:
            failed += 1
            print("board: the suite did not finish", flush=True)
        print(f"{passed} passed, {failed} failed", flush=True)
        return 1 if failed else 0

    def reply(self, text):
        self.qemu.stdin.write(f"@@reply {text}\n".encode())
        self.qemu.stdin.flush()

    def serve(self, words, device, qmp):
        action, arguments = words[0], words[1:]
        if action == "mark":
            device.mark()
            return "marked"
        if action == "send":
            return device.send(make_data(arguments[0], int(arguments[1])), 300)
        if action == "heard":
            return device.summary()
        if action == "wait_heard":
            return device.wait_heard(int(arguments[0]), int(arguments[1]))
        if action == "heard_at":
            return device.heard_at(int(arguments[0]), int(arguments[1]))
        if action == "unplug":
            answer = qmp.execute("device_del", id="adapter0")
            return f"{int(time.monotonic() * 1000)} {'ok' if 'return' in answer else answer}"
        if action == "clock":
            return str(int(time.monotonic() * 1000))
        return f"unknown {action}"


def main():
    mode, arch, cache = sys.argv[1:4]
    board = Board(mode, arch, cache)

    def stop_on_signal(number, frame):
        raise SystemExit(128 + number)

    for number in (signal.SIGTERM, signal.SIGHUP):
        signal.signal(number, stop_on_signal)
    try:
        return board.console() if mode == "console" else board.run()
    finally:
        board.stop()


if __name__ == "__main__":
    sys.exit(main())
