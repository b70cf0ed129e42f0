#!/usr/bin/env python3
"""Writes a program's man page and bash completion from its own --help text.

    help_pages.py --program build/tools/midi/quavix-midi --name quavix-midi \
        --summary "what it does" --man OUT/quavix-midi.1 --completion OUT/quavix-midi

The help text is the one description of a command line, so both are made
from it at build time and never drift from it. Read from the text:
- synopsis: the lines from "usage:" up to the first line that is no usage;
- commands: "usage: NAME COMMAND ..." lines whose COMMAND is a lower-case word;
- options: those of the synopsis and of the option list, by command where a
  command's usage block names them;
- choices: "--option a|b|c" completes a, b and c after --option.
A program whose --help prints no usage (an older build) gets a page that
says so, and a completion of file names.
"""

import argparse
import re
import subprocess
import sys

OPTION = re.compile(r"(?<![\w-])(--[a-z][a-z0-9-]*|-[a-zA-Z])(?![\w-])")
CHOICES = re.compile(r"(--[a-z][a-z0-9-]*)[ =]([a-z0-9]+(?:\|[a-z0-9]+)+)")
COMMAND = re.compile(r"^usage: (\S+) ([a-z][a-z-]*)\b")


def run(program, *args):
    try:
        done = subprocess.run([program, *args], stdin=subprocess.DEVNULL, capture_output=True, text=True,
                              timeout=30, check=False)
    except (OSError, subprocess.TimeoutExpired):
        return ""
    return done.stdout


def blocks_by_command(name, text):
    """Splits the help text into the part before any command and one part per command."""
    blocks = {"": []}
    current = ""
    for line in text.splitlines():
        match = COMMAND.match(line)
        if match and match.group(1) == name:
            current = match.group(2)
            blocks.setdefault(current, [])
        elif line.startswith("usage:"):
            current = ""
        blocks[current].append(line)
    return {command: "\n".join(lines) for command, lines in blocks.items()}


def options_of(text):
    """The options of the synopsis and of the option list (a line that opens
    with an option, up to the two blanks before its words); an option named
    in running text is no option of this command."""
    seen = []
    for line in text.splitlines():
        stripped = line.strip()
        if line.startswith("usage:"):
            part = line
        elif stripped.startswith("-"):
            part = re.split(r"(?<=\S)\s{2,}", stripped, maxsplit=1)[0] if "  " in stripped else stripped
        else:
            continue
        for option in OPTION.findall(part):
            if option not in seen:
                seen.append(option)
    return seen


def choices_of(text):
    return {option: values.split("|") for option, values in CHOICES.findall(text)}


def roff(text):
    """Escapes text for a no-fill block of a man page."""
    lines = []
    for line in text.splitlines():
        line = line.replace("\\", "\\e").replace("-", "\\-")
        if line.startswith((".", "'")):
            line = "\\&" + line
        lines.append(line)
    return "\n".join(lines)


def man_page(name, summary, help_text, version):
    # "usage: NAME ..." and the lines under it that begin with NAME too.
    usage = []
    for line in help_text.splitlines():
        if line.startswith("usage: "):
            usage.append(line[len("usage: "):])
        elif usage and line.startswith(" ") and line.strip().startswith(name + " "):
            usage.append(line.strip())
    page = [
        f'.TH "{name.upper()}" 1 "" "{version}" "User Commands"',
        ".SH NAME",
        f"{name} \\- {roff(summary)}",
    ]
    if usage:
        page += [".SH SYNOPSIS", ".nf", roff("\n".join(usage)), ".fi",
                 ".SH DESCRIPTION", "The text of", f".B {name} \\-\\-help:", ".PP", ".nf", roff(help_text), ".fi"]
    else:
        page += [".SH DESCRIPTION", f"This build of {name} prints no usage with \\-\\-help."]
    return "\n".join(page) + "\n"


def completion(name, help_text):
    function = "_" + re.sub(r"[^A-Za-z0-9]", "_", name)
    blocks = blocks_by_command(name, help_text)
    commands = [command for command in blocks if command]
    choices = choices_of(help_text)
    out = [f"# bash completion for {name}, made from its --help text", f"{function}() {{",
           '  local cur=${COMP_WORDS[COMP_CWORD]} prev=""',
           '  [ "$COMP_CWORD" -gt 0 ] && prev=${COMP_WORDS[COMP_CWORD-1]}',
           '  case "$prev" in']
    for option, values in sorted(choices.items()):
        out.append(f'    {option}) COMPREPLY=($(compgen -W "{" ".join(values)}" -- "$cur")); return ;;')
    out.append("  esac")
    # Every program takes --help and --version (the one command-line convention).
    top = list(dict.fromkeys(options_of(blocks[""]) + ["--help", "--version"]))
    out.append(f'  local options="{" ".join(top)}"')
    if commands:
        out.append('  if [ "$COMP_CWORD" -eq 1 ] && [[ $cur != -* ]]; then')
        out.append(f'    COMPREPLY=($(compgen -W "{" ".join(commands)}" -- "$cur")); return')
        out.append("  fi")
        out.append('  case "${COMP_WORDS[1]}" in')
        for command in commands:
            own = options_of(blocks[command]) + ["--help"]
            out.append(f'    {command}) options="{" ".join(dict.fromkeys(own))}" ;;')
        out.append("  esac")
    # File names may hold blanks: split compgen's answer at line ends only.
    out += ['  if [[ $cur == -* ]]; then', '    COMPREPLY=($(compgen -W "$options" -- "$cur")); return', "  fi",
            "  local IFS=$'\\n'", '  COMPREPLY=($(compgen -f -- "$cur"))', "}",
            f"complete -o filenames -F {function} {name}"]
    return "\n".join(out) + "\n"


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--program", required=True)
    parser.add_argument("--name", required=True)
    parser.add_argument("--summary", required=True, help="the NAME line's words after the dash")
    parser.add_argument("--man", required=True)
    parser.add_argument("--completion", required=True)
    given = parser.parse_args()
    help_text = run(given.program, "--help")
    if not help_text.startswith("usage:"):
        print(f"help_pages.py: {given.name} --help prints no usage; its pages say so", file=sys.stderr)
        help_text = ""
    version = run(given.program, "--version").strip().split(" (")[0]
    if not version.startswith(given.name):
        version = given.name
    with open(given.man, "w", encoding="utf-8") as page:
        page.write(man_page(given.name, given.summary, help_text, version))
    with open(given.completion, "w", encoding="utf-8") as script:
        script.write(completion(given.name, help_text))


if __name__ == "__main__":
    main()
