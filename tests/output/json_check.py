#!/usr/bin/env python3
"""Checks JSON lines against the items they were made from, with Python's own strict readers.

Usage: json_check.py CASES LINES. CASES holds one item a line: the outcome word ("null" for
none), the seven field kinds of the option set, and the seven field texts in hex ("-" for
none). LINES holds the formatter's output, one line per item, ended by LF. Each line must decode as UTF-8 without any
error handler and parse as one JSON object whose members, in order, are those the item's
texts call for. Exit 0 when every line passes; otherwise the first failure on stderr, exit 1.
"""
import codecs
import json
import sys

KEYS = ["", "HexAddress", "DecimalAddress", "Hostname", "RevOrderHostname", "RevHostName",
        "Status", "Count"]
NAME_KINDS = {3, 4, 5}
TEXT_MAX = 599


def byte_as_code_point(error):
    # One byte that is not part of valid UTF-8: the code point of the same value.
    return chr(error.object[error.start]), error.start + 1


codecs.register_error("tandril-code-point", byte_as_code_point)


def unescape(text):
    out = bytearray()
    i = 0
    while i < len(text):
        if text[i] != 0x5C or i + 1 == len(text):
            out.append(text[i])
            i += 1
            continue
        digits = text[i + 1:i + 4]
        if len(digits) == 3 and all(0x30 <= d <= 0x39 for d in digits) and int(digits) <= 255:
            out.append(int(digits))
            i += 4
            continue
        out.append(text[i + 1])
        i += 2
    return bytes(out)


def expected_members(kinds, texts):
    members = []
    seen = set()
    for kind in kinds:
        if kind < 1 or kind > 7 or kind in seen:
            continue
        seen.add(kind)
        raw = texts[kind - 1] or b""
        raw = raw.split(b"\0", 1)[0][:TEXT_MAX]
        if kind == 7 and raw.isdigit() and (raw == b"0" or not raw.startswith(b"0")):
            members.append((KEYS[kind], int(raw)))
            continue
        if kind in NAME_KINDS:
            raw = unescape(raw)
        members.append((KEYS[kind], raw.decode("utf-8", errors="tandril-code-point")))
    return members


def short(value):
    text = repr(value)
    return text if len(text) <= 400 else text[:400] + "..."


def fail(number, message):
    print(f"line {number}: {message}", file=sys.stderr)
    sys.exit(1)


def main():
    with open(sys.argv[1], "rb") as f:
        cases = f.read().split(b"\n")[:-1]
    with open(sys.argv[2], "rb") as f:
        data = f.read()
    if not data.endswith(b"\n") and cases:
        fail(len(cases), "the last line has no line end")
    lines = data.split(b"\n")[:-1]
    if len(lines) != len(cases):
        fail(0, f"{len(lines)} lines for {len(cases)} items")
    for number, (case, line) in enumerate(zip(cases, lines), start=1):
        words = case.split(b" ")
        outcome = None if words[0] == b"null" else words[0].decode("ascii")
        kinds = [int(w) for w in words[1:8]]
        texts = [None if w == b"-" else bytes.fromhex(w.decode("ascii")) for w in words[8:15]]
        try:
            text = line.decode("utf-8")  # strict: any invalid byte fails
        except UnicodeDecodeError as error:
            fail(number, f"not UTF-8: {error}")
        try:
            members = json.loads(text, object_pairs_hook=lambda pairs: pairs,
                                 parse_constant=lambda c: fail(number, f"constant {c}"))
        except json.JSONDecodeError as error:
            fail(number, f"not strict JSON: {error}: {short(text)}")
        if not isinstance(members, list):
            fail(number, f"not an object: {short(text)}")
        want = expected_members(kinds, texts) + [("outcome", outcome)]
        if members != want:
            fail(number, f"members {short(members)}, expected {short(want)}")
    print(f"{len(lines)} lines checked")


main()
