#!/usr/bin/env python3
"""Reads a file that must hold exactly one JSON document (white space around it allowed) with
Python's own parser, refusing duplicate keys and the non-standard constants NaN and Infinity, and
prints the document again in a canonical form: keys sorted, no spaces, one line.

usage: json_read.py FILE
exit status 1 (with the reason on stderr) when the file is not such a document.
"""
import json
import sys


def no_duplicates(pairs):
    keys = [key for key, _ in pairs]
    if len(keys) != len(set(keys)):
        raise ValueError("duplicate key in %r" % keys)
    return dict(pairs)


def refuse_constant(name):
    raise ValueError("non-standard constant %s" % name)


def main():
    text = open(sys.argv[1], "rb").read().decode("utf-8")
    try:
        document = json.loads(text, object_pairs_hook=no_duplicates, parse_constant=refuse_constant)
    except ValueError as error:
        print(error, file=sys.stderr)
        sys.exit(1)
    print(json.dumps(document, sort_keys=True, separators=(",", ":"), ensure_ascii=False))


main()
