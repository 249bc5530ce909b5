#!/usr/bin/env python3
"""Checks every relative link in the project's Markdown files: the file it
names must exist, and an #anchor must name a heading of the file it leads to.

    links_test.py SOURCE_DIR     check README.md, docs/ and every other .md
    links_test.py --self-test    check the checker against a small tree

Each broken link is named on one line (file:line: link: why); the exit status
is 1 when any is broken. Links with a scheme (https:, mailto:) are left alone:
the check needs no network.
"""
import os
import re
import sys
import tempfile

# Folders of build output, logs and tools fetched into the tree.
SKIPPED_DIRS = re.compile(r"^(\..*|build.*|logs|dist|node_modules)$")
LINK = re.compile(r"\[(?:[^\]\\]|\\.)*\]\(\s*<?([^)\s>]+)>?(?:\s+\"[^\"]*\")?\s*\)")
INLINE_CODE = re.compile(r"(`+).*?\1")
HEADING = re.compile(r"^ {0,3}(#{1,6})\s+(.*?)\s*#*\s*$")
HTML_ID = re.compile(r"""<a\s+(?:name|id)=["']([^"']+)["']""")


def markdown_files(root):
    for folder, dirs, files in os.walk(root):
        dirs[:] = sorted(d for d in dirs if not SKIPPED_DIRS.match(d))
        for name in sorted(files):
            if name.endswith(".md"):
                yield os.path.join(folder, name)


def prose_lines(path):
    """The lines outside fenced code blocks, numbered from 1: each as written and with inline code blanked."""
    fence = None
    with open(path, encoding="utf-8") as f:
        for number, line in enumerate(f, 1):
            stripped = line.lstrip()
            marker = re.match(r"(`{3,}|~{3,})", stripped)
            if fence is None and marker:
                fence = marker.group(1)
            elif fence is not None:
                if stripped.startswith(fence):
                    fence = None
            else:
                yield number, line, INLINE_CODE.sub("", line)


def slug(heading):
    """The anchor a heading gets: lower case, punctuation dropped, spaces as hyphens."""
    text = re.sub(r"\[([^\]]*)\]\([^)]*\)", r"\1", heading).replace("`", "")
    text = re.sub(r"[^\w\- ]", "", text.lower())
    return text.replace(" ", "-")


def anchors(path, cache={}):
    if path not in cache:
        found, seen = set(), {}
        for _, line, prose in prose_lines(path):
            found.update(HTML_ID.findall(prose))
            heading = HEADING.match(line)
            if heading:
                base = slug(heading.group(2))
                count = seen.get(base, 0)
                seen[base] = count + 1
                found.add(base if count == 0 else f"{base}-{count}")
        cache[path] = found
    return cache[path]


def broken_links(root):
    broken = []
    for path in markdown_files(root):
        shown = os.path.relpath(path, root)
        for number, _, prose in prose_lines(path):
            for target in LINK.findall(prose):
                if re.match(r"^[a-zA-Z][a-zA-Z0-9+.-]*:", target):
                    continue
                file_part, _, anchor = target.partition("#")
                dest = os.path.normpath(os.path.join(os.path.dirname(path), file_part)) if file_part else path
                where = f"{shown}:{number}: {target}"
                if not os.path.exists(dest):
                    broken.append(f"{where}: {os.path.relpath(dest, root)} does not exist")
                elif anchor and not dest.endswith(".md"):
                    broken.append(f"{where}: an anchor into a file that is not Markdown")
                elif anchor and anchor not in anchors(dest):
                    broken.append(f"{where}: {os.path.relpath(dest, root)} has no heading #{anchor}")
    return broken


def self_test():
    """Each kind of broken link is named, and no good one is."""
    files = {
        "README.md": "# Top\n## Under load: `--stress`\n## Top\n"
                     "[a](docs/a.md) [b](docs/a.md#the-jail) [c](#under-load---stress) [d](#top-1)\n"
                     "[e](https://example.org/x) [f](docs/gone.md) [g](#nowhere) [h](docs/a.md#nope)\n"
                     "`[i](inline/code.md)`\n```\n[j](fenced/code.md)\n```\n",
        "docs/a.md": "# A page\n### The jail\n<a id=\"kept\"></a>\n[k](../README.md#top) [l](#kept) [m](../x.txt#y)\n"
                     "[n](../tests/) [o](../README.md#a-page)\n",
        "x.txt": "",
        "tests/e2e/README.md": "[p](../../docs/a.md#a-page) [q](../../bench/README.md)\n",
        "build-x/ignored.md": "[r](nowhere.md)\n",
    }
    expected = [
        "README.md:5: docs/gone.md: docs/gone.md does not exist",
        "README.md:5: #nowhere: README.md has no heading #nowhere",
        "README.md:5: docs/a.md#nope: docs/a.md has no heading #nope",
        "docs/a.md:4: ../x.txt#y: an anchor into a file that is not Markdown",
        "docs/a.md:5: ../README.md#a-page: README.md has no heading #a-page",
        "tests/e2e/README.md:1: ../../bench/README.md: bench/README.md does not exist",
    ]
    with tempfile.TemporaryDirectory() as root:
        for name, text in files.items():
            os.makedirs(os.path.dirname(os.path.join(root, name)), exist_ok=True)
            with open(os.path.join(root, name), "w", encoding="utf-8") as f:
                f.write(text)
        got = broken_links(root)
    if sorted(got) != sorted(expected):
        print("the link check is wrong on its own fixture:\n  expected:\n    " + "\n    ".join(expected) +
              "\n  got:\n    " + "\n    ".join(got))
        return 1
    print(f"the link check names each of the {len(expected)} broken links of its fixture, and no other")
    return 0


def main(argv):
    if argv[1:] == ["--self-test"]:
        return self_test()
    if len(argv) != 2 or not os.path.isdir(argv[1]):
        print("usage: links_test.py SOURCE_DIR | --self-test", file=sys.stderr)
        return 2
    broken = broken_links(argv[1])
    for line in broken:
        print(line)
    if broken:
        print(f"{len(broken)} broken relative link(s): mend the link or the heading it names")
        return 1
    print("every relative link leads to a file and heading that exist")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
