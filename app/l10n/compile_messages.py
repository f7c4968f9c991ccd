"""Turns the message tables into C++: compile_messages.py OUTPUT_FOLDER en.json OTHER.json...

A table maps a key to a text. A text may hold one argument, written {name}. A text that depends on
a count is a map from plural category (one, few, many, other) to text. The first table is the
reference: it fixes the keys and their arguments, and the others may leave rows out.
"""

import json
import re
import sys
from pathlib import Path

CATEGORIES = ["one", "few", "many", "other"]
NUMBER_ARGUMENTS = {"count", "delay", "statusCode"}
CPP_KEYWORDS = {"auto", "delete"}
ARGUMENT = re.compile(r"\{(\w+)\}")


class TableError(Exception):
    pass


def refuse_repeats(pairs):
    rows = {}
    for key, value in pairs:
        if key in rows:
            raise TableError(f"{key}: repeated")
        rows[key] = value
    return rows


def forms_of(row):
    return row if isinstance(row, dict) else {"other": row}


def argument_of(row):
    match = ARGUMENT.search(forms_of(row)["other"])
    return match and match[1]


def check_row(key, row, reference):
    if key not in reference:
        raise TableError(f"{key}: unknown key")
    forms = forms_of(row)
    if "other" not in forms or not set(forms) <= set(CATEGORIES):
        raise TableError(f"{key}: needs the form 'other', and none but {CATEGORIES}")
    if not all(isinstance(text, str) and text.strip() for text in forms.values()):
        raise TableError(f"{key}: empty")
    argument = argument_of(reference[key])
    if len(forms) > 1 and argument != "count":
        raise TableError(f"{key}: only a count has plural forms")
    for category, text in forms.items():
        found = ARGUMENT.findall(text)
        if found != ([argument] if argument else []) and (found or category != "one"):
            raise TableError(f"{key}: takes {argument or 'no argument'}, but has {found}")


def read_table(path, reference=None):
    try:
        table = json.loads(path.read_text("utf-8"), object_pairs_hook=refuse_repeats)
        for key, row in table.items():
            check_row(key, row, reference or table)
        return table
    except (TableError, ValueError) as error:
        sys.exit(f"{path}: error: {error}")


def getter(index, key, row):
    name = key + "_" if key in CPP_KEYWORDS else key
    argument = argument_of(row)
    if not argument:
        return f"static QString {name}() {{ return text({index}); }}"
    kind = "qint64" if argument in NUMBER_ARGUMENTS else "const QString&"
    return f"static QString {name}({kind} {argument}) {{ return text({index}, {argument}); }}"


def literal(row):
    """The row's forms in the order of CATEGORIES, parted by U+0002; U+0001 marks the argument."""
    if row is None:
        return "nullptr"
    forms = [row.get(c, row["other"]) for c in CATEGORIES] if isinstance(row, dict) else [row]
    quoted = [json.dumps(form, ensure_ascii=False)[1:-1].replace("?", r"\?") for form in forms]
    return 'u"' + ARGUMENT.sub(r"\\001", r"\002".join(quoted)) + '"'


def write_if_changed(path, lines):
    """Leaves an unchanged file alone, so that editing a text does not recompile its readers."""
    text = "\n".join(lines) + "\n"
    if not path.exists() or path.read_text("utf-8") != text:
        path.write_text(text, "utf-8")


def main(output, *paths):
    reference = read_table(paths[0])
    keys = sorted(reference)
    tables = ["constexpr std::string_view kKeys[] = {", *(f'"{key}",' for key in keys), "};"]
    tables.append("constexpr MessageTable kTables[] = {")
    for path in paths:
        table = read_table(path, reference)
        tables += [f'{{"{path.stem}", {{', *(literal(table.get(key)) + "," for key in keys), "}},"]
    tables.append("};")

    output.mkdir(parents=True, exist_ok=True)
    write_if_changed(output / "message_getters.inc",
                     [f"static constexpr int kCount = {len(keys)};",
                      *(getter(index, key, reference[key]) for index, key in enumerate(keys))])
    write_if_changed(output / "message_tables.inc", tables)


if __name__ == "__main__":
    main(*map(Path, sys.argv[1:]))
