#!/usr/bin/env python3
"""The example in the opening comment of include/corvane.h is the code of
tests/header/example.c, line for line.

    example_quoted.py SOURCE-DIR

The header quotes the lines between the marker comments "quoted from here"
and "to here" of example.c, each after " *   " (an empty line as " *"),
as one run of comment lines after the line that introduces it.
"""
import os
import sys

BEGIN = "/* quoted from here */"
END = "/* to here */"
INTRODUCTION = ' * A modern call, from the options to the free, that tells "free" from'


def main():
    source = sys.argv[1]
    with open(os.path.join(source, "tests", "header", "example.c"), encoding="utf-8") as f:
        example = f.read().split("\n")
    with open(os.path.join(source, "include", "corvane.h"), encoding="utf-8") as f:
        header = f.read().split("\n")
    if BEGIN not in example or END not in example:
        print("FAIL: example.c lacks its marker lines %r and %r" % (BEGIN, END))
        return 1
    code = example[example.index(BEGIN) + 1:example.index(END)]
    expected = [" *" if line == "" else " *   " + line for line in code]
    if INTRODUCTION not in header:
        print("FAIL: corvane.h lacks the line %r" % INTRODUCTION)
        return 1
    # The introduction takes two lines and a blank comment line.
    start = header.index(INTRODUCTION) + 3
    quoted = header[start:start + len(expected)]
    for number, (want, have) in enumerate(zip(expected, quoted), start + 1):
        if want != have:
            print("FAIL: corvane.h line %d differs from example.c:\n  header:  %r\n  example: %r"
                  % (number, have, want))
            return 1
    if len(quoted) != len(expected) or header[start + len(expected)] != " *":
        print("FAIL: corvane.h quotes %d lines of example.c's %d, or goes on past them"
              % (len(quoted), len(expected)))
        return 1
    print("the header quotes example.c's %d lines" % len(expected))
    return 0


if __name__ == "__main__":
    sys.exit(main())
