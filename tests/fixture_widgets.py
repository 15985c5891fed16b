#!/usr/bin/python3
"""Widgets of real applications whose accessible trees differ from a plain
box of labels, each holding a speaker, in one window of the toolkit given:

  --toolkit gtk3  a Gtk.Stack that shows its third page, where a search entry
                  holds "Dave is speaking" (a stack lists only its visible
                  page, which reports its place among all pages), and a tree
                  view whose second row's cell reads "Frank is speaking" (a
                  cell's text is in its Text interface alone)
  --toolkit quick a Qt Quick window whose text field holds "Erin is speaking"
                  (Qt Quick's text fields offer Text, not EditableText)

It registers under the name "widgetfixture-<toolkit>", writes "ready" once
its window is shown, and takes "quit" on its standard input.
"""
import argparse
import os
import sys
import threading

NAME_PREFIX = "widgetfixture-"


def runGtk3():
    import gi

    gi.require_version("Gtk", "3.0")
    from gi.repository import GLib, Gtk

    GLib.set_prgname(NAME_PREFIX + "gtk3")
    window = Gtk.Window(title="Chats")
    outer = Gtk.Box(orientation=Gtk.Orientation.VERTICAL)
    window.add(outer)
    stack = Gtk.Stack()
    for name in ("welcome", "account"):
        stack.add_named(Gtk.Label(label=f"{name} page"), name)
    chats = Gtk.Box(orientation=Gtk.Orientation.VERTICAL)
    search = Gtk.SearchEntry()
    search.set_text("Dave is speaking")
    chats.pack_start(search, False, False, 0)
    chats.pack_start(Gtk.Button(label="Start Chatting…"), False, False, 0)
    stack.add_named(chats, "chats")
    outer.pack_start(stack, False, False, 0)
    store = Gtk.ListStore(str)
    for text in ("Grace", "Frank is speaking", "Heidi"):
        store.append([text])
    view = Gtk.TreeView(model=store)
    view.append_column(Gtk.TreeViewColumn("Participant", Gtk.CellRendererText(), text=0))
    outer.pack_start(view, True, True, 0)
    window.connect("destroy", Gtk.main_quit)
    window.show_all()
    stack.set_visible_child_name("chats")

    def onCommand(source, condition):
        line = sys.stdin.readline()
        if not line or line.strip() == "quit":
            Gtk.main_quit()
            return False
        return True

    GLib.io_add_watch(sys.stdin, GLib.IO_IN | GLib.IO_HUP, onCommand)
    GLib.idle_add(lambda: print("ready", flush=True) and False)
    Gtk.main()


QML = """
import QtQuick 2.15
import QtQuick.Window 2.15
import QtQuick.Controls 2.15

Window {
    visible: true
    width: 320
    height: 120
    title: "Sign in"
    Column {
        TextField { text: "Erin is speaking" }
        Text { text: "Matrix ID" }
    }
}
"""


def runQuick():
    from PyQt5.QtCore import QCoreApplication, QSocketNotifier, QTimer
    from PyQt5.QtGui import QGuiApplication
    from PyQt5.QtQml import QQmlApplicationEngine

    app = QGuiApplication([NAME_PREFIX + "quick"])
    QCoreApplication.setApplicationName(NAME_PREFIX + "quick")
    engine = QQmlApplicationEngine()
    engine.loadData(QML.encode())
    if not engine.rootObjects():
        sys.exit("the QML did not load")

    def onCommand():
        line = sys.stdin.readline()
        if not line or line.strip() == "quit":
            app.quit()

    notifier = QSocketNotifier(sys.stdin.fileno(), QSocketNotifier.Read)
    notifier.activated.connect(onCommand)
    QTimer.singleShot(0, lambda: print("ready", flush=True))
    app.exec_()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--toolkit", choices=("gtk3", "quick"), required=True)
    args = parser.parse_args()
    (runGtk3 if args.toolkit == "gtk3" else runQuick)()


if __name__ == "__main__":
    main()
