#!/usr/bin/python3
"""The first process inside a sandbox of tests/sandbox_session.py (pid 2
there, as a Flatpak application's own process is): it starts the sandbox's
applications on request and keeps the sandbox alive while none runs, as a
wrapper or a second process of a Flatpak application does.

Commands on standard input, one a line:
  run <tag> <program> [args...]   starts a program; its standard output
                                  comes back line by line as "<tag> <line>"
  send <tag> <line>               writes a line to its standard input
  wait <tag>                      waits until it has exited, then "<tag> exited"
  pid <tag>                       answers "<tag> pid <its pid in the sandbox>"

It writes "launcher ready" once it reads commands.
"""

import subprocess
import sys
import threading

lock = threading.Lock()
children = {}


def say(line):
    with lock:
        sys.stdout.write(line + "\n")
        sys.stdout.flush()


def relay(tag, child):
    for line in child.stdout:
        say(f"{tag} {line.rstrip()}")


def main():
    say("launcher ready")
    for line in sys.stdin:
        words = line.rstrip("\n").split(" ")
        command, tag, rest = words[0], words[1] if len(words) > 1 else "", words[2:]
        if command == "run":
            child = subprocess.Popen(rest, stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
            children[tag] = child
            threading.Thread(target=relay, args=(tag, child), daemon=True).start()
        elif command == "send":
            children[tag].stdin.write(" ".join(rest) + "\n")
            children[tag].stdin.flush()
        elif command == "wait":
            children[tag].wait()
            say(f"{tag} exited")
        elif command == "pid":
            say(f"{tag} pid {children[tag].pid}")
    for child in children.values():
        child.kill()
        child.wait()


if __name__ == "__main__":
    main()
