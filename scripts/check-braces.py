#!/usr/bin/env python3
"""Fails when a tracked C++ source has an if, else, for, while or do whose body has no braces.

The sources are clang-formatted, so this reads tokens, not a syntax tree: comments, strings,
character literals and preprocessor lines are skipped, the parentheses after the keyword are
matched, and what follows must open a block (the `while` of a do-while ends in `;` instead).
It reads every source in well under a second, where a compiler-based check parses each
translation unit with all its headers.
"""
import re
import subprocess
import sys
from pathlib import Path

KEYWORDS = {"if", "for", "while", "else", "do", "switch"}
TOKEN = re.compile(
    r"""
    (?P<raw>R"(?P<delim>[^()\\\s]{0,16})\((?:.|\n)*?\)(?P=delim)")
  | (?P<string>"(?:\\.|[^"\\\n])*")
  | (?P<char>'(?:\\.|[^'\\\n])*')
  | (?P<line_comment>//[^\n]*)
  | (?P<block_comment>/\*(?:.|\n)*?\*/)
  | (?P<word>[A-Za-z_][A-Za-z0-9_]*)
  | (?P<number>[0-9][0-9A-Za-z_.']*)
  | (?P<space>\s+)
  | (?P<punct>.)
    """,
    re.VERBOSE,
)


def tokens(text):
    """(kind, text, line) for each token that matters, preprocessor lines left out."""
    out = []
    line = 1
    at_line_start = True
    in_directive = False
    for m in TOKEN.finditer(text):
        kind = m.lastgroup
        value = m.group()
        if kind in ("raw", "string", "char"):
            kind = "literal"
        if kind == "space" or kind in ("line_comment", "block_comment"):
            newlines = value.count("\n")
            if newlines and in_directive:
                # A directive goes on after a backslash at the end of its line.
                if not out or out[-1][1] != "\\" or out[-1][2] != line:
                    in_directive = False
            if newlines:
                at_line_start = True
            line += newlines
            continue
        if at_line_start and value == "#":
            in_directive = True
        at_line_start = False
        if not in_directive:
            out.append((kind, value, line))
        elif value == "\\":
            out.append((kind, value, line))
        line += value.count("\n")
    return [t for t in out if t[1] != "\\"]


def skip_parens(toks, i):
    """The index after the parenthesised group that starts at toks[i], or None."""
    if i >= len(toks) or toks[i][1] != "(":
        return None
    depth = 0
    for j in range(i, len(toks)):
        if toks[j][1] == "(":
            depth += 1
        elif toks[j][1] == ")":
            depth -= 1
            if depth == 0:
                return j + 1
    return None


def check(path):
    text = Path(path).read_text(encoding="utf-8", errors="replace")
    return [f"{path}:{line}: `{word}` without braces" for line, word in brace_faults(text)]


def brace_faults(text):
    """(line, keyword) of each statement in `text` whose body has no braces."""
    toks = tokens(text)
    faults = []
    for i, (kind, value, line) in enumerate(toks):
        if kind != "word" or value not in KEYWORDS:
            continue
        if value == "do":
            after = i + 1
        elif value == "else":
            after = i + 1
            if after < len(toks) and toks[after][1] == "if":
                continue
        else:
            j = i + 1
            if value == "if" and j < len(toks) and toks[j][1] == "constexpr":
                j += 1
            after = skip_parens(toks, j)
            if after is None:
                continue
        nxt = toks[after][1] if after < len(toks) else ""
        if nxt == "{":
            continue
        if value == "while" and nxt == ";":
            continue  # the end of a do-while
        faults.append((line, value))
    return faults


# Snippets and the lines the check must report in them.
SELF_TEST = [
    ("if (a) {\n  b();\n}\n", []),
    ("if (a)\n  b();\n", [(1, "if")]),
    ("if (a) {\n} else\n  c();\n", [(2, "else")]),
    ("if (a) {\n} else if (b) {\n}\n", []),
    ("if constexpr (f(x)) {\n}\n", []),
    ("if (f(g(x),\n      y))\n  z();\n", [(1, "if")]),
    ("for (auto& x : v)\n  use(x);\n", [(1, "for")]),
    ("while (x) {\n}\ndo {\n} while (x);\n", []),
    ("do\n  x();\nwhile (y);\n", [(1, "do")]),
    ("switch (x) {\n}\n", []),
    ('auto s = "if (a) b();";\n', []),
    ('auto s = R"x(\nif (a) b();\n)x";\nif (c)\n  d();\n', [(4, "if")]),
    ("// if (a) b();\n/* for (;;) x(); */\nchar c = '(';\n", []),
    ("#define LOOP(x) while (x) \\\n  step()\nif (a)\n  b();\n", [(3, "if")]),
    ("int elsewhere = 0;\nauto if_x = doing(1);\n", []),
]


def self_test():
    failed = 0
    for text, want in SELF_TEST:
        got = brace_faults(text)
        if got != want:
            failed += 1
            print(f"self-test: {text!r}: got {got}, expected {want}")
    return failed == 0


def main():
    if not self_test():
        return 1
    root = Path(__file__).resolve().parent.parent
    files = subprocess.run(
        ["git", "ls-files", "--", "*.cpp", "*.hpp", "*.h"],
        cwd=root, check=True, capture_output=True, text=True,
    ).stdout.split()
    files = [f for f in files if not f.startswith("desktop/frontend/node_modules/")]
    faults = []
    for f in files:
        faults.extend(check(root / f))
    for fault in faults:
        print(fault)
    if faults:
        print(f"{len(faults)} statements without braces")
        return 1
    print(f"braces ok ({len(files)} files)")
    return 0


if __name__ == "__main__":
    sys.exit(main())
