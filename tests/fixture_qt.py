#!/usr/bin/python3
"""The meeting window of fixture_app.py, built with Qt 5 (PyQt5).

Qt speaks AT-SPI through its own bridge and answers every request itself, so
this window shows how voxtrail reads a Qt application. It takes the same
commands on its standard input, one a line:

  speak <text>   sets the text of the changing label ("Bob" at first)
  add <text>     adds a label with that text at the end of the stage
  remove         removes the labels added
  quit           leaves the event loop

It writes "ready" on standard output once its window is shown, and "ok" after
each command it has carried out.

It is started as a user starts a Qt program: Qt's bridge registers on the
accessibility bus because the session's accessibility switch
(org.a11y.Status IsEnabled) is on, with no variable of Qt's own. It also
needs an X server that keeps its state between clients (Xvfb -noreset, as the
test session runs it).
"""
import argparse
import os
import sys

# Set before Qt starts: it keeps Qt on X unless the session asks for Wayland.
os.environ.setdefault("QT_QPA_PLATFORM", "xcb")

from PyQt5.QtCore import QSocketNotifier, QTimer  # noqa: E402
from PyQt5.QtWidgets import (QApplication, QHBoxLayout, QLabel, QLineEdit, QPushButton, QScrollArea,  # noqa: E402
                             QVBoxLayout, QWidget)

PROGRAM_NAME = "meetfixture-qt"


def addLabel(layout, text):
    label = QLabel(text)
    layout.addWidget(label)
    return label


def buildBigTree(layout, count):
    # Rows of ten labels, each row a widget of its own, as in the GTK 3
    # window: every row adds eleven elements.
    rows = QWidget()
    rowsLayout = QVBoxLayout(rows)
    layout.addWidget(rows)
    for r in range((count + 10) // 11):
        row = QWidget()
        rowLayout = QHBoxLayout(row)
        rowLayout.setContentsMargins(0, 0, 0, 0)
        rowsLayout.addWidget(row)
        for c in range(10):
            rowLayout.addWidget(QLabel(f"cell {r}.{c}"))
    return rows


def buildWindow(big):
    window = QWidget()
    window.setWindowTitle("Team Meeting")
    window.resize(640, 480)
    outer = QVBoxLayout(window)

    stage = QWidget()
    stage.setAccessibleName("Stage")
    stageLayout = QVBoxLayout(stage)
    outer.addWidget(stage)
    addLabel(stageLayout, "Alice is speaking")
    bob = addLabel(stageLayout, "Bob")

    # A tile whose own label says only that somebody speaks: the name comes
    # from the tile.
    carol = QWidget()
    carol.setAccessibleName("Carol")
    carolLayout = QHBoxLayout(carol)
    stageLayout.addWidget(carol)
    addLabel(carolLayout, "Speaking")

    controls = QWidget()
    controlsLayout = QHBoxLayout(controls)
    outer.addWidget(controls)
    mute = QPushButton("Mute")
    mute.setAccessibleDescription("Turns your microphone off")
    controlsLayout.addWidget(mute)
    controlsLayout.addWidget(QLineEdit("chat draft"))

    if big:
        scroller = QScrollArea()
        scroller.setWidgetResizable(True)
        inner = QWidget()
        innerLayout = QVBoxLayout(inner)
        buildBigTree(innerLayout, big)
        scroller.setWidget(inner)
        outer.addWidget(scroller, 1)

    window.show()
    return window, bob, stageLayout


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--big", type=int, default=0, help="add about this many extra elements")
    args = parser.parse_args()

    app = QApplication([PROGRAM_NAME])
    app.setApplicationName(PROGRAM_NAME)
    window, bob, stageLayout = buildWindow(args.big)
    added = []

    def onCommand(_fd):
        line = sys.stdin.readline()
        if not line:
            app.quit()
            return
        verb, _, rest = line.rstrip("\n").partition(" ")
        if verb == "speak":
            bob.setText(rest)
        elif verb == "add":
            # A widget added to a window already shown stays hidden until
            # it is shown itself.
            added.append(addLabel(stageLayout, rest))
            added[-1].show()
        elif verb == "remove":
            while added:
                label = added.pop()
                stageLayout.removeWidget(label)
                label.setParent(None)
                label.deleteLater()
        elif verb == "quit":
            app.quit()
            return
        print("ok", flush=True)

    notifier = QSocketNotifier(sys.stdin.fileno(), QSocketNotifier.Read)
    notifier.activated.connect(onCommand)
    QTimer.singleShot(0, lambda: print("ready", flush=True))
    app.exec_()
    del notifier, window


if __name__ == "__main__":
    main()
