#!/usr/bin/env python3
"""Enumerates every candidate fault in korven's native sources and draws the
sample. Written before any fault was looked at; the draw is a fixed-seed
permutation of the full candidate list, taken in order.

Usage: enumerate.py TREE OUT_JSON   (TREE: a clean checkout of main)
"""
import glob
import json
import os
import random
import re
import sys

SEED = 20270101

FILE_GLOBS = ["src/driver/*.cc", "src/mel/*.cc", "src/platform/*.cc", "src/platform/posix/*.cc"]
ENUM_HEADERS_GLOBS = ["src/driver/*.h", "src/mel/*.h", "src/platform/*.h", "src/platform/posix/*.h",
                      "src/driver/*.cc", "src/mel/*.cc", "src/platform/*.cc", "src/platform/posix/*.cc"]

KEYWORDS = {"return", "if", "while", "for", "switch", "sizeof", "delete", "throw", "static_assert",
            "case", "new", "else", "do", "goto", "co_return", "alignof", "decltype", "typeid",
            "using", "typedef", "namespace", "template", "operator", "break", "continue", "default"}


def mask(text):
    """Same length as text; comments, string/char literals and preprocessor
    lines are blanked to spaces (newlines kept)."""
    out = list(text)
    i, n = 0, len(text)
    line_start = True
    while i < n:
        c = text[i]
        if line_start and c in " \t":
            i += 1
            continue
        if line_start and c == "#":
            # preprocessor directive, with continuations
            j = i
            while j < n:
                if text[j] == "\n" and text[j - 1] != "\\":
                    break
                j += 1
            for k in range(i, j):
                out[k] = " "
            i = j
            continue
        line_start = False
        if c == "\n":
            line_start = True
            i += 1
            continue
        if text.startswith("//", i):
            j = text.find("\n", i)
            j = n if j < 0 else j
            for k in range(i, j):
                out[k] = " "
            i = j
            continue
        if text.startswith("/*", i):
            j = text.find("*/", i + 2)
            j = n if j < 0 else j + 2
            for k in range(i, j):
                if out[k] != "\n":
                    out[k] = " "
            i = j
            continue
        m = re.match(r'(u8|u|U|L)?R"([^(\s]*)\(', text[i:i + 40])
        if m and (i == 0 or not (text[i - 1].isalnum() or text[i - 1] == "_")):
            end = text.find(")" + m.group(2) + '"', i + m.end())
            j = end + len(m.group(2)) + 2
            for k in range(i, j):
                if out[k] != "\n":
                    out[k] = " "
            i = j
            continue
        if c in "\"'":
            # a digit separator is not a char literal
            if c == "'" and i > 0 and text[i - 1].isalnum() and i + 1 < n and text[i + 1].isalnum() \
                    and re.match(r"\d", text[i - 1]):
                i += 1
                continue
            j = i + 1
            while j < n and text[j] != c:
                if text[j] == "\\":
                    j += 1
                j += 1
            j += 1
            for k in range(i, j):
                out[k] = " "
            i = j
            continue
        i += 1
    return "".join(out)


def line_col(text, pos):
    line = text.count("\n", 0, pos) + 1
    col = pos - (text.rfind("\n", 0, pos) + 1) + 1
    return line, col


def prev_nonspace(m, pos):
    j = pos - 1
    while j >= 0 and m[j] in " \t\n":
        j -= 1
    return j


def prev_word(m, pos):
    j = prev_nonspace(m, pos)
    k = j
    while k >= 0 and (m[k].isalnum() or m[k] == "_"):
        k -= 1
    return m[k + 1:j + 1]


def match_paren(m, pos, open_c="(", close_c=")"):
    depth = 0
    for j in range(pos, len(m)):
        if m[j] == open_c:
            depth += 1
        elif m[j] == close_c:
            depth -= 1
            if depth == 0:
                return j
    return -1


def match_paren_back(m, pos, open_c="(", close_c=")"):
    depth = 0
    for j in range(pos, -1, -1):
        if m[j] == close_c:
            depth += 1
        elif m[j] == open_c:
            depth -= 1
            if depth == 0:
                return j
    return -1


