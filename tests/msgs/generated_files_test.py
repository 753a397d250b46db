#!/usr/bin/env python3
"""The committed message sources are exactly what msgs/generate_msgs.py writes.

Regenerates them into a temporary folder and compares file by file, so that a
hand edit of a generated file, a table changed without regenerating, or a
generated file left behind after its type was removed fails the suite.
"""
import difflib
import os
import subprocess
import sys
import tempfile

MSGS = os.path.normpath(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "msgs"))
NOTE = "// Written by msgs/generate_msgs.py"


def files_under(root):
    found = set()
    for folder, _, names in os.walk(root):
        for name in names:
            found.add(os.path.relpath(os.path.join(folder, name), root))
    return found


def read(path):
    with open(path) as f:
        return f.read()


def main():
    problems = []
    with tempfile.TemporaryDirectory() as out:
        subprocess.run([sys.executable, os.path.join(MSGS, "generate_msgs.py"), "--out", out], check=True)
        generated = files_under(out)
        for rel in sorted(generated):
            committed = os.path.join(MSGS, rel)
            if not os.path.exists(committed):
                problems.append("%s: written by the generator but not committed" % rel)
                continue
            want, have = read(os.path.join(out, rel)), read(committed)
            if want != have:
                diff = difflib.unified_diff(want.splitlines(), have.splitlines(), "generated/" + rel,
                                            "msgs/" + rel, lineterm="", n=1)
                problems.append("%s: differs from the generator's output\n%s" %
                                (rel, "\n".join(list(diff)[:20])))
    for rel in sorted(files_under(MSGS) - generated):
        if rel.endswith((".h", ".cc")) and read(os.path.join(MSGS, rel)).startswith(NOTE):
            problems.append("%s: marked as generated, but the generator no longer writes it" % rel)
    if len(generated) < 10:
        problems.append("the generator wrote only %d files" % len(generated))
    for p in problems:
        print(p)
    if problems:
        print("Edit the tables in msgs/generate_msgs.py and run it; never edit its output.")
        return 1
    print("%d generated files match the committed ones" % len(generated))
    return 0


if __name__ == "__main__":
    sys.exit(main())
