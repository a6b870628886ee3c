#!/usr/bin/env python3
"""Lists the longest function bodies of the C++ sources, longest first.

    scripts/longest-functions.py [COUNT] [FOLDER...]

A function is a brace block that follows a parameter list (with its
qualifiers, or a constructor's initialisers) outside any other function;
lambdas and local classes count towards the function that holds them. Its
length runs from the line that names it to its closing brace, the way a
reader scrolls through it. Comments and literals are blanked first, so their
braces count for nothing.
"""

import os
import re
import sys

SOURCE = re.compile(r"\.(cpp|h)$")
SKIPPED = {"build", ".git"}
NOT_A_FUNCTION = re.compile(r"\b(if|for|while|switch|catch|return|sizeof|decltype|alignof)\s*$")


def blank(text):
    """Comments, strings and character literals replaced by spaces, line breaks kept."""
    out = []
    i, n = 0, len(text)
    while i < n:
        c = text[i]
        if text.startswith("//", i):
            j = text.find("\n", i)
            j = n if j < 0 else j
            out.append(" " * (j - i))
            i = j
        elif text.startswith("/*", i):
            j = text.find("*/", i + 2)
            j = n if j < 0 else j + 2
            out.append(re.sub(r"[^\n]", " ", text[i:j]))
            i = j
        elif text.startswith('R"', i) and (i == 0 or not (text[i - 1].isalnum() or text[i - 1] == "_")):
            open_paren = text.find("(", i)
            delimiter = text[i + 2:open_paren]
            j = text.find(")" + delimiter + '"', open_paren)
            j = n if j < 0 else j + len(delimiter) + 2
            out.append(re.sub(r"[^\n]", " ", text[i:j]))
            i = j
        elif c in "\"'":
            # A digit separator (1'000) is no literal.
            if c == "'" and i > 0 and text[i - 1].isalnum() and i + 1 < n and text[i + 1].isalnum():
                out.append(" ")
                i += 1
                continue
            j = i + 1
            while j < n and text[j] != c and text[j] != "\n":
                j += 2 if text[j] == "\\" else 1
            j = min(j + 1, n)
            out.append(" " * (j - i))
            i = j
        else:
            out.append(c)
            i += 1
    return "".join(out)


def function_name(header):
    """The name before the parameter list of a function's header, or None."""
    header = re.sub(r"\s+", " ", header).strip()
    depth = 0
    for k, c in enumerate(header):
        if c == "(":
            if depth == 0:
                before = header[:k].rstrip()
                if NOT_A_FUNCTION.search(before) or before.endswith("="):
                    return None
                match = re.search(r"([~\w:]+(?:operator\s*\S+?)?)\s*$", before)
                if not match or "=" in before.split(")")[-1]:
                    return None
                return match.group(1)
            depth += 1
        elif c == ")":
            depth -= 1
    return None


def functions(path):
    text = blank(open(path, encoding="utf-8", errors="replace").read())
    found = []
    # Each open block: (kind, start line, name)
    stack = []
    header_start = 0  # where the text before the next brace begins
    line = 1
    for i, c in enumerate(text):
        if c == "\n":
            line += 1
        elif c == "{":
            inside_function = any(kind == "function" for kind, _, _ in stack)
            header = text[header_start:i]
            kind, name = "block", None
            if not inside_function:
                if re.search(r"\b(namespace|class|struct|union|enum)\b[^()]*$", header) or re.search(r'extern\s*$', header):
                    kind = "scope"
                elif ")" in header:
                    name = function_name(header)
                    if name:
                        kind = "function"
            start = line
            if kind == "function":
                # The line of the name, which stands before the first parenthesis.
                start = line - header[header.index("("):].count("\n")
            stack.append((kind, start, name))
            header_start = i + 1
        elif c == "}":
            if stack:
                kind, start, name = stack.pop()
                if kind == "function":
                    found.append((line - start + 1, name, path, start))
            header_start = i + 1
        elif c == ";" and not any(kind == "function" for kind, _, _ in stack):
            header_start = i + 1
    return found


def main():
    args = sys.argv[1:]
    count = int(args.pop(0)) if args and args[0].isdigit() else 10
    roots = args or ["."]
    found = []
    for root in roots:
        for folder, subfolders, files in os.walk(root):
            subfolders[:] = sorted(d for d in subfolders if d not in SKIPPED and not d.startswith("build"))
            for name in sorted(files):
                if SOURCE.search(name):
                    found.extend(functions(os.path.normpath(os.path.join(folder, name))))
    found.sort(key=lambda f: (-f[0], f[2], f[3]))
    for lines, name, path, start in found[:count]:
        print(f"{lines:5d}  {name}  {path}:{start}")


if __name__ == "__main__":
    main()
