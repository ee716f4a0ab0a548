#!/usr/bin/env python3
"""Writes a C++ file that holds the concatenation of the given files as one byte array.

usage: embed.py [--set NAME=VALUE]... SYMBOL OUT.cpp FILE...
With several files, each is made to end with a line feed and the first is followed by a blank line (the
page scripts are joined that way). The array is followed by a NUL that is not counted.
--set replaces each "${NAME}" placeholder, double quotes included, by VALUE as a quoted script string;
a setting that no file uses, or a placeholder left without a value, stops the build.
"""
import json
import re
import sys

args = sys.argv[1:]
settings = {}
while args and args[0] == "--set":
    name, _, value = args[1].partition("=")
    settings[name] = value
    args = args[2:]
symbol, out, files = args[0], args[1], args[2:]
data = bytearray()
for i, path in enumerate(files):
    with open(path, "rb") as f:
        part = f.read()
    if len(files) > 1:
        if not part.endswith(b"\n"):
            part += b"\n"
        if i == 0:
            part += b"\n"
    data += part
for name, value in settings.items():
    placeholder = b'"${' + name.encode() + b'}"'
    if placeholder not in data:
        sys.exit(f"embed.py: no file of {symbol} uses the setting {name}")
    data = data.replace(placeholder, json.dumps(value).encode())
left = re.search(rb'"\$\{[A-Z][A-Z0-9_]*\}"', data)
if left:
    sys.exit(f"embed.py: {symbol} has no value for {left.group().decode()}")
with open(out, "w") as f:
    f.write("#include <cstddef>\n#include <string_view>\n")
    f.write(f"namespace embedded {{\nalignas(16) static const unsigned char {symbol}_bytes[] = {{\n")
    for i in range(0, len(data), 24):
        f.write(",".join(str(b) for b in data[i:i + 24]) + ",\n")
    f.write("0};\n")
    f.write(f"extern const std::string_view {symbol};\n")
    f.write(f"const std::string_view {symbol}(reinterpret_cast<const char*>({symbol}_bytes), {len(data)});\n}}\n")
