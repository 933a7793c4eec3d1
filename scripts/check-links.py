#!/usr/bin/python3
"""Checks that every relative link in the tree's Markdown files resolves.

  scripts/check-links.py            every *.md file git tracks
  scripts/check-links.py FILE...    those files only

A link is [text](target), ![alt](target) or a reference definition "[name]: target", outside
code blocks and code spans. Targets with a scheme (https:, mailto:, ...) are not followed. The
path part must name a file or folder, relative to the linking file (or to the tree's top when it
starts with "/"); the #anchor part, when the target is a Markdown file (the linking file itself
for a bare "#anchor"), must equal the slug GitHub gives one of its ATX headings ("# Heading"), or
an HTML id or name in it. Prints "file:line: broken link ..." for each one that does not and
exits 1; exits 0 when all resolve.
"""

import os
import re
import subprocess
import sys
import unicodedata
from urllib.parse import unquote

FENCE = re.compile(r"^ {0,3}(`{3,}|~{3,})")
ATX_HEADING = re.compile(r"^ {0,3}(#{1,6})(?:[ \t]+(.*?))?(?:[ \t]+#+)?[ \t]*$")
CODE_SPAN = re.compile(r"(`+)(.+?)\1")
INLINE_LINK = re.compile(r"!?\[((?:[^\[\]]|\[[^\[\]]*\])*)\]\(\s*(<[^>]*>|[^\s()]*)(?:\s+(?:\"[^\"]*\"|'[^']*'))?\s*\)")
REFERENCE_DEFINITION = re.compile(r"^ {0,3}\[[^\]]+\]:\s*(<[^>]*>|\S+)")
HTML_ANCHOR = re.compile(r"<[a-zA-Z][^>]*?\s(?:id|name)\s*=\s*[\"']([^\"']+)[\"']")
HTML_TAG = re.compile(r"<[^>]+>")
SCHEME = re.compile(r"^[a-zA-Z][a-zA-Z0-9+.-]*:")


def heading_text(raw):
    """A heading's text as it reads: code spans give their content as written; outside them, links
    give their text, and tags and emphasis marks go."""
    parts = []
    last = 0
    for span in CODE_SPAN.finditer(raw):
        parts.append(prose_text(raw[last:span.start()]))
        parts.append(span.group(2).strip())
        last = span.end()
    parts.append(prose_text(raw[last:]))
    return "".join(parts)


def prose_text(text):
    text = re.sub(r"!?\[([^\]]*)\]\([^)]*\)", r"\1", text)
    text = HTML_TAG.sub("", text)
    # "_" marks emphasis where it does not join two word characters (snake_case keeps its own).
    return re.sub(r"(?<!\w)_+|_+(?!\w)", "", text)


def slug(text):
    """GitHub's anchor for a heading: lower case, punctuation other than '-' and '_' dropped,
    each space a '-'."""
    kept = []
    for ch in text.strip().lower():
        category = unicodedata.category(ch)
        if ch in "-_" or category[0] in "LNM":
            kept.append(ch)
        elif ch == " ":
            kept.append("-")
    return "".join(kept)


def outside_fences(lines):
    """(line number, text) of the lines outside fenced code blocks."""
    fence = None
    for number, line in enumerate(lines, 1):
        match = FENCE.match(line)
        if fence is None:
            if match:
                fence = match.group(1)
            else:
                yield number, line
        elif match and match.group(1)[0] == fence[0] and len(match.group(1)) >= len(fence):
            fence = None


def read_lines(path):
    with open(path, encoding="utf-8") as f:
        return f.read().split("\n")


def anchors(path):
    """The anchors a Markdown file offers: its headings' slugs (a repeated one gets -1, -2, ...)
    and its HTML ids and names."""
    found = set()
    occurrences = {}
    for _, line in outside_fences(read_lines(path)):
        found.update(HTML_ANCHOR.findall(line))
        heading = ATX_HEADING.match(line)
        if not heading:
            continue
        base = slug(heading_text(heading.group(2) or ""))
        result = base
        while result in occurrences:
            occurrences[base] += 1
            result = f"{base}-{occurrences[base]}"
        occurrences[result] = 0
        found.add(result)
    return found


def links(path):
    """(line number, target) of every link in a Markdown file."""
    for number, line in outside_fences(read_lines(path)):
        # Code spans blanked, keeping their length: nothing in them is a link.
        line = CODE_SPAN.sub(lambda m: "x" * len(m.group(0)), line)
        definition = REFERENCE_DEFINITION.match(line)
        if definition:
            yield number, definition.group(1)
            continue
        for match in INLINE_LINK.finditer(line):
            yield number, match.group(2)


def problem(source, target, top, base, anchor_cache):
    """Why target, linked from source, does not resolve; None when it does."""
    if target.startswith("<") and target.endswith(">"):
        target = target[1:-1]
    if not target or SCHEME.match(target):
        return None if target else "empty target"
    path, _, anchor = target.partition("#")
    path = unquote(path)
    if not path:
        resolved = source
    elif path.startswith("/"):
        resolved = os.path.join(top, path.lstrip("/"))
    else:
        resolved = os.path.join(os.path.dirname(source), path)
    resolved = os.path.normpath(resolved)
    if not os.path.exists(resolved):
        return f"no file {os.path.relpath(resolved, base)}"
    if not anchor or not resolved.endswith(".md") or not os.path.isfile(resolved):
        return None
    if resolved not in anchor_cache:
        anchor_cache[resolved] = anchors(resolved)
    if unquote(anchor) not in anchor_cache[resolved]:
        return f"no heading #{anchor} in {os.path.relpath(resolved, base)}"
    return None


def check(files, top, out=None, base=None):
    """Prints each broken link of files (paths relative to base, the tree's top unless given) and
    returns their number."""
    out = out or sys.stdout
    base = base or top
    broken = 0
    count = 0
    anchor_cache = {}
    for name in files:
        source = os.path.normpath(os.path.join(base, name))
        for number, target in links(source):
            count += 1
            reason = problem(source, target, top, base, anchor_cache)
            if reason:
                broken += 1
                print(f"{name}:{number}: broken link {target}: {reason}", file=out)
    if not broken:
        print(f"links: {count} links in {len(files)} Markdown files resolve", file=out)
    return broken


def main(argv):
    top = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    if argv:
        return 1 if check(argv, top, base=os.getcwd()) else 0
    try:
        listing = subprocess.run(["git", "-C", top, "ls-files", "-z", "--", "*.md"], check=True, capture_output=True,
                                 text=True).stdout
    except (OSError, subprocess.CalledProcessError) as e:
        print(f"links: git cannot list the Markdown files here (is git installed, and is this a clone?): {e}",
              file=sys.stderr)
        return 2
    return 1 if check(sorted(name for name in listing.split("\0") if name), top) else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
