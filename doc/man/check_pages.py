#!/usr/bin/env python3
"""Checks that the manual pages say what the code does.

  check_pages.py synopsis MANDOC HEADER PAGE...
      The function prototypes in the pages' rendered SYNOPSIS sections are
      exactly the header's declarations, every function of the header has a
      page that names it, and each page's SYNOPSIS holds the functions its
      NAME section names.

  check_pages.py results MANDOC HEADER PAGE...
      Every "NAME (N)" that a page gives is a result code of the header with
      that number, and the pages that list the codes (olvadi.3 and
      olvadi_result_text.3) give every code with its own text.

  check_pages.py options MANDOC PAGE PROGRAM
      The options the page shows are exactly the ones that `PROGRAM --help`
      prints; for a program with subcommands (a "Subcommands:" list in its
      help), the options of each subcommand's SYNOPSIS line are exactly those
      of `PROGRAM SUBCOMMAND --help`, less -h and --help.

Pages are rendered with `mandoc -T ascii`, whose overstrikes tell bold text
(.Nm, .Fl, .Cm) from the rest; option names are the bold words that start
with a dash. Prints what differs and exits 1 on any difference.
"""
import re
import subprocess
import sys


def render(mandoc, page):
    """The page as lines of (character, bold) pairs."""
    out = subprocess.run([mandoc, "-T", "ascii", "-O", "width=400", page], check=True,
                         capture_output=True).stdout.decode("ascii", "replace")
    lines = []
    for raw in out.split("\n"):
        line = []
        i = 0
        while i < len(raw):
            # "c\bc" is a bold c, "_\bc" an underlined one.
            strikes = [raw[i]]
            while i + 2 < len(raw) and raw[i + 1] == "\b":
                i += 2
                strikes.append(raw[i])
            i += 1
            line.append((strikes[-1], len(strikes) > 1 and strikes[0] == strikes[-1]))
        lines.append(line)
    return lines


def text_of(line):
    return "".join(c for c, _ in line)


def sections(lines):
    """Section name -> its lines (without the heading)."""
    result = {}
    current = None
    for line in lines:
        text = text_of(line)
        if text and not text[0].isspace():
            current = text.strip()
            result.setdefault(current, [])
        elif current is not None:
            result[current].append(line)
    return result


def bold_words(line):
    words = []
    word = ""
    for c, bold in line:
        if bold and not c.isspace():
            word += c
        else:
            if word:
                words.append(word)
            word = ""
    if word:
        words.append(word)
    return words


def canonical(prototype):
    """One spelling per prototype: single spaces, none around * ( ) , ;"""
    text = " ".join(prototype.split())
    text = re.sub(r"\s*([*(),;])\s*", r"\1", text)
    return text.rstrip(";")


def header_prototypes(path):
    """Function name -> canonical prototype, from OLVADI_API declarations and
    the static inline functions of the header."""
    text = open(path, encoding="utf-8").read()
    found = {}
    for match in re.finditer(r"^OLVADI_API\s+([^;]*?\))\s*;", text, re.M | re.S):
        declaration = match.group(1)
        name = re.search(r"(\w+)\s*\(", declaration).group(1)
        found[name] = canonical(declaration)
    for match in re.finditer(r"^(static\s+inline\s+[^;{]*?\))\s*\{", text, re.M | re.S):
        declaration = match.group(1)
        name = re.search(r"(\w+)\s*\(", declaration).group(1)
        found[name] = canonical(declaration)
    return found


def page_prototypes(mandoc, page):
    """(names from NAME, {function: canonical prototype} from SYNOPSIS)."""
    parts = sections(render(mandoc, page))
    name_text = " ".join(text_of(line) for line in parts.get("NAME", []))
    names = [n.strip() for n in re.split(r"\s+-\s+", name_text.strip(), maxsplit=1)[0].split(",")]
    synopsis = " ".join(text_of(line) for line in parts.get("SYNOPSIS", []))
    synopsis = re.sub(r"#include\s*<[^>]*>", " ", synopsis)
    prototypes = {}
    for statement in synopsis.split(";"):
        if "(" not in statement:
            continue
        name = re.search(r"(\w+)\s*\(", statement).group(1)
        prototypes[name] = canonical(statement)
    return names, prototypes


def check_synopsis(mandoc, header, pages):
    declared = header_prototypes(header)
    problems = []
    if not declared:
        problems.append(f"{header}: no declarations found")
    documented = set()
    for page in pages:
        names, prototypes = page_prototypes(mandoc, page)
        for function, prototype in prototypes.items():
            if function not in declared:
                problems.append(f"{page}: SYNOPSIS has {function}, which {header} does not declare")
            elif prototype != declared[function]:
                problems.append(f"{page}: {function}: the page has\n    {prototype}\n  {header} has\n    {declared[function]}")
        for function in names:
            if function in declared:
                if function not in prototypes:
                    problems.append(f"{page}: NAME has {function} but SYNOPSIS has no prototype of it")
                else:
                    documented.add(function)
    for function in sorted(set(declared) - documented):
        problems.append(f"{function}: no page names it in NAME with its prototype in SYNOPSIS")
    return problems


