#!/usr/bin/env python3
"""Prints the tool's help texts as they stand in its sources, without
running the tool (so a cross-build makes the manual page too):
    help-texts.py SOURCE_DIR            what `quorvex --help` prints
    help-texts.py SOURCE_DIR --commands the subcommands, one a line
    help-texts.py SOURCE_DIR COMMAND    what `quorvex COMMAND --help` prints
    help-texts.py SOURCE_DIR --policy   the policy values: NAME, type, default
                                        (tab-separated), client then response
SOURCE_DIR is the tool's folder. The subcommands' order is the table in
main.cpp; each text is the Command definition in a cmd_*.cpp file."""
import glob
import os
import re
import sys

LITERAL = re.compile(r'"((?:[^"\\\n]|\\.)*)"')
ESCAPES = {'n': '\n', 't': '\t', '"': '"', "'": "'", '\\': '\\', '?': '?', '0': '\0'}


def unescape(body):
    return re.sub(r'\\(.)', lambda m: ESCAPES[m.group(1)], body)


def strip_comments(text):
    # Line comments outside literals only: "//" inside a help text stays.
    out = []
    for line in text.split('\n'):
        pos, cut = 0, len(line)
        while pos < len(line):
            if line[pos] == '"':
                m = LITERAL.match(line, pos)
                pos = m.end() if m else len(line)
            elif line.startswith('//', pos):
                cut = pos
                break
            else:
                pos += 1
        out.append(line[:cut])
    return '\n'.join(out)


def macros(tool_dir):
    """The tool's macros that stand for text: NAME -> its literals joined."""
    found = {}
    for path in sorted(glob.glob(os.path.join(tool_dir, '*.h')) + glob.glob(os.path.join(tool_dir, '*.cpp'))):
        text = open(path, encoding='utf-8').read()
        for m in re.finditer(r'^#define\s+(\w+)[ \t]*((?:.*\\\n)*.*)$', text, re.M):
            body = m.group(2).replace('\\\n', '\n')
            if re.fullmatch(r'(\s*"(?:[^"\\\n]|\\.)*")+\s*', body):
                found[m.group(1)] = ''.join(unescape(b) for b in LITERAL.findall(body))
    return found


MACROS = {}


def initializers(block):
    """The brace initializer's items, each the concatenation of its literals
    and text macros (None for an item without any)."""
    items, current, pos = [], None, 0
    while pos < len(block):
        c = block[pos]
        if c == '"':
            m = LITERAL.match(block, pos)
            current = (current or '') + unescape(m.group(1))
            pos = m.end()
            continue
        if c.isalpha() or c == '_':
            m = re.compile(r'\w+').match(block, pos)
            if m.group(0) in MACROS:
                current = (current or '') + MACROS[m.group(0)]
            pos = m.end()
            continue
        if c == ',':
            items.append(current)
            current = None
        pos += 1
    items.append(current)
    return items


def commands(tool_dir):
    main = strip_comments(open(os.path.join(tool_dir, 'main.cpp'), encoding='utf-8').read())
    table = re.search(r'kCommands\[\]\s*=\s*\{(.*?)\};', main, re.S).group(1)
    order = re.findall(r'&k(\w+)Command', table)
    found = {}
    for path in sorted(glob.glob(os.path.join(tool_dir, 'cmd_*.cpp'))):
        text = strip_comments(open(path, encoding='utf-8').read())
        for m in re.finditer(r'const\s+Command\s+k(\w+)Command\s*=\s*\{(.*?)\};', text, re.S):
            name, summary, usage = initializers(m.group(2))[:3]
            found[m.group(1)] = (name, summary, usage)
    missing = [k for k in order if k not in found]
    if missing:
        sys.exit('help-texts.py: no definition of ' + ', '.join('k%sCommand' % k for k in missing))
    return [found[k] for k in order]


def overview(tool_dir, table):
    main = strip_comments(open(os.path.join(tool_dir, 'main.cpp'), encoding='utf-8').read())
    body = re.search(r'void PrintOverview\(std::FILE\* out\)\s*\{(.*?)\n\}', main, re.S).group(1)
    calls = [initializers(c)[1] for c in re.findall(r'fprintf\((.*?)\);', body, re.S)]
    head, row, tail = calls
    return head + ''.join(row % (name, summary) for name, summary, _ in table) + tail


def policy_rows(tool_dir):
    """The rows of the client's and the response's policy tables, each value
    once, in table order."""
    src = os.path.join(tool_dir, '..', '..', 'src')
    rows, seen = [], set()
    for header in ('policy/ClientPolicy.h', 'response/ResponsePolicy.h'):
        text = strip_comments(open(os.path.join(src, header), encoding='utf-8').read())
        for m in re.finditer(r'\bv\(L"(\w+)",\s*(?:L"(\w+)",\s*)?self\.\w+,\s*([^;]*)\);', text):
            name, switch, rest = m.groups()
            if name in seen:
                continue
            seen.add(name)
            number = re.match(r'DWORD\{(\w+)\}', rest)
            if switch is not None:
                kind, default = 'list', 'off (switch: %s)' % switch
            elif number:
                kind, default = 'REG_DWORD', str(int(number.group(1), 0))
            elif rest in ('true', 'false'):
                kind, default = 'REG_DWORD 0/1', '1' if rest == 'true' else '0'
            else:
                kind, default = 'REG_SZ', 'empty'
            rows.append((name, kind, default))
    return rows


def main():
    tool_dir, args = sys.argv[1], sys.argv[2:]
    MACROS.update(macros(tool_dir))
    table = commands(tool_dir)
    if not args:
        sys.stdout.write(overview(tool_dir, table))
    elif args == ['--policy']:
        sys.stdout.write(''.join('\t'.join(r) + '\n' for r in policy_rows(tool_dir)))
    elif args == ['--commands']:
        sys.stdout.write(''.join(name + '\n' for name, _, _ in table))
    else:
        usage = {name: text for name, _, text in table}.get(args[0])
        if usage is None:
            sys.exit("help-texts.py: no subcommand '%s'" % args[0])
        sys.stdout.write(usage)


main()
