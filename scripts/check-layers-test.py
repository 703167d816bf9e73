#!/usr/bin/env python3
"""Shows that check-layers.py refuses what it must: a forbidden include, a
folder missing from the table, a cycle in the table; and passes a tree that
keeps to it. Each case is a small tree in a temporary folder."""
import os
import subprocess
import sys
import tempfile

checker = os.path.join(os.path.dirname(os.path.abspath(__file__)), 'check-layers.py')

TABLE = """# Map

## Dependencies

| folder | may include |
|---|---|
| `base` | |
| `mid` | `base` |
| `top` | `base` `mid` |
{extra}
## Threads
"""

CASES = [
    # name, extra table rows, files {path: text}, expected exit, expected text
    ('keeps to the table', '', {'top/a.cpp': '#include "mid/b.h"\n#include "base/c.h"\n#include <vector>\n',
                                'mid/b.h': '#include "base/c.h"\n', 'base/c.h': '#include "base/d.h"\n',
                                'base/d.h': ''}, 0, 'no forbidden include'),
    ('upward include', '', {'base/c.h': '#include "top/a.h"\n', 'top/a.h': ''}, 1,
     'src/base/c.h:1: `base` may not include "top/a.h" (folder `top`)'),
    ('sideways include not in the row', '', {'mid/b.cpp': '  #  include "top/x.h"\n', 'top/x.h': ''}, 1,
     '`mid` may not include "top/x.h"'),
    ('folder without a row', '', {'stray/s.cpp': '#include "base/c.h"\n', 'base/c.h': ''}, 1,
     'src/stray: folder has no row'),
    ('cycle in the table', '| `loop` | `loop2` |\n| `loop2` | `loop` |\n', {}, 1, 'table: cycle'),
    ('row naming an unknown folder', '| `odd` | `nowhere` |\n', {}, 1, '`nowhere`, which has no row'),
]


def main():
    failures = 0
    for name, extra, files, want_code, want_text in CASES:
        with tempfile.TemporaryDirectory() as repo:
            os.makedirs(os.path.join(repo, 'docs'))
            with open(os.path.join(repo, 'docs', 'architecture.md'), 'w') as f:
                f.write(TABLE.format(extra=extra))
            os.makedirs(os.path.join(repo, 'src'))
            for path, text in files.items():
                full = os.path.join(repo, 'src', path)
                os.makedirs(os.path.dirname(full), exist_ok=True)
                with open(full, 'w') as f:
                    f.write(text)
            run = subprocess.run([sys.executable, checker, repo], capture_output=True, text=True)
            ok = run.returncode == want_code and want_text in run.stdout
            print(f'{"ok  " if ok else "FAIL"} {name}')
            if not ok:
                failures += 1
                print(f'  exit {run.returncode} (want {want_code}); output:\n{run.stdout}{run.stderr}')
    print(f'{len(CASES) - failures} passed, {failures} failed')
    return 1 if failures else 0


if __name__ == '__main__':
    sys.exit(main())