def template_brackets(m):
    """Positions of '<' and '>' that are template brackets (heuristic)."""
    marks = set()
    for mo in re.finditer(r"<", m):
        i = mo.start()
        if m[i - 1:i + 1] == "<<" or m[i:i + 2] in ("<<", "<="):
            continue
        w = prev_word(m, i)
        if not w or w[0].isdigit():
            continue
        if w == "operator":
            continue
        depth = 0
        ok = False
        for j in range(i, min(len(m), i + 120)):
            ch = m[j]
            if ch == "<":
                depth += 1
            elif ch == ">":
                if m[j - 1] == "-":
                    break
                depth -= 1
                if depth == 0:
                    ok = True
                    break
            elif not (ch.isalnum() or ch in "_:, \t\n*&"):
                break
            if m[j:j + 2] in ("&&", "||"):
                break
        if ok:
            inner = m[i + 1:j]
            if "&&" in inner or "||" in inner:
                continue
            marks.add(i)
            marks.add(j)
            # inner nested brackets are also template brackets
            for k in range(i + 1, j):
                if m[k] in "<>":
                    marks.add(k)
    return marks


def enumerators(tree):
    """name -> (enum, ordered list of its enumerators), native enums only."""
    result = {}
    for pat in ENUM_HEADERS_GLOBS:
        for path in sorted(glob.glob(os.path.join(tree, pat))):
            m = mask(open(path, encoding="utf-8").read())
            for mo in re.finditer(r"\benum\s+(class\s+)?(\w+)\s*(:\s*\w+\s*)?\{([^}]*)\}", m):
                names = [re.match(r"\s*(\w+)", part).group(1) for part in mo.group(4).split(",")
                         if part.strip()]
                for nm in names:
                    result[nm] = (mo.group(2), names)
    return result


