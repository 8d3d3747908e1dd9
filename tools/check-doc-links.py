#!/usr/bin/env python3
"""Checks every Markdown link in README.md and docs/**/*.md of a source tree.

    check-doc-links.py [ROOT]        check the tree at ROOT (the current folder by default)
    check-doc-links.py --self-test   check this checker against trees made for the purpose

A relative link must lead to a file or folder that exists inside the tree, and a fragment
(#anchor), in the same page or in another .md file, must name one of the target's headings as
GitHub names them: the heading's text in lower case, punctuation dropped but for hyphens and
underscores, each space a hyphen, and a heading met again given -1, -2, ... Links to http(s),
mailto and other schemes are not fetched; links inside fenced code blocks and code spans are
not links. Every dead link is printed as FILE:LINE: dead link TARGET (why), and the exit status
is 1 when there is one, 0 when there is none, 2 for a wrong command line. Python's standard
library only.
"""

import os
import re
import sys
import unicodedata
import urllib.parse

FENCE = re.compile(r"^ {0,3}(`{3,}|~{3,})(.*)$")
ATX_HEADING = re.compile(r"^ {0,3}(#{1,6})(?:[ \t]+(.*?))?[ \t]*$")
SETEXT_UNDERLINE = re.compile(r"^ {0,3}(=+|-+)[ \t]*$")
# A link's text, with brackets nested one deep (as in [`a[0]`](x) or [![img](i)](x)).
INLINE_LINK = re.compile(r"!?\[((?:[^\[\]\\]|\\.|\[(?:[^\[\]\\]|\\.)*\])*)\]\(")
REFERENCE_DEFINITION = re.compile(r"^ {0,3}\[((?:[^\[\]\\]|\\.)+)\]:[ \t]*(<[^>\n]*>|\S+)")
HTML_ANCHOR = re.compile(r"<a\s[^>]*?\b(?:name|id)\s*=\s*[\"']([^\"']+)[\"']", re.IGNORECASE)
SCHEME = re.compile(r"^[A-Za-z][A-Za-z0-9+.-]*:")


def mask_code(text):
    """The text with fenced code blocks and code spans blanked out, newlines kept, so offsets
    and line numbers stay as they were. Also returns the lines that are inside fences."""
    lines = text.split("\n")
    fenced = [False] * len(lines)
    fence = None
    for number, line in enumerate(lines):
        match = FENCE.match(line)
        if fence is None:
            if match and not (match.group(1)[0] == "`" and "`" in match.group(2)):
                fence = match.group(1)
                fenced[number] = True
        else:
            fenced[number] = True
            if match and match.group(1)[0] == fence[0] and len(match.group(1)) >= len(fence) \
                    and not match.group(2).strip():
                fence = None
    masked = "\n".join(" " * len(line) if fenced[n] else line for n, line in enumerate(lines))
    return mask_code_spans(masked), fenced


def mask_code_spans(text):
    """Code spans (a run of N backticks up to the next run of exactly N) blanked out."""
    out = list(text)
    position = 0
    while True:
        start = text.find("`", position)
        if start < 0:
            break
        if start > 0 and text[start - 1] == "\\":
            position = start + 1
            continue
        end_of_run = start
        while end_of_run < len(text) and text[end_of_run] == "`":
            end_of_run += 1
        run = text[start:end_of_run]
        closing = re.compile(r"(?<!`)" + run + r"(?!`)").search(text, end_of_run)
        # A code span ends within its paragraph.
        if closing is None or "\n\n" in text[end_of_run:closing.start()]:
            position = end_of_run
            continue
        for index in range(start, closing.end()):
            if out[index] != "\n":
                out[index] = " "
        position = closing.end()
    return "".join(out)


def heading_text(markdown):
    """A heading's text as GitHub renders it: code, links, emphasis and tags reduced to text."""
    text = re.sub(r"(`+)(.+?)\1", lambda m: m.group(2).strip(), markdown)
    text = re.sub(r"!\[[^\]]*\]\([^)]*\)", "", text)
    text = re.sub(r"\[([^\]]*)\]\([^)]*\)", r"\1", text)
    text = re.sub(r"\[([^\]]*)\]\[[^\]]*\]", r"\1", text)
    text = re.sub(r"<[^>]+>", "", text)
    text = re.sub(r"\\(.)", r"\1", text)
    text = re.sub(r"[*~]", "", text)
    # Underscores that open or close emphasis go; those inside a word (snake_case) stay.
    text = re.sub(r"(?<![^\W_])_+(?=\w)|(?<=\w)_+(?![^\W_])", "", text)
    return text.strip()


def slug(text):
    """GitHub's anchor for a heading's text, before duplicates are numbered."""
    kept = []
    for char in text.lower():
        if char in "-_ " or unicodedata.category(char)[0] in "LNM":
            kept.append(char)
    return "".join(kept).replace(" ", "-")


