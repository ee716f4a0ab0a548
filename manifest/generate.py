#!/usr/bin/env python3
"""Writes the C++ data of the compiled-in application context from the files of this folder.

usage: generate.py --source-dir DIR --out FILE.cpp --panel-host HOST --second-host HOST
                   --maker-domain DOMAIN [--brotli PATH]

The capability is expanded here, at build time, into the resolved command table that the permission
check reads, so the running program holds only the result. The stub page is compressed with the brotli
program when one is given, otherwise with Python's brotli module.
"""
import argparse
import json
import os
import re
import string
import subprocess
import sys

APP_MANIFEST = "__app-acl__"
PAGE_PATH = "/index.html"
ICON_SIZE = 32


class ManifestError(Exception):
    pass


def load(source_dir, name):
    with open(os.path.join(source_dir, name), encoding="utf-8") as f:
        return json.load(f)


def permission_suffix(command):
    return command.replace("_", "-")


def command_permissions(commands):
    """The allow and deny permission of every command, keyed by identifier."""
    permissions = {}
    for command in commands:
        suffix = permission_suffix(command)
        permissions["allow-" + suffix] = ([command], [])
        permissions["deny-" + suffix] = ([], [command])
    if len(permissions) != 2 * len(commands):
        raise ManifestError("two commands map to the same permission identifier")
    return permissions


def build_manifests(app, core):
    """name -> {"default": [identifiers] or None, "permissions": {identifier: (allowed, denied)}}"""
    manifests = {
        APP_MANIFEST: {"default": None, "permissions": command_permissions(app["commands"])},
        "core": {"default": list(core["core"]["default"]), "permissions": {}},
    }
    for group, commands in core["groups"].items():
        manifests["core:" + group] = {
            "default": ["allow-" + permission_suffix(c) for c in commands],
            "permissions": command_permissions(commands),
        }
    return manifests


def expand(manifests, identifier, manifest_name, seen):
    """The permissions an identifier reaches, as (manifest name, permission identifier), in order."""
    if ":" in identifier:
        manifest_name, identifier = identifier.rsplit(":", 1)
    manifest = manifests.get(manifest_name)
    if manifest is None:
        raise ManifestError(f"unknown manifest {manifest_name!r}")
    if identifier == "default":
        if manifest["default"] is None:
            raise ManifestError(f"manifest {manifest_name!r} has no default set")
        if manifest_name in seen:
            raise ManifestError(f"default set of {manifest_name!r} includes itself")
        reached = []
        for entry in manifest["default"]:
            reached += expand(manifests, entry, manifest_name, seen | {manifest_name})
        return reached
    if identifier not in manifest["permissions"]:
        raise ManifestError(f"unknown permission {identifier!r} in {manifest_name!r}")
    return [(manifest_name, identifier)]


def command_key(manifest_name, command):
    if manifest_name == APP_MANIFEST:
        return command
    return "plugin:" + manifest_name.removeprefix("core:") + "|" + command


HOST_RE = re.compile(r"(\*\.)?[a-z0-9]([a-z0-9-]*[a-z0-9])?(\.[a-z0-9]([a-z0-9-]*[a-z0-9])?)*")


def execution_contexts(capability, hosts):
    """The capability's contexts in order: None for local, then (scheme, hostname, port) per remote pattern."""
    contexts = [None] if capability.get("local") else []
    for remote in capability["remote"]:
        hostname = string.Template(remote["hostname"]).substitute(hosts)
        if not HOST_RE.fullmatch(hostname):
            raise ManifestError(f"remote host pattern {hostname!r} is not a lower-case host name")
        if remote["scheme"] != "https":
            raise ManifestError(f"remote pattern {hostname!r} must use https")
        contexts.append((remote["scheme"], hostname, remote.get("port", "")))
    return contexts


def resolve(manifests, capability, contexts):
    """The allowed and denied tables: command key -> list of context indices, in the order appended."""
    allowed, denied = {}, {}
    for identifier in capability["permissions"]:
        for manifest_name, permission in expand(manifests, identifier, APP_MANIFEST, frozenset()):
            allow, deny = manifests[manifest_name]["permissions"][permission]
            for table, commands in ((allowed, allow), (denied, deny)):
                for command in commands:
                    table.setdefault(command_key(manifest_name, command), []).extend(range(len(contexts)))
    return allowed, denied


def compress(page, brotli_program):
    if brotli_program:
        done = subprocess.run([brotli_program, "-c", "-q", "11"], input=page, capture_output=True, check=False)
        if done.returncode != 0:
            raise ManifestError("brotli failed: " + done.stderr.decode(errors="replace").strip())
        return done.stdout
    try:
        import brotli  # noqa: PLC0415 - optional, only without the command-line program
    except ImportError as error:
        raise ManifestError("neither the brotli program nor Python's brotli module is available") from error
    return brotli.compress(page, quality=11)


