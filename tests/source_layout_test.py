#!/usr/bin/env python3
"""No include cycle anywhere in src: a module (a .hpp and its .cpp) may use
another only if that one does not use it back, however far round. Fails
with the cycles it finds; a fake tree with a cycle must fail it too."""

import os
import re
import sys
import tempfile

INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.MULTILINE)


def modules(src):
    """Each module's path below src without its extension, and the modules
    its files include from src."""
    uses = {}
    for directory, _, names in os.walk(src):
        for name in names:
            if not name.endswith((".hpp", ".cpp")):
                continue
            path = os.path.join(directory, name)
            module = os.path.relpath(path, src).rsplit(".", 1)[0]
            with open(path, encoding="utf-8") as source:
                text = source.read()
            used = uses.setdefault(module, set())
            for included in INCLUDE.findall(text):
                if os.path.exists(os.path.join(src, included)):
                    other = included.rsplit(".", 1)[0]
                    if other != module:
                        used.add(other)
    return uses


def cycles(uses):
    """The strongly connected groups of more than one module (Tarjan's)."""
    index, low, stack, on_stack, found = {}, {}, [], set(), []
    counter = [0]

    def visit(module):
        index[module] = low[module] = counter[0]
        counter[0] += 1
        stack.append(module)
        on_stack.add(module)
        for other in sorted(uses.get(module, ())):
            if other not in index:
                visit(other)
                low[module] = min(low[module], low[other])
            elif other in on_stack:
                low[module] = min(low[module], index[other])
        if low[module] == index[module]:
            group = []
            while True:
                member = stack.pop()
                on_stack.discard(member)
                group.append(member)
                if member == module:
                    break
            if len(group) > 1:
                found.append(sorted(group))

    for module in sorted(uses):
        if module not in index:
            visit(module)
    return found


def main():
    src = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "src")
    with tempfile.TemporaryDirectory() as fake:
        os.makedirs(os.path.join(fake, "a"))
        for name, text in {"a/x.hpp": '#include "a/y.hpp"\n', "a/y.hpp": "", "a/y.cpp": '#include "a/x.hpp"\n'}.items():
            with open(os.path.join(fake, name), "w", encoding="utf-8") as out:
                out.write(text)
        if cycles(modules(fake)) != [["a/x", "a/y"]]:
            print("the cycle in a fake tree went unseen")
            return 1
    found = cycles(modules(src))
    for group in found:
        print("include cycle: " + " <-> ".join(group))
    return 1 if found else 0


if __name__ == "__main__":
    sys.exit(main())
