"""A private PulseAudio server and recorders for the end-to-end tests of
earsentry. Everything runs under one temporary directory, so the tests never
touch a user's own audio server, and every process started here is ended by
its pid."""

import os
import queue
import shutil
import signal
import subprocess
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
PEAK_RECORDER_SOURCE = os.path.join(HERE, "peak_recorder.c")

# The default source is a virtual microphone that is not the monitor of a
# sink; the null sink gives the tests a monitor source to record from.
SERVER_CONFIG = """\
load-module module-native-protocol-unix auth-anonymous=1 auth-cookie-enabled=0 socket={socket}
load-module module-null-sink sink_name=speakers
load-module module-null-source source_name=mic
load-module module-null-source source_name=mic2
load-module module-suspend-on-idle timeout=1
set-default-sink speakers
set-default-source mic
"""


def wait_until(predicate, timeout, step=0.01):
    deadline = time.monotonic() + timeout
    while True:
        value = predicate()
        if value:
            return value
        if time.monotonic() >= deadline:
            return value
        time.sleep(step)


def end_process(proc, sig=signal.SIGTERM, timeout=5.0):
    """Ends one process that this module started, by its pid; a zombie counts
    as ended because wait() reaps it."""
    if proc is None or proc.poll() is not None:
        return
    try:
        os.kill(proc.pid, sig)
    except ProcessLookupError:
        pass
    try:
        proc.wait(timeout=timeout)
    except subprocess.TimeoutExpired:
        os.kill(proc.pid, signal.SIGKILL)
        proc.wait()


class AudioServer:
    """A private pulseaudio daemon in its own directory. `env` is what a
    client needs to find it and nothing else."""

    def __init__(self):
        self.dir = tempfile.mkdtemp(prefix="earsentry-pulse-")
        self.socket = os.path.join(self.dir, "native")
        self.config = os.path.join(self.dir, "server.pa")
        with open(self.config, "w") as f:
            f.write(SERVER_CONFIG.format(socket=self.socket))
        client_conf = os.path.join(self.dir, "client.conf")
        with open(client_conf, "w") as f:
            f.write("autospawn = no\n")
        for sub in ("home", "runtime", "state"):
            os.makedirs(os.path.join(self.dir, sub), mode=0o700)
        self.env = dict(os.environ)
        for key in [k for k in self.env if k.startswith("PULSE_")]:
            del self.env[key]
        self.env.update({
            "PULSE_SERVER": "unix:" + self.socket,
            "HOME": os.path.join(self.dir, "home"),
            "XDG_RUNTIME_DIR": os.path.join(self.dir, "runtime"),
            "PULSE_RUNTIME_PATH": os.path.join(self.dir, "runtime"),
            "PULSE_STATE_PATH": os.path.join(self.dir, "state"),
            "PULSE_CLIENTCONFIG": client_conf,
            "LC_ALL": "C",
        })
        self.proc = None
        self.children = []

    def start(self):
        if os.path.exists(self.socket):
            os.unlink(self.socket)
        with open(os.path.join(self.dir, "server.log"), "ab") as log:
            self.proc = subprocess.Popen(
                ["pulseaudio", "-n", "-F", self.config, "--daemonize=no",
                 "--exit-idle-time=-1", "--use-pid-file=no", "--high-priority=no",
                 "--realtime=no", "--disallow-exit", "--log-target=stderr"],
                env=self.env, stdin=subprocess.DEVNULL, stdout=log, stderr=log)
        if not wait_until(self.ready, 10.0):
            raise RuntimeError("the private audio server did not come up; see "
                               + os.path.join(self.dir, "server.log"))

    def ready(self):
        if self.proc.poll() is not None:
            raise RuntimeError("the private audio server exited; see "
                               + os.path.join(self.dir, "server.log"))
        if not os.path.exists(self.socket):
            return False
        return subprocess.run(["pactl", "info"], env=self.env,
                              stdout=subprocess.DEVNULL,
                              stderr=subprocess.DEVNULL).returncode == 0

    def kill(self):
        end_process(self.proc, signal.SIGKILL)
        self.proc = None

    def stop(self):
        for child in self.children:
            end_process(child)
        self.children = []
        end_process(self.proc)
        self.proc = None

    def close(self):
        self.stop()
        shutil.rmtree(self.dir, ignore_errors=True)

    def pactl(self, *args):
        return subprocess.run(["pactl", *args], env=self.env, check=True,
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                              text=True).stdout

    def spawn(self, argv):
        proc = subprocess.Popen(argv, env=self.env, stdin=subprocess.DEVNULL,
                                stdout=subprocess.DEVNULL,
                                stderr=subprocess.DEVNULL)
        self.children.append(proc)
        return proc

    def end(self, proc):
        end_process(proc)
        if proc in self.children:
            self.children.remove(proc)

    def parecord(self, *args):
        return self.spawn(["parecord", "--raw", *args, "/dev/null"])

    def peak_recorder(self, mode, device=None):
        """The tests' own recorder (see peak_recorder.c): "peak" opens a level
        meter, "corked" a stream that never starts."""
        binary = os.path.join(self.dir, "peak_recorder")
        if not os.path.exists(binary):
            subprocess.run(["cc", "-O1", "-o", binary, PEAK_RECORDER_SOURCE,
                            "-lpulse"], check=True)
        argv = [binary, mode] + ([device] if device else [])
        return self.spawn(argv)

    def source_outputs(self):
        """The number of source outputs on the server."""
        return len([l for l in self.pactl("list", "short", "source-outputs").splitlines() if l.strip()])


