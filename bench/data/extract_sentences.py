"""Collects distinct English sentences from the documentation already on this machine.

Reads plain-text files under /usr/share/doc (gzip or not) and man pages under /usr/share/man
(troff requests and font escapes stripped), splits them into sentences and keeps those of
6 to 40 words that look like prose. Prints one sentence a line, in a fixed order, so the same
machine always yields the same list.
"""

import gzip
import os
import re
import sys

DOC_ROOT = "/usr/share/doc"
MAN_ROOT = "/usr/share/man"
TEXT_NAMES = re.compile(r"(readme|changelog|news|copyright|\.txt|\.md|\.rst)", re.I)
SENTENCE_END = re.compile(r"(?<=[.!?])\s+(?=[A-Z])")
TROFF_ESCAPE = re.compile(r"\\f[BIRP]|\\f\(..|\\[-&e(]|\\\*\(..|\\\*.|\\s[-+]?\d|\\.")


def read_text(path):
    try:
        opener = gzip.open if path.endswith(".gz") else open
        with opener(path, "rb") as f:
            data = f.read(2_000_000)
    except (OSError, EOFError):
        return ""
    if b"\0" in data[:4096]:
        return ""
    return data.decode("utf-8", "replace")


def man_to_text(source):
    lines = []
    for line in source.splitlines():
        if line.startswith((".", "'")):
            request, _, rest = line.partition(" ")
            # Text-bearing font requests keep their words; every other request is layout.
            if request in (".B", ".I", ".BR", ".IR", ".RB", ".RI", ".BI", ".IB", ".SM"):
                lines.append(rest.replace('"', ""))
            elif request in (".PP", ".P", ".LP", ".SH", ".SS", ".TP", ".IP", ".br", ".sp"):
                lines.append("")
            continue
        lines.append(TROFF_ESCAPE.sub("", line))
    return "\n".join(lines)


def paragraphs(text):
    for block in re.split(r"\n\s*\n", text):
        yield " ".join(block.split())


def looks_like_prose(sentence):
    words = sentence.split()
    if not 6 <= len(words) <= 40:
        return False
    letters = sum(c.isalpha() for c in sentence)
    if letters < 0.75 * len(sentence.replace(" ", "")):
        return False
    return sentence[0].isupper() and sentence[-1] in ".!?"


def files_under(root, wanted):
    for folder, dirs, names in os.walk(root):
        dirs.sort()
        for name in sorted(names):
            path = os.path.join(folder, name)
            if os.path.isfile(path) and wanted(folder, name):
                yield path


def main():
    seen = set()
    sources = [
        (files_under(DOC_ROOT, lambda _, name: TEXT_NAMES.search(name)), lambda t: t),
        (files_under(MAN_ROOT, lambda folder, _: "/man" in folder), man_to_text),
    ]
    out = sys.stdout
    for paths, to_text in sources:
        for path in paths:
            for paragraph in paragraphs(to_text(read_text(path))):
                for sentence in SENTENCE_END.split(paragraph):
                    sentence = sentence.strip()
                    key = sentence.lower()
                    if key not in seen and looks_like_prose(sentence):
                        seen.add(key)
                        out.write(sentence + "\n")


if __name__ == "__main__":
    main()
