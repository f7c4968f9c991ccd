"""Lays out the Windows programs with everything they load, and zips the folder.

Each program's and plug-in's imports are followed, through the DLLs they bring: a DLL is taken
from the given folders and put beside the programs, or is one of the system's, which MinGW's
import libraries name. Any other is an error, so that nothing is left to the search path.

The zip carries them without their debug sections and symbol tables. Those go into ZIP's name
with "-symbols" added, one FILE.debug for each FILE at the same place in the folder, which the
stripped file names: unpacked over the programs' folder, they let gdb and addr2line read a crash
report.

    pack.py --output ZIP --objdump OBJDUMP --objcopy OBJCOPY --system-libraries DIR
            --dlls DIR... --plugins DIR --assets DIR [--extra NAME]... PROGRAM...
"""
import argparse
import hashlib
import json
import os
import pathlib
import re
import shutil
import subprocess
import zipfile

PLUGIN_KINDS = ["platforms", "imageformats", "tls", "networkinformation", "styles"]


def imports(objdump, path):
    listing = subprocess.run([objdump, "-p", str(path)], check=True, capture_output=True, text=True)
    return re.findall(r"DLL Name: (\S+)", listing.stdout)


def has_debug_sections(objdump, path):
    listing = subprocess.run([objdump, "-h", str(path)], check=True, capture_output=True, text=True)
    return re.search(r"^\s*\d+\s+\.debug_", listing.stdout, re.MULTILINE) is not None


def strip(objdump, objcopy, folder, symbols):
    """Moves the debug sections and the symbol table of each program and library under `folder`
    to `symbols`."""
    for path in sorted(folder.rglob("*")):
        if path.suffix.lower() not in (".exe", ".dll") or not has_debug_sections(objdump, path):
            continue
        debug = symbols / path.relative_to(folder).with_name(path.name + ".debug")
        debug.parent.mkdir(parents=True, exist_ok=True)
        subprocess.run([objcopy, "--only-keep-debug", str(path), str(debug)], check=True)
        subprocess.run([objcopy, "--strip-all", f"--add-gnu-debuglink={debug}", str(path)],
                       check=True)


def write_zip(path, folder):
    path.unlink(missing_ok=True)
    with zipfile.ZipFile(path, "w", zipfile.ZIP_DEFLATED) as archive:
        for item in sorted(folder.rglob("*")):
            archive.write(item, pathlib.Path(folder.name) / item.relative_to(folder))


def system_names(folder):
    names = set()
    for library in pathlib.Path(folder).glob("lib*.a"):
        names.add(library.name[3:-2].lower() + ".dll")
    return names


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--output", required=True)
    parser.add_argument("--objdump", required=True)
    parser.add_argument("--objcopy", required=True)
    parser.add_argument("--system-libraries", required=True)
    parser.add_argument("--dlls", nargs="+", required=True)
    parser.add_argument("--plugins", required=True)
    parser.add_argument("--assets")
    parser.add_argument("--extra", action="append", default=[])
    parser.add_argument("programs", nargs="+")
    args = parser.parse_args()

    zip_path = pathlib.Path(args.output)
    folder = zip_path.with_suffix("")
    symbols_path = zip_path.with_name(zip_path.stem + "-symbols.zip")
    symbols = zip_path.parent / "symbols" / folder.name
    for old in (folder, symbols):
        shutil.rmtree(old, ignore_errors=True)
    folder.mkdir(parents=True)
    symbols.mkdir(parents=True)

    available = {}
    for directory in args.dlls:
        for dll in pathlib.Path(directory).glob("*.dll"):
            available.setdefault(dll.name.lower(), dll)
    system = system_names(args.system_libraries)

    pending = []
    for program in args.programs:
        shutil.copy2(program, folder)
        pending.append(folder / pathlib.Path(program).name)
    for kind in PLUGIN_KINDS:
        source = pathlib.Path(args.plugins) / kind
        if source.is_dir():
            (folder / kind).mkdir()
            for plugin in sorted(source.glob("*.dll")):
                shutil.copy2(plugin, folder / kind)
                pending.append(folder / kind / plugin.name)
    for name in args.extra:
        if name.lower() not in available:
            raise SystemExit(f"{name} is in none of the DLL folders")
        pending.append(folder / name)
        shutil.copy2(available[name.lower()], folder / name)

    taken = {path.name.lower() for path in pending if path.parent == folder}
    while pending:
        path = pending.pop()
        for name in imports(args.objdump, path):
            key = name.lower()
            if key in taken or key in system or key.startswith(("api-ms-win-", "ext-ms-")):
                continue
            if key not in available:
                raise SystemExit(f"{path.name} loads {name}, which is in none of the DLL folders")
            shutil.copy2(available[key], folder / available[key].name)
            taken.add(key)
            pending.append(folder / available[key].name)

    # Qt looks for its plug-ins and files beside the program, not where it was built.
    (folder / "qt.conf").write_text("[Paths]\nPrefix = .\nPlugins = .\n")
    if args.assets:
        shutil.copytree(args.assets, folder / "assets")
    # The build writes the manifest beside the core; it has to name this core. The zip's names the
    # stripped one, in the same form.
    core = pathlib.Path(next(p for p in args.programs if p.endswith("KestruneCore.exe")))
    manifest = json.loads((core.parent / "manifest.json").read_text())
    if manifest.get("coreSha256") != hashlib.sha256(core.read_bytes()).hexdigest():
        raise SystemExit(f"{core.parent / 'manifest.json'} names another core")
    strip(args.objdump, args.objcopy, folder, symbols)
    stripped = hashlib.sha256((folder / core.name).read_bytes()).hexdigest()
    (folder / "manifest.json").write_text(json.dumps({"coreSha256": stripped}) + "\n")

    write_zip(zip_path, folder)
    write_zip(symbols_path, symbols)
    print(f"{zip_path}: {sum(1 for _ in folder.rglob('*') if _.is_file())} files; "
          f"{symbols_path.name}: {sum(1 for _ in symbols.rglob('*') if _.is_file())}")


if __name__ == "__main__":
    main()