def demo(binary, seconds):
    """Shows earsentry reporting a recorder as it starts and stops, against a
    private server with a virtual microphone, then tears everything down."""
    server = AudioServer()
    earsentry = None
    lines = queue.Queue()

    def step(title, expected):
        print(f"== {title}\n   expected: {expected}", flush=True)
        time.sleep(seconds)
        shown = 0
        while not lines.empty():
            print("   earsentry: " + lines.get().decode().rstrip("\n"), flush=True)
            shown += 1
        if not shown:
            print(f"   (no line within {seconds:g} s)", flush=True)

    try:
        server.start()
        earsentry = subprocess.Popen([binary], env=server.env, stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE)
        threading.Thread(target=lambda: [lines.put(line) for line in earsentry.stdout],
                         daemon=True).start()
        step("$ earsentry   (private audio server with a virtual microphone \"mic\"; nobody records)",
             'the first line, {"active":false,"apps":[]}')
        server.peak_recorder("peak")
        step("a level meter opens on the microphone, as a volume-control window does",
             "no line: a level meter is not microphone use")
        rec = server.parecord("--property=application.id=org.example.Recorder")
        step(f"parecord (pid {rec.pid}) starts recording from the microphone",
             f'active true, with pid {rec.pid}, bundleId org.example.Recorder and name parecord')
        server.end(rec)
        step("parecord stops", 'back to {"active":false,"apps":[]}')
    finally:
        if earsentry is not None:
            # What a host does to stop it: close its standard input.
            earsentry.stdin.close()
            status = earsentry.wait(timeout=5)
            print(f"   standard input closed: earsentry ended with status {status}", flush=True)
        server.close()


if __name__ == "__main__":
    import argparse
    parser = argparse.ArgumentParser(description=demo.__doc__)
    parser.add_argument("--demo", type=float, nargs="?", const=1.0, metavar="SECONDS",
                        help="pause between steps")
    parser.add_argument("--earsentry", default=os.path.join(HERE, "..", "build", "earsentry",
                                                             "earsentry"))
    args = parser.parse_args()
    if args.demo is None:
        parser.print_help()
    else:
        demo(args.earsentry, args.demo)