def coverage(x, y, shapes):
    """Share of the pixel (x, y) that the shapes cover, from 4 by 4 samples."""
    hits = 0
    for sy in range(4):
        for sx in range(4):
            px, py = x + (sx + 0.5) / 4, y + (sy + 0.5) / 4
            hits += any(shape(px, py) for shape in shapes)
    return hits / 16


def icon_pixels():
    """The product mark: a white K on a rounded teal square, 32 by 32 RGBA, rows from the top."""
    def rounded_square(px, py, inset=1.0, radius=7.0):
        lo, hi = inset + radius, ICON_SIZE - inset - radius
        dx = max(lo - px, 0.0, px - hi)
        dy = max(lo - py, 0.0, py - hi)
        return dx * dx + dy * dy <= radius * radius

    def segment(ax, ay, bx, by, half_width):
        def inside(px, py):
            vx, vy = bx - ax, by - ay
            t = max(0.0, min(1.0, ((px - ax) * vx + (py - ay) * vy) / (vx * vx + vy * vy)))
            cx, cy = ax + t * vx - px, ay + t * vy - py
            return cx * cx + cy * cy <= half_width * half_width
        return inside

    letter = [
        segment(11.0, 8.0, 11.0, 24.0, 2.0),
        segment(12.5, 17.0, 21.5, 8.0, 1.9),
        segment(15.0, 14.5, 22.0, 24.0, 1.9),
    ]
    teal, white = (0x17, 0x7E, 0x89), (0xFF, 0xFF, 0xFF)
    data = bytearray()
    for y in range(ICON_SIZE):
        for x in range(ICON_SIZE):
            base = coverage(x, y, [rounded_square])
            ink = coverage(x, y, letter) if base else 0.0
            rgb = [round(t + (w - t) * ink) for t, w in zip(teal, white)]
            data += bytes(rgb + [round(255 * base)])
    return bytes(data)


def cpp_string(text):
    out = ['"']
    for byte in text.encode("utf-8"):
        char = chr(byte)
        if char in '"\\':
            out.append("\\" + char)
        elif 0x20 <= byte < 0x7F:
            out.append(char)
        else:
            out.append(f"\\{byte:03o}")
    out.append('"')
    return "".join(out)


def cpp_strings(texts):
    return "{ " + ", ".join(cpp_string(t) for t in texts) + " }" if texts else "{}"


def cpp_bytes(name, data):
    lines = [f"alignas(16) constexpr std::uint8_t {name}[] = {{"]
    for i in range(0, len(data), 24):
        lines.append("    " + ", ".join(str(b) for b in data[i:i + 24]) + ",")
    lines.append("};")
    return "\n".join(lines)