def candidates_for(tree, rel, enums):
    text = open(os.path.join(tree, rel), encoding="utf-8").read()
    m = mask(text)
    tmpl = template_brackets(m)
    cands = []

    def add(op, start, end, repl):
        orig = text[start:end]
        if orig == repl:
            return
        line, col = line_col(text, start)
        cands.append({"file": rel, "start": start, "end": end, "line": line, "col": col,
                      "op": op, "orig": orig, "repl": repl})

    # relational operators: boundary shift and negation
    rel_alts = {"<": ["<=", ">="], "<=": ["<", ">"], ">": [">=", "<="], ">=": [">", "<"],
                "==": ["!="], "!=": ["=="]}
    for mo in re.finditer(r"<=>|<<=|>>=|<<|>>|->|<=|>=|==|!=|<|>", m):
        tok = mo.group(0)
        if tok not in rel_alts:
            continue
        s = mo.start()
        if tok in ("<", ">") and s in tmpl:
            continue
        if prev_word(m, s) == "operator":
            continue
        for alt in rel_alts[tok]:
            add("rel", s, mo.end(), alt)

    # && <-> ||
    for mo in re.finditer(r"&&|\|\|", m):
        add("logic", mo.start(), mo.end(), "||" if mo.group(0) == "&&" else "&&")

    # delete a logical not
    for mo in re.finditer(r"!(?!=)", m):
        add("not", mo.start(), mo.end(), "")

    # integer constants
    for mo in re.finditer(r"(?<![\w.])(0[xX][0-9a-fA-F']+|\d[\d']*)([uUlL]*)(?![\w.])", m):
        body = mo.group(1).replace("'", "")
        if body.lower().startswith("0x"):
            v = int(body, 16)
            fmt = lambda x: "0x%X" % x
        elif len(body) > 1 and body.startswith("0"):
            v = int(body, 8)
            fmt = lambda x: "0%o" % x if x else "0"
        else:
            v = int(body)
            fmt = str
        suffix = mo.group(2)
        seen = set()
        for name, nv in (("int+1", v + 1), ("int-1", v - 1), ("int0", 0)):
            if nv < 0 or nv == v or nv in seen:
                continue
            seen.add(nv)
            add(name, mo.start(), mo.end(), fmt(nv) + suffix)

    # binary + <-> -, += <-> -=
    for mo in re.finditer(r"\+\+|--|->|\+=|-=|\+|-", m):
        tok = mo.group(0)
        s = mo.start()
        if tok in ("++", "--", "->"):
            continue
        if tok in ("+=", "-="):
            add("arith", s, mo.end(), "-=" if tok == "+=" else "+=")
            continue
        j = prev_nonspace(m, s)
        if j < 0 or not (m[j].isalnum() or m[j] in "_)]"):
            continue  # unary
        if prev_word(m, s) in KEYWORDS:
            continue
        # exponent of a floating literal like 1e-3
        if re.search(r"\d[eE]$", m[max(0, s - 20):s]) and re.search(r"[\d.]\d*[eE]$", m[max(0, s - 20):s]):
            continue
        add("arith", s, mo.end(), "-" if tok == "+" else "+")

    # statement removal: a call statement whose result is ignored
    for mo in re.finditer(r"(?m)^[ \t]*((\(void\)\s*)?([A-Za-z_]\w*)(\s*(::|\.|->)\s*~?[A-Za-z_]\w*)*\s*\()", m):
        first = mo.group(3)
        if first in KEYWORDS:
            continue
        s = mo.start(1)
        pj = prev_nonspace(m, s)
        pw = prev_word(m, s)
        if not (pj < 0 or m[pj] in ";{})" or pw == "else"):
            continue
        if pj >= 0 and m[pj] == ")":
            # only after the condition of an if/while/for
            op = match_paren_back(m, pj)
            if prev_word(m, op) not in ("if", "while", "for"):
                continue
        close = match_paren(m, mo.end(1) - 1)
        if close < 0:
            continue
        k = close + 1
        while k < len(m) and m[k] in " \t\n":
            k += 1
        if k < len(m) and m[k] == ";":
            add("calldel", s, k + 1, "{}")

    # early return removed: control goes on with the code that follows
    for mo in re.finditer(r"\breturn\b", m):
        s = mo.start()
        end = m.find(";", s)
        if end < 0:
            continue
        pj = prev_nonspace(m, s)
        pw = prev_word(m, s)
        inner = False
        if pw == "else":
            inner = True
        elif pj >= 0 and m[pj] == ")":
            op = match_paren_back(m, pj)
            inner = prev_word(m, op) in ("if", "while", "for")
        else:
            # innermost enclosing brace
            depth = 0
            b = -1
            for j in range(s - 1, -1, -1):
                if m[j] == "}":
                    depth += 1
                elif m[j] == "{":
                    if depth == 0:
                        b = j
                        break
                    depth -= 1
            if b >= 0:
                bj = prev_nonspace(m, b)
                bw = prev_word(m, b)
                if bw in ("else", "do"):
                    inner = True
                elif bj >= 0 and m[bj] == ")":
                    op = match_paren_back(m, bj)
                    inner = prev_word(m, op) in ("if", "while", "for", "switch")
        if inner:
            add("retdel", s, end + 1, "{}")

    # true <-> false
    for mo in re.finditer(r"\b(true|false)\b", m):
        add("bool", mo.start(), mo.end(), "false" if mo.group(1) == "true" else "true")

    # a returned result code replaced by the next one of its enum
    for mo in re.finditer(r"\breturn\s+(\w+)\s*;", m):
        nm = mo.group(1)
        if nm in enums:
            _, names = enums[nm]
            if len(names) > 1:
                nxt = names[(names.index(nm) + 1) % len(names)]
                add("enum", mo.start(1), mo.end(1), nxt)
    return cands


def main():
    tree, out = sys.argv[1], sys.argv[2]
    enums = enumerators(tree)
    files = []
    for pat in FILE_GLOBS:
        files += sorted(os.path.relpath(p, tree) for p in glob.glob(os.path.join(tree, pat)))
    cands = []
    for rel in files:
        cands += candidates_for(tree, rel, enums)
    cands.sort(key=lambda c: (c["file"], c["start"], c["op"], c["repl"]))
    for i, c in enumerate(cands):
        c["id"] = i
    order = list(range(len(cands)))
    random.Random(SEED).shuffle(order)
    json.dump({"seed": SEED, "files": files, "candidates": cands, "order": order}, open(out, "w"), indent=1)
    by_op = {}
    for c in cands:
        by_op[c["op"]] = by_op.get(c["op"], 0) + 1
    print("seed", SEED, "files", len(files), "candidates", len(cands), by_op)


if __name__ == "__main__":
    main()
