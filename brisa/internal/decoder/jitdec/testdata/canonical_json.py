#!/usr/bin/env python3
"""Prints python's reading of JSON documents in a canonical form.

Usage: canonical_json.py DIR...

For every *.json file of each DIR (sorted by name) and each number mode it
prints one line "NAME MODE FORM", MODE being float, int64 or number and FORM
"error" when json.loads refuses the document, else the value written as:
null, true, false; i<decimal> for an integer, f<16 hex digits> for the bits
of a float64, n<text> for a number kept as text, s<hex of the UTF-8 bytes>
for a string, [a,b] for an array and {k:v,...} for an object (k a string's
form, members ordered by their UTF-8 bytes, a repeated key keeping its last
value). The constants NaN and Infinity are refused, as JSON has none.
"""
import json
import os
import struct
import sys

INT64_MIN, INT64_MAX = -(1 << 63), (1 << 63) - 1


class Num(str):
    """A number kept as written."""


def as_int64(text):
    i = int(text)
    return i if INT64_MIN <= i <= INT64_MAX else float(text)


def refuse_constant(name):
    raise ValueError("no constant " + name)


MODES = {
    "float": dict(parse_int=float),
    "int64": dict(parse_int=as_int64),
    "number": dict(parse_int=Num, parse_float=Num),
}


def text_hex(s):
    return s.encode("utf-8", "surrogatepass").hex()


def canon(v):
    if v is None:
        return "null"
    if v is True:
        return "true"
    if v is False:
        return "false"
    if isinstance(v, Num):
        return "n" + str.__str__(v)
    if isinstance(v, int):
        return "i%d" % v
    if isinstance(v, float):
        return "f%016x" % struct.unpack("<Q", struct.pack("<d", v))[0]
    if isinstance(v, str):
        return "s" + text_hex(v)
    if isinstance(v, list):
        return "[" + ",".join(canon(x) for x in v) + "]"
    members = sorted((text_hex(k), canon(x)) for k, x in v.items())
    return "{" + ",".join("s%s:%s" % m for m in members) + "}"


def main():
    out = sys.stdout
    for d in sys.argv[1:]:
        for name in sorted(os.listdir(d)):
            if not name.endswith(".json"):
                continue
            with open(os.path.join(d, name), "rb") as f:
                text = f.read().decode("utf-8", "replace")
            for mode, kw in MODES.items():
                try:
                    form = canon(json.loads(text, parse_constant=refuse_constant, **kw))
                except (ValueError, RecursionError):
                    form = "error"
                out.write("%s %s %s\n" % (name, mode, form))


if __name__ == "__main__":
    main()
