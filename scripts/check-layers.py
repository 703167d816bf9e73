#!/usr/bin/env python3
"""Checks every #include under src/ against the dependency table in
docs/architecture.md ("Dependencies"): a file may include headers of its own
folder and of the folders its folder's row names, nothing else. The table
itself must have no cycles. Prints each offence and exits 1 if there is one.

Usage: check-layers.py [REPO]   (default: the repository this script is in)
"""
import os
import re
import sys

repo = sys.argv[1] if len(sys.argv) > 1 else os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
src = os.path.join(repo, 'src')
doc = os.path.join(repo, 'docs', 'architecture.md')


def read_table():
    rows, in_section = {}, False
    for line in open(doc, encoding='utf-8'):
        if line.startswith('## '):
            in_section = line.strip() == '## Dependencies'
            continue
        if not in_section or not line.startswith('|'):
            continue
        cells = [c.strip() for c in line.strip().strip('|').split('|')]
        if len(cells) < 2 or not cells[0].startswith('`'):
            continue  # header or separator row
        folder = re.findall(r'`([^`]+)`', cells[0])[0].rstrip('/')
        rows[folder] = {f.rstrip('/') for f in re.findall(r'`([^`]+)`', cells[1])}
    return rows


def folder_of(rel_dir, folders):
    # The deepest folder of the table that holds this directory.
    parts = rel_dir.split('/') if rel_dir else []
    for n in range(len(parts), -1, -1):
        cand = '/'.join(parts[:n]) or '.'
        if cand in folders:
            return cand
    return None


def main():
    rows = read_table()
    problems = []
    if not rows:
        problems.append(f'{doc}: no "## Dependencies" table found')
    for folder, allowed in rows.items():
        for a in allowed:
            if a not in rows:
                problems.append(f'table: `{folder}` may include `{a}`, which has no row of its own')

    # Cycles in the table (depth-first search).
    state = {}

    def visit(f, path):
        state[f] = 1
        for d in sorted(rows.get(f, ())):
            if d == f:
                continue
            if state.get(d) == 1:
                cycle = path[path.index(d):] + [d] if d in path else [f, d]
                problems.append('table: cycle ' + ' -> '.join(cycle))
            elif d not in state:
                visit(d, path + [d])
        state[f] = 2

    for f in sorted(rows):
        if f not in state:
            visit(f, [f])

    include_rx = re.compile(r'^\s*#\s*include\s+"([^"]+)"')
    for dirpath, _, files in os.walk(src):
        rel_dir = os.path.relpath(dirpath, src)
        rel_dir = '' if rel_dir == '.' else rel_dir
        sources = [f for f in files if f.endswith(('.h', '.cpp'))]
        if not sources:
            continue
        own = folder_of(rel_dir, rows)
        if own is None or (own != (rel_dir or '.') and rel_dir):
            if own is None or not rel_dir.startswith(own + '/'):
                problems.append(f'src/{rel_dir or "."}: folder has no row in the dependency table')
                continue
        for name in sorted(sources):
            path = os.path.join(dirpath, name)
            with open(path, encoding='utf-8', errors='replace') as fh:
                for lineno, line in enumerate(fh, 1):
                    m = include_rx.match(line)
                    if not m:
                        continue
                    target = m.group(1)
                    if not os.path.exists(os.path.join(src, target)):
                        continue  # a system or third-party header
                    theirs = folder_of(os.path.dirname(target), rows)
                    if theirs is None or theirs == own or theirs in rows.get(own, ()):
                        continue
                    problems.append(f'src/{os.path.relpath(path, src)}:{lineno}: `{own}` may not include '
                                    f'"{target}" (folder `{theirs}`)')
    for p in problems:
        print(p)
    if problems:
        print(f'{len(problems)} layering problem(s); the table is in docs/architecture.md under "Dependencies"')
        return 1
    print(f'include layers: {len(rows)} folders, no forbidden include, no cycle')
    return 0


if __name__ == '__main__':
    sys.exit(main())
