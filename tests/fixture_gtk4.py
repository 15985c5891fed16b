#!/usr/bin/python3
"""The meeting window of fixture_app.py, built with GTK 4.

GTK 4 speaks AT-SPI through its own bridge rather than through ATK, so this
window shows how voxtrail reads a GTK 4 application. It takes the same
commands on its standard input, one a line:

  speak <text>   sets the text of the changing label ("Bob" at first)
  add <text>     adds a label with that text at the end of the stage
  remove         removes the labels added
  quit           leaves the main loop

It writes "ready" on standard output once its window is shown, and "ok" after
each command it has carried out.
"""
import argparse
import sys

import gi

gi.require_version("Gtk", "4.0")
from gi.repository import GLib, Gtk  # noqa: E402

PROGRAM_NAME = "meetfixture-gtk4"


def setAccessibleLabel(widget, text):
    widget.update_property([Gtk.AccessibleProperty.LABEL], [text])


def addLabel(box, text):
    label = Gtk.Label(label=text)
    box.append(label)
    return label


def buildBigTree(box, count):
    # Rows of ten labels, each row a box of its own, as in the GTK 3 window:
    # every row adds eleven elements.
    rows = Gtk.Box(orientation=Gtk.Orientation.VERTICAL)
    box.append(rows)
    for r in range((count + 10) // 11):
        row = Gtk.Box(orientation=Gtk.Orientation.HORIZONTAL)
        rows.append(row)
        for c in range(10):
            row.append(Gtk.Label(label=f"cell {r}.{c}"))


def buildWindow(big, loop):
    window = Gtk.Window(title="Team Meeting")
    window.set_default_size(640, 480)
    outer = Gtk.Box(orientation=Gtk.Orientation.VERTICAL, spacing=4)
    window.set_child(outer)

    stage = Gtk.Box(orientation=Gtk.Orientation.VERTICAL)
    setAccessibleLabel(stage, "Stage")
    outer.append(stage)
    addLabel(stage, "Alice is speaking")
    bob = addLabel(stage, "Bob")

    # A tile whose own label says only that somebody speaks: the name comes
    # from the tile.
    carol = Gtk.Box(orientation=Gtk.Orientation.HORIZONTAL)
    setAccessibleLabel(carol, "Carol")
    stage.append(carol)
    addLabel(carol, "Speaking")

    controls = Gtk.Box(orientation=Gtk.Orientation.HORIZONTAL)
    outer.append(controls)
    mute = Gtk.Button(label="Mute")
    mute.update_property([Gtk.AccessibleProperty.DESCRIPTION], ["Turns your microphone off"])
    controls.append(mute)
    entry = Gtk.Entry()
    entry.set_text("chat draft")
    controls.append(entry)

    if big:
        scroller = Gtk.ScrolledWindow()
        scroller.set_min_content_height(200)
        scroller.set_vexpand(True)
        inner = Gtk.Box(orientation=Gtk.Orientation.VERTICAL)
        scroller.set_child(inner)
        outer.append(scroller)
        buildBigTree(inner, big)

    window.connect("close-request", lambda *_: loop.quit() or False)
    window.present()
    return window, bob, stage


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--big", type=int, default=0, help="add about this many extra elements")
    args = parser.parse_args()

    GLib.set_prgname(PROGRAM_NAME)
    Gtk.init()
    loop = GLib.MainLoop()
    window, bob, stage = buildWindow(args.big, loop)
    added = []

    def onCommand(channel, condition):
        line = channel.readline()
        if not line:
            loop.quit()
            return False
        verb, _, rest = line.rstrip("\n").partition(" ")
        if verb == "speak":
            bob.set_text(rest)
        elif verb == "add":
            added.append(addLabel(stage, rest))
        elif verb == "remove":
            while added:
                stage.remove(added.pop())
        elif verb == "quit":
            loop.quit()
            return False
        print("ok", flush=True)
        return True

    channel = GLib.IOChannel.unix_new(sys.stdin.fileno())
    GLib.io_add_watch(channel, GLib.PRIORITY_DEFAULT, GLib.IOCondition.IN | GLib.IOCondition.HUP, onCommand)
    GLib.idle_add(lambda: print("ready", flush=True) and False)
    loop.run()


if __name__ == "__main__":
    main()