def write_cpp(config, package, manifests, capability, contexts, allowed, denied, page, icon):
    framework_keys = sorted(k for k in allowed if k.startswith("plugin:"))
    out = []
    emit = out.append
    emit("// Generated by manifest/generate.py from the files of manifest/; do not edit.")
    emit('#include "manifest/context.h"')
    emit('#include "manifest/generated.h"')
    emit("")
    emit("#include <cstdint>")
    emit("#include <optional>")
    emit("#include <string>")
    emit("#include <utility>")
    emit("#include <vector>")
    emit("")
    emit("namespace kavlo::generated {")
    emit("namespace {")
    emit("")
    emit(f"// {PAGE_PATH} as a Brotli stream.")
    emit(cpp_bytes("index_page", page))
    emit("")
    emit(cpp_bytes("icon_pixels", icon))
    emit("")
    emit("constexpr std::string_view framework_keys[] = {")
    for key in framework_keys:
        emit(f"    {cpp_string(key)},")
    emit("};")
    emit("")
    emit("void add_permission(fw::Manifest& manifest, std::string identifier, std::vector<std::string> allow,")
    emit("    std::vector<std::string> deny)")
    emit("{")
    emit("    fw::Permission permission { identifier, std::move(allow), std::move(deny) };")
    emit("    manifest.permissions.emplace(std::move(identifier), std::move(permission));")
    emit("}")
    emit("")
    emit("}")
    emit("")
    emit("fw::Config config()")
    emit("{")
    emit("    fw::Config config;")
    emit(f"    config.product_name = {cpp_string(config['productName'])};")
    emit(f"    config.version = {cpp_string(config['version'])};")
    emit(f"    config.identifier = {cpp_string(config['identifier'])};")
    emit(f"    config.frontend_dist = {cpp_string(config['frontendDist'])};")
    emit(f"    config.bundle_icons = {cpp_strings(config['bundleIcons'])};")
    emit(f"    config.global_page_api = {'true' if config['globalPageApi'] else 'false'};")
    emit(f"    config.use_application_id = {'true' if config['useApplicationId'] else 'false'};")
    emit("    return config;")
    emit("}")
    emit("")
    emit("PackageText package_text()")
    emit("{")
    emit(f"    return {{ {cpp_string(package['version'])}, {cpp_string(package['authors'])},")
    emit(f"        {cpp_string(package['description'])}, {cpp_string(package['crateName'])} }};")
    emit("}")
    emit("")
    emit("fw::EmbeddedAssets embedded_assets()")
    emit("{")
    emit("    fw::EmbeddedAssets assets;")
    emit(f"    assets.assets.emplace({cpp_string(PAGE_PATH)}, index_page);")
    emit("    return assets;")
    emit("}")
    emit("")
    emit("fw::WindowIcon default_icon()")
    emit("{")
    emit(f"    return {{ {ICON_SIZE}, {ICON_SIZE}, icon_pixels }};")
    emit("}")
    emit("")
    emit("fw::Authority authority()")
    emit("{")
    emit("    fw::Authority authority;")
    order = [APP_MANIFEST, "core"] + sorted(n for n in manifests if n not in (APP_MANIFEST, "core"))
    for name in order:
        manifest = manifests[name]
        emit("    {")
        emit(f"        auto& manifest = authority.manifests[{cpp_string(name)}];")
        if manifest["default"] is not None:
            emit(f"        manifest.default_set = fw::PermissionSet {{ \"default\", \"\", "
                 f"{cpp_strings(manifest['default'])} }};")
        for identifier in sorted(manifest["permissions"]):
            allow, deny = manifest["permissions"][identifier]
            emit(f"        add_permission(manifest, {cpp_string(identifier)}, {cpp_strings(allow)}, "
                 f"{cpp_strings(deny)});")
        emit("    }")
    emit("")
    emit(f"    const std::vector<std::string> windows = {cpp_strings(capability['windows'])};")
    emit(f"    const std::vector<std::string> webviews = {cpp_strings(capability['webviews'])};")
    names = []
    for index, context in enumerate(contexts):
        if context is None:
            names.append("local")
            emit("    const fw::ExecutionContext local { fw::ExecutionContext::Kind::Local, {} };")
        else:
            names.append(f"remote_{index}")
            scheme, hostname, port = context
            emit(f"    const fw::ExecutionContext remote_{index} {{ fw::ExecutionContext::Kind::Remote, "
                 f"{{ {cpp_string(scheme)}, {cpp_string(hostname)}, {cpp_string(port)} }} }};")
    emit("    auto entry = [&](const fw::ExecutionContext& context) {")
    emit("        return fw::ResolvedCommand { std::nullopt, context, windows, webviews };")
    emit("    };")
    for table_name, table in (("allowed", allowed), ("denied", denied)):
        for key in sorted(table):
            entries = ", ".join(f"entry({names[i]})" for i in table[key])
            emit(f"    authority.{table_name}[{cpp_string(key)}] = {{ {entries} }};")
    emit("    authority.has_app_manifest = true;")
    emit("    return authority;")
    emit("}")
    emit("")
    emit("}")
    emit("")
    emit("namespace kavlo {")
    emit("")
    emit("std::span<const std::string_view> framework_command_keys() { return generated::framework_keys; }")
    emit("")
    emit("}")
    return "\n".join(out) + "\n"


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--source-dir", required=True)
    parser.add_argument("--out", required=True)
    parser.add_argument("--panel-host", required=True)
    parser.add_argument("--second-host", required=True)
    parser.add_argument("--maker-domain", required=True)
    parser.add_argument("--brotli", default="")
    args = parser.parse_args()

    try:
        config = load(args.source_dir, "config.json")
        package = load(args.source_dir, "package.json")
        app = load(args.source_dir, "app-commands.json")
        core = load(args.source_dir, "core-manifests.json")
        capability = load(args.source_dir, "capability.json")
        if app["manifest"] != APP_MANIFEST:
            raise ManifestError(f"the application's manifest must be named {APP_MANIFEST!r}")
        hosts = {"PANEL_HOST": args.panel_host, "SECOND_HOST": args.second_host, "MAKER_DOMAIN": args.maker_domain}
        manifests = build_manifests(app, core)
        contexts = execution_contexts(capability, hosts)
        allowed, denied = resolve(manifests, capability, contexts)
        with open(os.path.join(args.source_dir, "index.html"), "rb") as f:
            page = f.read()
        text = write_cpp(config, package, manifests, capability, contexts, allowed, denied,
                         compress(page, args.brotli), icon_pixels())
    except (OSError, KeyError, ValueError, ManifestError) as error:
        sys.exit(f"generate.py: {error}")

    temporary = args.out + ".tmp"
    with open(temporary, "w", encoding="utf-8") as f:
        f.write(text)
    os.replace(temporary, args.out)


if __name__ == "__main__":
    main()
