"""A private PulseAudio server and recorders for the end-to-end tests of
earsentry. Everything runs under one temporary directory, so the tests never
touch a user's own audio server, and every process started here is ended by
its pid."""

import json
import os
import queue
import shutil
import signal
import subprocess
import tempfile
import threading
import time

import proc_support
import schema_check

HERE = os.path.dirname(os.path.abspath(__file__))
PEAK_RECORDER_SOURCE = os.path.join(HERE, "peak_recorder.c")

# The default source is a virtual microphone that is not the monitor of a
# sink; the null sink gives the tests a monitor source to record from.
# module-stream-restore is loaded as every desktop's default configuration
# loads it: it gives each stream a property derived from its client's name.
PULSEAUDIO_CONFIG = """\
load-module module-native-protocol-unix auth-anonymous=1 auth-cookie-enabled=0 socket={socket}
load-module module-null-sink sink_name=speakers
load-module module-null-source source_name=mic
load-module module-null-source source_name=mic2
load-module module-suspend-on-idle timeout=1
load-module module-stream-restore
set-default-sink speakers
set-default-source mic
"""

# The same devices for PipeWire, as nodes of the server's own configuration:
# unlike modules loaded through its pulse server, they outlive a restart of
# pipewire-pulse. The session manager makes the microphone with the higher
# priority the default source.
PIPEWIRE_NODES = """\
context.objects = [
  {{ factory = adapter args = {{ factory.name = support.null-audio-sink
      node.name = "mic" node.description = "mic" media.class = "Audio/Source/Virtual"
      priority.session = 2000 audio.position = [ MONO ] object.linger = true }} }}
  {{ factory = adapter args = {{ factory.name = support.null-audio-sink
      node.name = "mic2" node.description = "mic2" media.class = "Audio/Source/Virtual"
      priority.session = 1000 audio.position = [ MONO ] object.linger = true }} }}
  {{ factory = adapter args = {{ factory.name = support.null-audio-sink
      node.name = "speakers" node.description = "speakers" media.class = "Audio/Sink"
      priority.session = 1000 audio.position = [ FL FR ] object.linger = true }} }}
]
"""

SERVER_KINDS = ("pulseaudio", "pipewire")

# The Flatpak application id of the tests' sandboxed recorders.
SANDBOX_APP_ID = "org.example.Recorder"

# What Flatpak writes into the root of every sandbox it starts.
FLATPAK_INFO = """\
[Application]
name={app_id}
runtime=runtime/org.example.Platform/x86_64/1

[Instance]
instance-id={instance}
"""


def parse_line(raw):
    """One line of earsentry's standard output as a JSON value. The tests and
    the latency benchmark read every line through here, and every line is
    checked against the published schema of earsentry's lines: a line that
    breaks it comes back as {"problem": ...}, which no test expects."""
    return schema_check.earsentryLineOrProblem(raw)


# Deadlines for what takes a fraction of a second on an idle machine (a
# server coming up, a recorder's stream appearing, a line being written);
# generous, because they only matter when a test is about to fail.
START_TIMEOUT = 60.0
WAIT_TIMEOUT = 60.0


def wait_until(predicate, timeout, step=0.01):
    return proc_support.waitUntil(predicate, timeout, step)


def end_process(proc, sig=signal.SIGTERM, timeout=proc_support.END_TIMEOUT):
    """Ends one process that this module started, and any it started, by
    pid; a zombie counts as ended because wait() reaps it. Its pipes stay
    open for what is left in them."""
    proc_support.stopProcess(proc, timeout, sig)