def header_results(path):
    """Code name -> (number, text), from the header's list of results."""
    text = open(path, encoding="utf-8").read()
    return {m.group(1): (int(m.group(2)), m.group(3))
            for m in re.finditer(r'X\((OLVADI_\w+), (\d+), "([^"]*)"\)', text)}


def check_results(mandoc, header, pages):
    results = header_results(header)
    problems = [] if results else [f"{header}: no result codes found"]
    for page in pages:
        text = " ".join(" ".join(text_of(line).split()) for line in render(mandoc, page))
        for name, number in re.findall(r"\b(OLVADI_\w+) \((\d+)\)", text):
            if name not in results:
                problems.append(f"{page}: {name} ({number}) is not a result code of {header}")
            elif int(number) != results[name][0]:
                problems.append(f"{page}: {name} ({number}), but {header} gives it {results[name][0]}")
        base = page.rsplit("/", 1)[-1]
        for name, (number, sentence) in results.items():
            if base == "olvadi.3":
                listed = f'{name} ({number}) "{sentence}".' in text
            elif base == "olvadi_result_text.3":
                listed = f"{name} {number} {sentence}" in text
            else:
                continue
            if not listed:
                problems.append(f'{page} does not list {name} ({number}) with its text "{sentence}"')
    return problems


def help_text(command):
    result = subprocess.run(command, capture_output=True, text=True)
    if result.returncode != 0:
        raise SystemExit(f"{' '.join(command)} exited {result.returncode}:\n{result.stderr}")
    return result.stdout


def help_options(text):
    """Options printed at the start of help lines: '  -h,--help', '  --port P', '  --config.file=FILE'."""
    options = set()
    for line in text.splitlines():
        match = re.match(r"^\s+(-[\w.-]+(?:\s*,\s*-[\w.-]+)*)", line)
        if match:
            options.update(o.strip() for o in match.group(1).split(","))
    return options


def help_subcommands(text):
    found = []
    in_list = False
    for line in text.splitlines():
        if re.match(r"^\S.*:$", line):
            in_list = line == "Subcommands:"
            continue
        match = re.match(r"^\s+([a-z][\w-]*)\s", line)
        if in_list and match:
            found.append(match.group(1))
        elif in_list and not line.strip():
            in_list = False
    return found


def is_option(word):
    return re.match(r"^--?[A-Za-z][\w.-]*$", word) is not None


def check_options(mandoc, page, program):
    lines = render(mandoc, page)
    parts = sections(lines)
    on_page = {w for line in lines for w in bold_words(line) if is_option(w)}
    main_help = help_text(program + ["--help"])
    printed = help_options(main_help)
    subcommands = help_subcommands(main_help)
    sub_printed = {}
    for sub in subcommands:
        sub_printed[sub] = help_options(help_text(program + [sub, "--help"]))
        printed |= sub_printed[sub]

    problems = []
    for option in sorted(on_page - printed):
        problems.append(f"{page} shows {option}, which --help does not print")
    for option in sorted(printed - on_page):
        problems.append(f"--help prints {option}, which {page} does not show")

    if subcommands:
        # SYNOPSIS lines: each starts with the program's name in bold.
        name = page.rsplit("/", 1)[-1].rsplit(".", 1)[0]
        forms = []
        for line in parts.get("SYNOPSIS", []):
            words = bold_words(line)
            if words and words[0] == name:
                forms.append(words[1:])
            elif forms:
                forms[-1].extend(words)
        shown = {}
        for words in forms:
            commands = [w for w in words if not is_option(w)]
            if not commands:
                continue
            at = words.index(commands[0])
            shown.setdefault(commands[0], set()).update(w for w in words[at + 1:] if is_option(w))
        help_only = {"-h", "--help"}
        for sub in subcommands:
            if sub not in shown:
                problems.append(f"{page}: SYNOPSIS has no line for {sub}")
                continue
            expected = sub_printed[sub] - help_only
            if shown[sub] != expected:
                problems.append(f"{page}: SYNOPSIS gives {sub} the options {sorted(shown[sub])}, "
                                f"'{sub} --help' prints {sorted(expected)}")
        for extra in sorted(set(shown) - set(subcommands)):
            problems.append(f"{page}: SYNOPSIS has a command {extra} that --help does not list")
    return problems


def main(argv):
    if len(argv) >= 4 and argv[1] == "synopsis":
        problems = check_synopsis(argv[2], argv[3], argv[4:])
    elif len(argv) >= 4 and argv[1] == "results":
        problems = check_results(argv[2], argv[3], argv[4:])
    elif len(argv) >= 5 and argv[1] == "options":
        problems = check_options(argv[2], argv[3], argv[4:])
    else:
        print(__doc__, file=sys.stderr)
        return 64
    for problem in problems:
        print(problem)
    if problems:
        return 1
    print("pages agree")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
