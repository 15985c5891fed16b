#!/usr/bin/python3
"""A small GTK3 meeting window with a known accessibility tree.

The end-to-end tests and the demo start it on a private accessibility bus and
steer it through its standard input, one command a line:

  speak <text>   sets the text of the changing label ("bob-label")
  add <text>     packs a new label into the stage, which GTK does not announce
  addat <f> <text> packs a new label, unannounced too, into the row of the
                 big tree (--big) that lies at the fraction f of its rows
  remove         destroys the label added last, unannounced too
  setid <id>     gives the changing label a new accessible id, unannounced too
  churn <n>      from now on rebuilds a box of n labels every 20 ms (0 stops)
  resize <w> <h> resizes the window, which lays out every element again
  block <secs>   keeps the main loop busy for that long (the app stops answering)
  quit           leaves the main loop

With --tree N the window also holds a tree view of N rows, whose rows
libatspi does not cache; with --titlebar it draws its own title bar (a
Gtk.HeaderBar with a close button, as every GTK 3 window on Wayland does),
whose element reports no index in its parent; with --name it registers under
another name. With --trap K, the K-th row of --big holds a trap: a label that
ends the process at once when its accessible attributes are asked for, which
is part of reading that element and of nothing else (the names, roles and
states that libatspi fetches in one go when it meets an application leave it
alone). A reading of the whole tree is thus cut off at a known element,
whatever the timing. With --record it also records from the audio server's
default microphone in this same process, as a meeting application does.

It writes "ready" on standard output once its window is shown, and "ok" after
each command it has carried out, so that a test knows when a change has been
made.
"""
import argparse
import os
import sys
import time

import gi

PROGRAM_NAME = "meetfixture"


def nameArgument():
    parser = argparse.ArgumentParser(add_help=False)
    parser.add_argument("--name", default=PROGRAM_NAME)
    return parser.parse_known_args()[0].name


# --name is also GTK's own option, which GTK takes out of the arguments when
# Gtk is imported, so it is read before that.
NAME = nameArgument()

gi.require_version("Gtk", "3.0")
gi.require_version("Atk", "1.0")
from gi.repository import GLib, Gtk  # noqa: E402

# The exit status of a window that ran into its trap.
TRAP_STATUS = 70


def addLabel(box, text, accessibleId=None):
    label = Gtk.Label(label=text)
    if accessibleId:
        label.get_accessible().set_accessible_id(accessibleId)
    box.pack_start(label, False, False, 0)
    return label


class TrapAccessible(Gtk.LabelAccessible):
    """A label's accessible object whose attributes cannot be read: asking
    for them ends the application on the spot, as a crash would."""

    def do_get_attributes(self):
        os._exit(TRAP_STATUS)


class TrapLabel(Gtk.Label):
    def __init__(self, **kwargs):
        super().__init__(**kwargs)
        self.trap = None

    def do_get_accessible(self):
        # What GTK does for every widget, with the trap's type.
        if self.trap is None:
            self.trap = TrapAccessible(widget=self)
            self.trap.initialize(self.__gpointer__)
        return self.trap


# The rows of the big tree, for the command that packs a label deep in it.
BIG_ROWS = []