class AudioServer:
    """A private audio server in its own directory: a pulseaudio daemon, or
    PipeWire with WirePlumber and pipewire-pulse on a private session bus.
    `env` is what a client needs to find it and nothing else. start() brings
    up whatever is down; kill() ends the process that speaks the pulse
    protocol (the daemon, or pipewire-pulse) abruptly."""

    def __init__(self, kind="pulseaudio"):
        if kind not in SERVER_KINDS:
            raise ValueError("unknown audio server " + kind)
        self.kind = kind
        self.dir = tempfile.mkdtemp(prefix="earsentry-%s-" % kind)
        self.runtime = os.path.join(self.dir, "runtime")
        for sub in ("home", "runtime", "state", "config"):
            os.makedirs(os.path.join(self.dir, sub), mode=0o700)
        if kind == "pulseaudio":
            self.socket = os.path.join(self.dir, "native")
        else:
            self.socket = os.path.join(self.runtime, "pulse", "native")
        self.config = os.path.join(self.dir, "server.pa")
        with open(self.config, "w") as f:
            f.write(PULSEAUDIO_CONFIG.format(socket=self.socket))
        drop_in = os.path.join(self.dir, "config", "pipewire", "pipewire.conf.d")
        os.makedirs(drop_in)
        with open(os.path.join(drop_in, "50-earsentry-tests.conf"), "w") as f:
            f.write(PIPEWIRE_NODES.format())
        client_conf = os.path.join(self.dir, "client.conf")
        with open(client_conf, "w") as f:
            f.write("autospawn = no\n")
        self.env = dict(os.environ)
        for key in [k for k in self.env if k.startswith(("PULSE_", "PIPEWIRE_", "DBUS_"))]:
            del self.env[key]
        self.env.update({
            "PULSE_SERVER": "unix:" + self.socket,
            "HOME": os.path.join(self.dir, "home"),
            "XDG_RUNTIME_DIR": self.runtime,
            "XDG_CONFIG_HOME": os.path.join(self.dir, "config"),
            "XDG_STATE_HOME": os.path.join(self.dir, "state"),
            "PULSE_RUNTIME_PATH": self.runtime,
            "PULSE_STATE_PATH": os.path.join(self.dir, "state"),
            "PULSE_CLIENTCONFIG": client_conf,
            "LC_ALL": "C",
        })
        if kind == "pipewire":
            # pipewire-pulse would put its socket there instead of in
            # $XDG_RUNTIME_DIR/pulse.
            del self.env["PULSE_RUNTIME_PATH"]
        self.bus = None
        self.pipewire = None
        self.session_manager = None
        self.proc = None
        self.children = []

    def log(self, name):
        return open(os.path.join(self.dir, name + ".log"), "ab")

    def launch(self, argv, log):
        with self.log(log) as out:
            return subprocess.Popen(argv, env=self.env, stdin=subprocess.DEVNULL,
                                    stdout=out, stderr=out)

    def start(self):
        new_session_manager = self.kind == "pipewire" and self.session_manager is None
        if self.kind == "pipewire":
            self.start_pipewire()
        if os.path.exists(self.socket):
            os.unlink(self.socket)
        if self.kind == "pulseaudio":
            self.proc = self.launch(
                ["pulseaudio", "-n", "-F", self.config, "--daemonize=no",
                 "--exit-idle-time=-1", "--use-pid-file=no", "--high-priority=no",
                 "--realtime=no", "--disallow-exit", "--log-target=stderr"], "server")
        else:
            self.proc = self.launch(["pipewire-pulse"], "pipewire-pulse")
        if not wait_until(self.ready, START_TIMEOUT):
            raise RuntimeError("the private audio server did not come up; see " + self.dir)
        if new_session_manager:
            self.wait_for_linking()

    def wait_for_linking(self):
        """Waits until the session manager links a new stream. It has chosen
        the default source well before it has finished starting, and while
        it is busy a client that connects waits for it (for good, when it
        does not answer at all); on a busy machine a test's first recorder
        would wait, or fail, in its place. A recording of the speakers'
        monitor, which is no microphone use, shows that it links streams;
        it is gone before any test begins."""
        probe = self.spawn(["parecord", "--raw", "--device=speakers.monitor", "/dev/null"])
        try:
            linked = wait_until(lambda: probe.poll() is not None
                                or self.source_state("speakers.monitor") == "RUNNING", START_TIMEOUT)
            if not linked or probe.poll() is not None:
                raise RuntimeError("the session manager linked no stream; see %s\n%s"
                                   % (self.dir, self.client_log()))
        finally:
            self.end(probe)
        if not wait_until(lambda: self.source_outputs() == 0, START_TIMEOUT):
            raise RuntimeError("the stream of a recorder that ended stayed; see " + self.dir)

    def start_pipewire(self):
        """The session bus, pipewire and WirePlumber, unless they run already:
        WirePlumber exits without a session bus, and without it streams are
        never linked to a device."""
        if self.bus is None:
            address = "unix:path=" + os.path.join(self.runtime, "bus")
            self.bus = self.launch(["dbus-daemon", "--session", "--nofork", "--nopidfile",
                                    "--address=" + address], "dbus")
            self.env["DBUS_SESSION_BUS_ADDRESS"] = address
            bus_socket = os.path.join(self.runtime, "bus")
            if not wait_until(lambda: os.path.exists(bus_socket), START_TIMEOUT):
                raise RuntimeError("the private session bus did not come up")
        if self.pipewire is None:
            self.pipewire = self.launch(["pipewire"], "pipewire")
            pw_socket = os.path.join(self.runtime, "pipewire-0")
            if not wait_until(lambda: os.path.exists(pw_socket), START_TIMEOUT):
                raise RuntimeError("pipewire did not come up; see " + self.dir)
        if self.session_manager is None:
            self.session_manager = self.launch(["wireplumber"], "wireplumber")

    def ready(self):
        if self.proc.poll() is not None:
            raise RuntimeError("the private audio server exited; see " + self.dir)
        if not os.path.exists(self.socket):
            return False
        # On PipeWire the server is usable once the session manager has
        # chosen the first microphone as the default source.
        result = subprocess.run(["pactl", "get-default-source"], env=self.env,
                                stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        return result.returncode == 0 and result.stdout.strip() == "mic"

    def kill(self):
        end_process(self.proc, signal.SIGKILL)
        self.proc = None

    def stop(self):
        for child in self.children:
            end_process(child)
        self.children = []
        end_process(self.proc)
        self.proc = None
        end_process(self.session_manager)
        self.session_manager = None
        end_process(self.pipewire)
        self.pipewire = None
        end_process(self.bus)
        self.bus = None
        self.env.pop("DBUS_SESSION_BUS_ADDRESS", None)

    def close(self):
        self.stop()
        shutil.rmtree(self.dir, ignore_errors=True)

    def pactl(self, *args):
        return subprocess.run(["pactl", *args], env=self.env, check=True,
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                              text=True).stdout

    def spawn(self, argv):
        # What a client says on standard error goes to a log in the server's
        # directory, for a test that fails.
        with self.log("clients") as out:
            proc = subprocess.Popen(argv, env=self.env, stdin=subprocess.DEVNULL,
                                    stdout=subprocess.DEVNULL, stderr=out)
        self.children.append(proc)
        return proc

    def end(self, proc):
        end_process(proc)
        if proc in self.children:
            self.children.remove(proc)

    def client_log(self, limit=4000):
        """The end of what the clients started by spawn() said."""
        try:
            with open(os.path.join(self.dir, "clients.log"), "rb") as f:
                return f.read()[-limit:].decode(errors="replace")
        except FileNotFoundError:
            return ""

    def parecord(self, *args):
        return self.spawn(["parecord", "--raw", *args, "/dev/null"])

    def test_client_binary(self):
        """The tests' own client (see peak_recorder.c), compiled when first
        needed."""
        binary = os.path.join(self.dir, "peak_recorder")
        if not os.path.exists(binary):
            subprocess.run(["cc", "-O1", "-o", binary, PEAK_RECORDER_SOURCE, "-lpulse"],
                           check=True)
        return binary

    def test_client(self, *args):
        """The tests' own client (see peak_recorder.c): a level meter, a
        corked stream, one process recording over two connections."""
        return self.spawn([self.test_client_binary(), *args])

    def sandboxed(self, argv, app_id=SANDBOX_APP_ID, timeout=15.0):
        """Runs `argv` as Flatpak runs an application, which cannot be
        installed here: bubblewrap gives it a pid namespace of its own, in
        which bubblewrap is pid 1 and the application pid 2, and a root of
        its own (a tmpfs with the system's /usr and /etc, its own /proc,
        /dev and /tmp) that holds the instance data /.flatpak-info naming
        `app_id`; the server's directory, with its sockets, is bound in at
        the same path. Returns bubblewrap's process, to end, and the
        application's pid outside the sandbox."""
        info = FLATPAK_INFO.format(app_id=app_id, instance=len(self.children) + 1)
        # bubblewrap's complaints stay in the server's folder, for the
        # message of a sandbox that does not start.
        errors_path = os.path.join(self.dir, "sandbox-%d.stderr" % (len(self.children) + 1))
        info_read, info_write = os.pipe()
        status_read, status_write = os.pipe()
        os.write(info_write, info.encode())
        os.close(info_write)
        errors = open(errors_path, "wb")
        try:
            proc = subprocess.Popen(
                ["bwrap", "--unshare-pid", "--die-with-parent",
                 "--ro-bind", "/usr", "/usr", "--ro-bind", "/etc", "/etc",
                 "--symlink", "usr/bin", "/bin", "--symlink", "usr/sbin", "/sbin",
                 "--symlink", "usr/lib", "/lib", "--symlink", "usr/lib64", "/lib64",
                 "--proc", "/proc", "--dev", "/dev", "--tmpfs", "/tmp",
                 "--bind", self.dir, self.dir,
                 "--ro-bind-data", str(info_read), "/.flatpak-info",
                 "--info-fd", str(status_write), *argv],
                env=self.env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                stderr=errors, pass_fds=(info_read, status_write))
        finally:
            errors.close()
            os.close(info_read)
            os.close(status_write)
        self.children.append(proc)
        # bubblewrap writes the outside pid of the sandbox's pid 1 and then
        # closes its end.
        with os.fdopen(status_read, "rb") as status:
            sandbox_init = json.loads(status.read() or b"{}").get("child-pid")
        if sandbox_init is None:
            raise RuntimeError("bubblewrap did not start the sandbox: " + proc_support.readTail(errors_path))

        def application():
            """The pid 2 of the sandbox, once it runs the application rather
            than the copy of bubblewrap that starts it."""
            try:
                with open("/proc/%d/task/%d/children" % (sandbox_init, sandbox_init)) as f:
                    children = f.read().split()
                if not children:
                    return None
                pid = int(children[0])
                if os.path.basename(os.readlink("/proc/%d/exe" % pid)) == "bwrap":
                    return None
                return pid
            except OSError:
                return None
        pid = wait_until(application, timeout)
        if pid is None:
            raise RuntimeError("the sandboxed application did not start: " + proc_support.readTail(errors_path))
        return proc, pid

    def peak_recorder(self, mode, device=None):
        return self.test_client(mode, *([device] if device else []))

    def jack_rec(self, port):
        """A JACK client (jack_rec of jackd2, through PipeWire's JACK
        library) recording from `port` into a file in the server's
        directory, for up to ten minutes."""
        path = os.path.join(self.dir, "jack-%d.wav" % len(self.children))
        return self.spawn(["pw-jack", "jack_rec", "-f", path, "-d", "600", port])

    def source_state(self, name):
        """The state of a source as pactl shows it (RUNNING, IDLE,
        SUSPENDED), or None when there is no such source."""
        for line in self.pactl("list", "short", "sources").splitlines():
            fields = line.split("\t")
            if len(fields) > 1 and fields[1] == name:
                return fields[-1]
        return None

    def source_outputs(self):
        """The number of source outputs on the server."""
        return len([l for l in self.pactl("list", "short", "source-outputs").splitlines() if l.strip()])


def demo(binary, seconds, kind):
    """Shows earsentry reporting a recorder as it starts and stops, against a
    private server with a virtual microphone, then tears everything down."""
    server = AudioServer(kind)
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
    parser.add_argument("--server", choices=SERVER_KINDS, default="pulseaudio")
    args = parser.parse_args()
    if args.demo is None:
        parser.print_help()
    else:
        demo(args.earsentry, args.demo, args.server)