def anchors_of(text):
    """Every anchor a Markdown page offers: its headings' slugs, numbered as GitHub numbers
    repeated ones, and the names of HTML anchors."""
    _, fenced = mask_code(text)
    lines = text.split("\n")
    headings = []
    for number, line in enumerate(lines):
        if fenced[number]:
            continue
        match = ATX_HEADING.match(line)
        if match:
            # A closing run of #s after a space is not part of the text.
            headings.append(re.sub(r"(?:^|[ \t]+)#+[ \t]*$", "", match.group(2) or ""))
            continue
        underline = SETEXT_UNDERLINE.match(line)
        if underline and number > 0 and not fenced[number - 1]:
            above = lines[number - 1]
            if above.strip() and not ATX_HEADING.match(above) and not above.lstrip().startswith(("|", ">", "- ", "* ", "+ ")) \
                    and not SETEXT_UNDERLINE.match(above) and not above.startswith("    "):
                headings.append(above.strip())
    found = set()
    occurrences = {}
    for heading in headings:
        base = slug(heading_text(heading))
        anchor = base
        while anchor in occurrences:
            occurrences[base] += 1
            anchor = f"{base}-{occurrences[base]}"
        occurrences[anchor] = 0
        found.add(anchor)
    masked, _ = mask_code(text)
    found.update(HTML_ANCHOR.findall(masked))
    return found


def destination_at(text, start):
    """The link destination that begins at text[start] (just after "]("), or None."""
    position = start
    while position < len(text) and text[position] in " \t\n":
        position += 1
    if position < len(text) and text[position] == "<":
        end = text.find(">", position)
        if end < 0 or "\n" in text[position:end]:
            return None
        return text[position + 1:end]
    depth = 0
    begin = position
    while position < len(text):
        char = text[position]
        if char == "\\" and position + 1 < len(text):
            position += 2
            continue
        if char in " \t\n":
            break
        if char == "(":
            depth += 1
        elif char == ")":
            if depth == 0:
                break
            depth -= 1
        position += 1
    return text[begin:position]


def links_of(text):
    """(line, destination) for every inline link, image and reference definition outside code."""
    masked, fenced = mask_code(text)
    masked = re.sub(r"\\[\[\]]", "  ", masked)
    found = []
    for match in INLINE_LINK.finditer(masked):
        destination = destination_at(masked, match.end())
        if destination is not None:
            line = masked.count("\n", 0, match.end()) + 1
            found.append((line, destination))
    for number, line in enumerate(masked.split("\n")):
        match = REFERENCE_DEFINITION.match(line)
        if match and not fenced[number]:
            found.append((number + 1, match.group(2).strip("<>")))
    return found


def markdown_files(root):
    files = []
    readme = os.path.join(root, "README.md")
    if os.path.isfile(readme):
        files.append(readme)
    for folder, subfolders, names in os.walk(os.path.join(root, "docs")):
        subfolders.sort()
        files.extend(os.path.join(folder, name) for name in sorted(names) if name.endswith(".md"))
    return files


def check(root):
    """Every dead link under root, as printable lines."""
    root = os.path.realpath(root)
    dead = []
    anchor_cache = {}

    def anchors(path):
        if path not in anchor_cache:
            with open(path, encoding="utf-8") as file:
                anchor_cache[path] = anchors_of(file.read())
        return anchor_cache[path]

    files = markdown_files(root)
    for path in files:
        with open(path, encoding="utf-8") as file:
            text = file.read()
        shown = os.path.relpath(path, root)
        for line, destination in links_of(text):
            why = why_dead(root, path, destination, anchors)
            if why:
                dead.append(f"{shown}:{line}: dead link {destination or '(empty)'} ({why})")
    return files, dead


def why_dead(root, page, destination, anchors):
    """Why a link from page leads nowhere, or None when it leads somewhere (or is not ours to
    follow: another scheme, or a fragment of a file that is not Markdown)."""
    if destination == "":
        return "empty"
    if destination.startswith("//") or SCHEME.match(destination):
        return None
    path_part, _, fragment = destination.partition("#")
    path_part = path_part.split("?", 1)[0]
    path_part = urllib.parse.unquote(path_part)
    fragment = urllib.parse.unquote(fragment)
    if path_part == "":
        target = page
    elif path_part.startswith("/"):
        target = os.path.normpath(os.path.join(root, path_part.lstrip("/")))
    else:
        target = os.path.normpath(os.path.join(os.path.dirname(page), path_part))
    if os.path.commonpath([root, os.path.realpath(target)]) != root:
        return "outside the tree"
    if not os.path.exists(target):
        return "no such file"
    if fragment == "" or os.path.isdir(target) or not target.endswith(".md"):
        return None
    if fragment not in anchors(target):
        where = "this page" if target == page else os.path.relpath(target, root)
        return f"no heading #{fragment} in {where}"
    return None


