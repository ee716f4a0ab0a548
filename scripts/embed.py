#!/usr/bin/env python3
"""Writes a C++ file that holds the concatenation of the given files as one byte array.

usage: embed.py SYMBOL OUT.cpp FILE...
With several files, each is made to end with a line feed and the first is followed by a blank line (the
page scripts are joined that way). The array is followed by a NUL that is not counted.
"""
import sys

symbol, out, files = sys.argv[1], sys.argv[2], sys.argv[3:]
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
with open(out, "w") as f:
    f.write("#include <cstddef>\n#include <string_view>\n")
    f.write(f"namespace embedded {{\nalignas(16) static const unsigned char {symbol}_bytes[] = {{\n")
    for i in range(0, len(data), 24):
        f.write(",".join(str(b) for b in data[i:i + 24]) + ",\n")
    f.write("0};\n")
    f.write(f"extern const std::string_view {symbol};\n")
    f.write(f"const std::string_view {symbol}(reinterpret_cast<const char*>({symbol}_bytes), {len(data)});\n}}\n")