def buildBigTree(box, count, trap=0):
    # Rows of ten labels, each row a box of its own, so that the tree has some
    # depth as well as breadth: every row adds eleven elements.
    rows = Gtk.Box(orientation=Gtk.Orientation.VERTICAL)
    box.pack_start(rows, False, False, 0)
    for r in range((count + 10) // 11):
        row = Gtk.Box(orientation=Gtk.Orientation.HORIZONTAL)
        rows.pack_start(row, False, False, 0)
        BIG_ROWS.append(row)
        for c in range(10):
            kind = TrapLabel if r + 1 == trap and c == 0 else Gtk.Label
            row.pack_start(kind(label=f"cell {r}.{c}"), False, False, 0)


def buildTreeView(box, rows):
    store = Gtk.ListStore(str)
    for r in range(rows):
        store.append([f"row {r}"])
    view = Gtk.TreeView(model=store)
    view.append_column(Gtk.TreeViewColumn("Row", Gtk.CellRendererText(), text=0))
    scroller = Gtk.ScrolledWindow()
    scroller.set_min_content_height(150)
    scroller.add(view)
    box.pack_start(scroller, True, True, 0)


def buildWindow(big, tree=0, titlebar=False, trap=0):
    window = Gtk.Window(title="Team Meeting")
    window.set_default_size(640, 480)
    if titlebar:
        header = Gtk.HeaderBar(title="Team Meeting")
        header.set_show_close_button(True)
        window.set_titlebar(header)
    outer = Gtk.Box(orientation=Gtk.Orientation.VERTICAL, spacing=4)
    window.add(outer)

    stage = Gtk.Box(orientation=Gtk.Orientation.VERTICAL)
    stage.get_accessible().set_name("Stage")
    outer.pack_start(stage, False, False, 0)
    alice = addLabel(stage, "Alice is speaking", "tile-alice")
    bob = addLabel(stage, "Bob")

    # A tile whose own label says only that somebody speaks: the name comes
    # from the tile.
    carol = Gtk.Box(orientation=Gtk.Orientation.HORIZONTAL)
    carol.get_accessible().set_name("Carol")
    stage.pack_start(carol, False, False, 0)
    carolSpeaking = addLabel(carol, "Speaking")

    controls = Gtk.Box(orientation=Gtk.Orientation.HORIZONTAL)
    outer.pack_start(controls, False, False, 0)
    mute = Gtk.Button(label="Mute")
    mute.get_accessible().set_description("Turns your microphone off")
    controls.pack_start(mute, False, False, 0)
    entry = Gtk.Entry()
    entry.set_text("chat draft")
    controls.pack_start(entry, False, False, 0)
    volume = Gtk.Scale.new_with_range(Gtk.Orientation.HORIZONTAL, 0, 100, 1)
    volume.set_value(40)
    volume.set_size_request(120, -1)
    controls.pack_start(volume, False, False, 0)

    if big:
        scroller = Gtk.ScrolledWindow()
        scroller.set_min_content_height(200)
        inner = Gtk.Box(orientation=Gtk.Orientation.VERTICAL)
        scroller.add(inner)
        outer.pack_start(scroller, True, True, 0)
        buildBigTree(inner, big, trap)

    if tree:
        buildTreeView(outer, tree)

    churn = Gtk.Box(orientation=Gtk.Orientation.VERTICAL)
    outer.pack_start(churn, False, False, 0)

    window.connect("destroy", Gtk.main_quit)
    window.show_all()
    # What "hush" sets each speaking label to.
    hushed = [(alice, "Alice"), (carolSpeaking, "Muted"), (bob, "Bob")]
    return window, stage, bob, churn, hushed


def startRecording():
    """Records from the default source through libpulse-simple, in a thread
    of this process, until the process ends."""
    import ctypes
    import threading

    class SampleSpec(ctypes.Structure):
        _fields_ = [("format", ctypes.c_int), ("rate", ctypes.c_uint32), ("channels", ctypes.c_uint8)]

    pulse = ctypes.CDLL("libpulse-simple.so.0")
    pulse.pa_simple_new.restype = ctypes.c_void_p
    pulse.pa_simple_new.argtypes = [ctypes.c_char_p, ctypes.c_char_p, ctypes.c_int, ctypes.c_char_p,
                                    ctypes.c_char_p, ctypes.POINTER(SampleSpec), ctypes.c_void_p,
                                    ctypes.c_void_p, ctypes.POINTER(ctypes.c_int)]
    pulse.pa_simple_read.argtypes = [ctypes.c_void_p, ctypes.c_void_p, ctypes.c_size_t,
                                     ctypes.POINTER(ctypes.c_int)]
    error = ctypes.c_int(0)
    sampleFormat = SampleSpec(3, 8000, 1)  # PA_SAMPLE_S16LE
    stream = pulse.pa_simple_new(None, NAME.encode(), 2, None, b"meeting", ctypes.byref(sampleFormat), None, None,
                                 ctypes.byref(error))  # PA_STREAM_RECORD
    if not stream:
        raise RuntimeError("cannot record: error %d" % error.value)
    buffer = ctypes.create_string_buffer(1600)

    def read():
        while pulse.pa_simple_read(stream, buffer, len(buffer), ctypes.byref(error)) == 0:
            pass

    threading.Thread(target=read, daemon=True).start()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--big", type=int, default=0, help="add about this many extra elements")
    parser.add_argument("--tree", type=int, default=0, help="add a tree view of this many rows")
    parser.add_argument("--titlebar", action="store_true", help="draw a title bar of its own")
    parser.add_argument("--name", default=PROGRAM_NAME, help="the application's name on the bus")
    parser.add_argument("--trap", type=int, default=0, help="end the process when row K of --big is read")
    parser.add_argument("--record", action="store_true", help="record from the default microphone")
    args = parser.parse_args()
    if args.record:
        startRecording()

    GLib.set_prgname(NAME)
    window, stage, bob, churnBox, hushed = buildWindow(args.big, args.tree, args.titlebar, args.trap)
    churn = {"count": 0, "round": 0, "source": None}
    added = []

    def rebuild():
        for child in churnBox.get_children():
            child.destroy()
        churn["round"] += 1
        for i in range(churn["count"]):
            label = Gtk.Label(label=f"churn {churn['round']}.{i}")
            churnBox.pack_start(label, False, False, 0)
            label.show()
        if not churn["count"]:
            churn["source"] = None
            return False
        return True

    def onCommand(channel, condition):
        line = channel.readline()
        if not line:
            Gtk.main_quit()
            return False
        verb, _, rest = line.rstrip("\n").partition(" ")
        if verb == "speak":
            bob.set_text(rest)
        elif verb == "add":
            label = Gtk.Label(label=rest)
            stage.pack_start(label, False, False, 0)
            label.show()
            added.append(label)
        elif verb == "addat" and BIG_ROWS:
            fraction, _, text = rest.partition(" ")
            row = BIG_ROWS[min(int(float(fraction) * len(BIG_ROWS)), len(BIG_ROWS) - 1)]
            label = Gtk.Label(label=text)
            row.pack_start(label, False, False, 0)
            label.show()
            added.append(label)
        elif verb == "remove" and added:
            added.pop().destroy()
        elif verb == "resize":
            width, _, height = rest.partition(" ")
            window.resize(int(width), int(height))
        elif verb == "hush":
            # Nobody speaks any more.
            for label, text in hushed:
                label.set_text(text)
        elif verb == "setid":
            bob.get_accessible().set_accessible_id(rest)
        elif verb == "churn":
            churn["count"] = int(rest)
            if churn["count"] and not churn["source"]:
                churn["source"] = GLib.timeout_add(20, rebuild)
            elif not churn["count"] and churn["source"]:
                GLib.source_remove(churn["source"])
                churn["source"] = None
        elif verb == "block":
            print("ok", flush=True)
            time.sleep(float(rest))
            return True
        elif verb == "quit":
            Gtk.main_quit()
            return False
        print("ok", flush=True)
        return True

    channel = GLib.IOChannel.unix_new(sys.stdin.fileno())
    GLib.io_add_watch(channel, GLib.PRIORITY_DEFAULT, GLib.IOCondition.IN | GLib.IOCondition.HUP, onCommand)
    GLib.idle_add(lambda: print("ready", flush=True) and False)
    Gtk.main()


if __name__ == "__main__":
    main()