def self_test():
    """The checker against small trees with known good and dead links."""
    import tempfile
    import unittest

    def tree(files):
        folder = tempfile.mkdtemp(prefix="check-doc-links-")
        for name, content in files.items():
            path = os.path.join(folder, name)
            os.makedirs(os.path.dirname(path), exist_ok=True)
            with open(path, "w", encoding="utf-8") as file:
                file.write(content)
        return folder

    class Checker(unittest.TestCase):
        def dead(self, files):
            folder = tree(files)
            try:
                return check(folder)[1]
            finally:
                import shutil
                shutil.rmtree(folder)

        def test_good_links_pass(self):
            self.assertEqual(self.dead({
                "README.md": "# Top\n\nSee [a](docs/a.md), [its part](docs/a.md#the-part-two), [top](#top),\n"
                             "[tool](tools/x.sh), [folder](docs/) and ![plot](docs/img/p.png).\n"
                             "[web](https://example.invalid/none.md#nothing) <https://example.invalid>\n",
                "docs/a.md": "# A\n\n## The part: two\n\n[back](../README.md#top) [self](#a)\n",
                "docs/img/p.png": "png",
                "tools/x.sh": "echo\n",
            }), [])

        def test_missing_file_is_reported_with_its_line(self):
            self.assertEqual(self.dead({
                "README.md": "# Top\n\nline two\n[gone](docs/gone.md)\n",
            }), ["README.md:4: dead link docs/gone.md (no such file)"])

        def test_link_from_docs_resolves_from_the_docs_folder(self):
            self.assertEqual(self.dead({
                "README.md": "# Top\n",
                "tools/run.sh": "",
                "docs/a.md": "[ok](../tools/run.sh) [wrong](tools/run.sh)\n",
            }), ["docs/a.md:1: dead link tools/run.sh (no such file)"])

        def test_missing_anchor_in_this_page_and_in_another(self):
            self.assertEqual(self.dead({
                "README.md": "# Top\n\n## Run the tests\n\n[in page](#run-tests) [other](docs/a.md#nope)\n",
                "docs/a.md": "# A\n",
            }), ["README.md:5: dead link #run-tests (no heading #run-tests in this page)",
                 "README.md:5: dead link docs/a.md#nope (no heading #nope in docs/a.md)"])

        def test_github_anchor_rules(self):
            page = ("# The reference host: kelhost\n## `kelhost serve` & Modbus (TCP)\n## Run_the tests!\n"
                    "## Faults\n## Faults\n## Faults\n## Ünïcode Überschrift\n## a  b\n"
                    "## [Linked](x.md) *emph* __strong__\nSetext one\n===\nSetext two\n---\n")
            anchors = anchors_of(page)
            for anchor in ["the-reference-host-kelhost", "kelhost-serve--modbus-tcp", "run_the-tests",
                           "faults", "faults-1", "faults-2", "ünïcode-überschrift", "a--b",
                           "linked-emph-strong", "setext-one", "setext-two"]:
                self.assertIn(anchor, anchors)
            self.assertNotIn("faults-3", anchors)
            self.assertNotIn("The-reference-host-kelhost", anchors)

        def test_code_blocks_hold_no_links_and_no_headings(self):
            self.assertEqual(self.dead({
                "README.md": "# Top\n\n```sh\n# Not a heading\necho [x](gone.md)\n```\n"
                             "~~~\n[y](gone.md)\n~~~\n`[z](gone.md)` and ``[w](gone.md)``\n"
                             "[bad](#not-a-heading)\n",
            }), ["README.md:11: dead link #not-a-heading (no heading #not-a-heading in this page)"])

        def test_link_text_spanning_lines_and_titles(self):
            self.assertEqual(self.dead({
                "README.md": "# Top\n\nsee [the\nlong text](docs/a.md \"title\") and [x](<docs/b c.md>)\n"
                             "[ref]: docs/none.md\n",
                "docs/a.md": "",
                "docs/b c.md": "",
            }), ["README.md:5: dead link docs/none.md (no such file)"])

        def test_links_leaving_the_tree_are_dead(self):
            self.assertEqual(self.dead({"README.md": "[up](../../etc/passwd)\n"}),
                             ["README.md:1: dead link ../../etc/passwd (outside the tree)"])

        def test_fragments_of_other_files_are_not_followed(self):
            self.assertEqual(self.dead({"README.md": "[l](src/a.cpp#L10)\n", "src/a.cpp": ""}), [])

    suite = unittest.defaultTestLoader.loadTestsFromTestCase(Checker)
    result = unittest.TextTestRunner(verbosity=1).run(suite)
    return 0 if result.wasSuccessful() else 1


def main(argv):
    if len(argv) > 2 or (len(argv) == 2 and argv[1] in ("-h", "--help")):
        print(__doc__.strip(), file=sys.stderr if len(argv) > 2 else sys.stdout)
        return 2 if len(argv) > 2 else 0
    if len(argv) == 2 and argv[1] == "--self-test":
        return self_test()
    root = argv[1] if len(argv) == 2 else "."
    if not os.path.isdir(root):
        print(f"check-doc-links.py: {root} is not a folder", file=sys.stderr)
        return 2
    files, dead = check(root)
    if not files:
        print(f"check-doc-links.py: no README.md or docs/*.md under {root}", file=sys.stderr)
        return 2
    for line in dead:
        print(line)
    if dead:
        print(f"{len(dead)} dead link(s) in {len(files)} Markdown files", file=sys.stderr)
        return 1
    print(f"Every link resolves in {len(files)} Markdown files")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
