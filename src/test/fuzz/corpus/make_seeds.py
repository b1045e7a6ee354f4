#!/usr/bin/env python3
"""Writes the seed corpus of the fuzz targets into the directories beside it.

The seeds are checked in; run this again only to change them. Files found by
fuzzing (crash-*, regression-*) are kept: only the seed-* files are rewritten.
"""

import io
import os
import struct
import zipfile
import zlib

HERE = os.path.dirname(os.path.abspath(__file__))

# The front of an executable, without any zip signature in it.
ELF_PREFIX = b"\x7fELF\x02\x01\x01\x00" + bytes(range(16, 200)) * 2
KEY = b"0123456789abcdef0123456789abcdef"


def write(target, name, data):
    directory = os.path.join(HERE, target)
    os.makedirs(directory, exist_ok=True)
    with open(os.path.join(directory, "seed-" + name), "wb") as f:
        f.write(data)


def python_zip(entries, comment=b""):
    """entries: (name, data, compress_type, external_attr)."""
    buffer = io.BytesIO()
    with zipfile.ZipFile(buffer, "w") as archive:
        for name, data, method, attributes in entries:
            info = zipfile.ZipInfo(name, date_time=(2020, 1, 1, 0, 0, 0))
            info.compress_type = method
            info.external_attr = attributes
            archive.writestr(info, data)
        archive.comment = comment
    return buffer.getvalue()


def raw_deflate(data):
    compressor = zlib.compressobj(9, zlib.DEFLATED, -15)
    return compressor.compress(data) + compressor.flush()


def hand_zip(entries, zip64=False, comment=b"", descriptor_signature=True):
    """A zip written byte by byte.

    entries: (name, data, deflate, data_descriptor). Entries with a data
    descriptor carry zero sizes in their local header.
    """
    local = b""
    central = b""
    for name, data, deflate, descriptor in entries:
        name = name.encode()
        stored = raw_deflate(data) if deflate else data
        method = 8 if deflate else 0
        flags = 0x8 if descriptor else 0
        crc = zlib.crc32(data)
        offset = len(local)
        sizes = (0, 0, 0) if descriptor else (crc, len(stored), len(data))
        local += struct.pack("<IHHHHHIIIHH", 0x04034B50, 20, flags, method, 0,
                             0x21, *sizes, len(name), 0)
        local += name + stored
        if descriptor:
            if descriptor_signature:
                local += struct.pack("<I", 0x08074B50)
            local += struct.pack("<III", crc, len(stored), len(data))
        central += struct.pack("<IHHHHHHIIIHHHHHII", 0x02014B50, 20, 20, flags,
                               method, 0, 0x21, crc, len(stored), len(data),
                               len(name), 0, 0, 0, 0, 0o100644 << 16, offset)
        central += name
    count = len(entries)
    end = b""
    if zip64:
        zip64_offset = len(local) + len(central)
        end += struct.pack("<IQHHIIQQQQ", 0x06064B50, 44, 45, 45, 0, 0, count,
                           count, len(central), len(local))
        end += struct.pack("<IIQI", 0x07064B50, 0, zip64_offset, 1)
        end += struct.pack("<IHHHHIIH", 0x06054B50, 0xFFFF, 0xFFFF, 0xFFFF,
                           0xFFFF, 0xFFFFFFFF, 0xFFFFFFFF, len(comment))
    else:
        end += struct.pack("<IHHHHIIH", 0x06054B50, 0, 0, count, count,
                           len(central), len(local), len(comment))
    return local + central + end + comment


def zip_seeds():
    install = [
        ("A-server.jar", b"PK fake jar " * 20, zipfile.ZIP_STORED, 0o100644 << 16),
        ("build-runfiles", b"#!/bin/sh\nexit 0\n", zipfile.ZIP_DEFLATED,
         0o100755 << 16),
        ("embedded_tools/", b"", zipfile.ZIP_STORED, (0o40755 << 16) | 0x10),
        ("embedded_tools/jdk/bin/java", b"\x7fELF" + b"\0" * 300,
         zipfile.ZIP_DEFLATED, 0o100755 << 16),
        ("install_base_key", KEY, zipfile.ZIP_STORED, 0o100644 << 16),
    ]
    plain = python_zip(install)
    write("zip", "install-archive.zip", plain)
    write("zip", "install-archive-behind-elf.zip", ELF_PREFIX + plain)
    write("zip", "deflated-key-behind-elf.zip",
          ELF_PREFIX + python_zip([("server.jar", b"jar" * 100,
                                    zipfile.ZIP_DEFLATED, 0),
                                   ("install_base_key", KEY + b"\n",
                                    zipfile.ZIP_DEFLATED, 0)]))
    write("zip", "comment-with-end-signature.zip",
          ELF_PREFIX + python_zip(install[:2],
                                  comment=b"note PK\x05\x06 inside"))
    write("zip", "zip64-behind-elf.zip",
          ELF_PREFIX + hand_zip([("a.txt", b"zip64 " * 30, True, False),
                                 ("install_base_key", KEY, False, False)],
                                zip64=True))
    write("zip", "data-descriptors.zip",
          ELF_PREFIX + hand_zip([("stored", b"stored data", False, True),
                                 ("deflated", b"deflated " * 40, True, True)]))
    write("zip", "data-descriptors-unsigned.zip",
          hand_zip([("d", b"x" * 64, True, True), ("e", b"", False, True)],
                   descriptor_signature=False))
    # Inflates past the first sizes of the inflate buffer.
    write("zip", "large-deflated-entry.zip",
          python_zip([("big", b"\0" * 600000, zipfile.ZIP_DEFLATED, 0),
                      ("install_base_key", KEY, zipfile.ZIP_DEFLATED, 0)]))
    write("zip", "empty-central-directory.zip",
          ELF_PREFIX + struct.pack("<IHHHHIIH", 0x06054B50, 0, 0, 0, 0, 0, 0, 0))
    # Central-directory order differs from the order of the local headers.
    archive = bytearray(hand_zip([("first", b"1" * 10, False, False),
                                  ("second", b"2" * 20, True, False)]))
    write("zip", "reordered.zip", bytes(swap_central_entries(archive)))
    # The launcher's visitor ends the process on these.
    write("zip", "unsafe-entry-name.zip",
          python_zip([("../outside", b"x", zipfile.ZIP_STORED, 0)]))
    write("zip", "short-install-key.zip",
          ELF_PREFIX + python_zip([("install_base_key", b"abc",
                                    zipfile.ZIP_DEFLATED, 0)]))


