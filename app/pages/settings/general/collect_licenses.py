#!/usr/bin/env python3
"""collect_licenses.py FOLDER ENGINE: writes the lists of outside components and their licence texts.

The texts come from the copyright files of the packages that the build uses, and for the JavaScript
engine from that of its unpacked source package in the folder ENGINE.
"""

import re
import sys
from pathlib import Path

SHARED = {
    "Boost": "libboost1.81-dev",
    "fmt": "libfmt-dev",
    "IPFire Location": "libloc-database",
    "libarchive": "libarchive-dev",
    "libmaxminddb": "libmaxminddb-dev",
    "libsodium": "libsodium-dev",
    "LibYAML": "libyaml-dev",
    "OpenSSL": "libssl-dev",
    "PCRE2": "libpcre2-dev",
    "RE2": "libre2-dev",
    "SQLite": "libsqlite3-dev",
    "tl-expected": "libexpected-dev",
}
LISTS = {
    "app": SHARED | {"QuickJS": "quickjs", "XCB": "libxcb1-dev", "ZBar": "libzbar-dev"},
    "core": SHARED | {
        "Brotli": "libbrotli-dev",
        "ldns": "libldns-dev",
        "libpsl": "libpsl-dev",
        "nghttp2": "libnghttp2-dev",
        "protozero": "libprotozero-dev",
        "zlib": "zlib1g-dev",
        "Zstandard": "libzstd-dev",
    },
    "toolkit": {
        "Inter": "fonts-inter",
        "ISO flags": "iso-flags-svg",
        "Qt Base": "qt6-base-dev",
    },
}
# Beyond this a file lists the holders of thousands of sources, and only its main entry is shown.
LONGEST_WHOLE_FILE = 40_000


def main_entry(stanzas):
    entry = next((s for s in stanzas if s.startswith("Files:")), "")
    terms = [s for s in stanzas if s.startswith("License:")]
    names = " ".join(re.findall(r"(?m)^License: (.*)", entry)).replace(",", " ").split()
    return [stanzas[0], entry] + [s for s in terms if s.split()[1] in names]


def license_text(package):
    source = Path("/usr/share/doc", package, "copyright")
    if package == "quickjs":
        source = Path(sys.argv[2], "debian", "copyright")
    if not source.exists():
        return ""
    text = source.read_text(encoding="utf-8", errors="replace")
    stanzas = re.split(r"\n\s*\n", text)
    if len(text) > LONGEST_WHOLE_FILE:
        stanzas = main_entry(stanzas)
    text = "\n\n".join(s for s in stanzas if not re.match(r"Files:\s+debian/", s))
    text = re.sub(r"(?m)^(Format:.*|Files-Excluded:.*(\n .*)*|Files: \*|\s+\.)$", "", text)
    text = re.sub(r"(?m)^(?=[A-Z][\w-]+:( |$))", "\n", text)
    for name in sorted(set(re.findall(r"/usr/share/common-licenses/([\w.-]*\w)", text))):
        common = Path("/usr/share/common-licenses", name)
        if common.exists():
            text += "\n\n" + common.read_text(encoding="utf-8")
    return re.sub(r"(?m)^[ \t\f]+", "", text)


def write(path, text):
    if not path.exists() or path.read_text(encoding="utf-8") != text:
        path.write_text(text, encoding="utf-8")
    print(path)


def main():
    folder = Path(sys.argv[1])
    folder.mkdir(parents=True, exist_ok=True)
    packages = {}
    for name, components in LISTS.items():
        write(folder / f"{name}.list", "\n".join(sorted(components, key=str.lower)))
        packages |= components
    for name, package in packages.items():
        write(folder / f"{name}.txt", license_text(package))


main()