def swap_central_entries(archive):
    """Swaps the two central-directory records of a two-entry archive."""
    (cd_size, cd_offset) = struct.unpack_from("<II", archive, len(archive) - 22 + 12)
    central = archive[cd_offset:cd_offset + cd_size]
    name_length = struct.unpack_from("<H", central, 28)[0]
    first = central[:46 + name_length]
    return archive[:cd_offset] + central[len(first):] + first + archive[cd_offset + cd_size:]


def rc_seeds():
    write("rc_file", "every-feature.rc",
          b"# a comment line\n"
          b"\n"
          b"startup --batch --output_base /tmp/o\n"
          b"build --jobs=4 --copt='-O2 -g' \"--define=a b\" # trailing comment\n"
          b"build x#y 'x#y' \"it's\" 'say \"hi\"' a\\ b \\#not \"\" ''\n"
          b"test --test_output=errors \\\n"
          b"  --test_arg=continued\r\n"
          b"common --color=yes \\\r\n"
          b"  --curses=no\r\n"
          b"   \t  \n"
          b"build 'unterminated quote #kept\n"
          b"import %workspace%/other.rc\n"
          b"\0"
          b"build --from_import\n"
          b"startup --host_jvm_args=-Xmx1g\n")
    write("rc_file", "relative-and-absolute-imports.rc",
          b"import other.rc\nimport ./other.rc\nbuild --after_imports\n"
          b"\0startup --max_idle_secs=5\n")
    write("rc_file", "import-loop.rc",
          b"import main.rc\n\0")
    write("rc_file", "import-loop-through-other.rc",
          b"build --a\nimport other.rc\n\0import main.rc\nbuild --b\n")
    write("rc_file", "invalid-imports.rc",
          b"import a.rc b.rc\n\0import\n")
    write("rc_file", "missing-import.rc",
          b"import %workspace%/does-not-exist.rc\n")
    write("rc_file", "backslash-at-end.rc",
          b"build --a \\\nbuild 'q\\'x' \"d\\\"q\" end\\")


def command_line_seeds():
    lines = {
        "plain.args": ["velto", "build", "//a:b"],
        "after-command.args": ["velto", "--batch", "build", "//a:b", "--nobatch"],
        "two-word-unary.args": ["velto", "--output_base", "/tmp/o", "build"],
        "dash-value.args": ["velto", "--host_jvm_args", "-Xmx1g",
                            "--host_jvm_args=-Xss1m", "--output_user_root=",
                            "build"],
        "every-switch.args": ["velto", "--deep_execroot", "--nodeep_execroot",
                              "--noblock_for_lock", "--host_jvm_debug",
                              "--batch_cpu_scheduling",
                              "--allow_configurable_attributes",
                              "--fatal_event_bus_exceptions",
                              "--experimental_oom_more_eagerly", "--watchfs",
                              "--nowrite_command_log", "--client_debug",
                              "--master_veltorc", "info"],
        "numbers.args": ["velto", "--io_nice_level=-3", "--max_idle_secs", "0",
                         "--connect_timeout_secs=120", "--command_port=65535",
                         "--experimental_oom_more_eagerly_threshold=90",
                         "version"],
        "bad-numbers.args": ["velto", "--io_nice_level=8",
                             "--connect_timeout_secs=0", "build"],
        "switch-with-value.args": ["velto", "--batch=yes", "build"],
        "missing-value.args": ["velto", "--output_base"],
        "unknown-option.args": ["velto", "--foo", "build"],
        "help.args": ["velto", "--batch", "-h"],
        "version.args": ["velto", "--batch", "--version", "--client_debug"],
        "version-and-command.args": ["velto", "--version", "info"],
        "own-rc-file.args": ["velto", "--veltorc=tools/more.rc",
                             "--nomaster_veltorc", "--install_base=rel",
                             "--host_javabase", "jdk", "info"],
        "invocation-policy-twice.args": ["velto", "--invocation_policy=",
                                         "--invocation_policy=x", "build"],
        "unknown-forms.args": ["velto", "--noblock_for_lock", "--block_for_lock",
                               "build"],
        "launcher-only.args": ["velto"],
    }
    for name, words in lines.items():
        write("command_line", name, "\0".join(words).encode())
    # After the first line feed: the user rc file.
    write("command_line", "with-user-rc.args",
          b"velto\0--max_idle_secs=7\0build\0//a\n"
          b"startup --batch --output_base\nstartup /o\n"
          b"build --jobs=2\nimport %workspace%/tools/more.rc\n")
    write("command_line", "rc-only-options-in-rc.args",
          b"velto\0info\nstartup --nomaster_veltorc --veltorc=x\n")


if __name__ == "__main__":
    zip_seeds()
    rc_seeds()
    command_line_seeds()
