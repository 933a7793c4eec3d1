"""scripts/check-links.py on small trees of Markdown files: each broken link is reported with its
file, line and reason, and the sound form of the same link passes."""

import importlib.util
import io
import os
import sys
import tempfile
import unittest

SCRIPT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "scripts", "check-links.py")
spec = importlib.util.spec_from_file_location("check_links", SCRIPT)
check_links = importlib.util.module_from_spec(spec)
spec.loader.exec_module(check_links)

# name, {file: text}, the report's lines (empty when every link resolves)
CASES = [
    ("a missing file",
     {"README.md": "# Top\n\nSee [the guide](docs/guide.md).\n"},
     ["README.md:3: broken link docs/guide.md: no file docs/guide.md"]),
    ("a file relative to the linking file",
     {"README.md": "# Top\n", "docs/guide.md": "Back to [the top](../README.md) and [here](guide.md).\n"},
     []),
    ("a missing anchor in another file",
     {"README.md": "See [limits](docs/ops.md#limits).\n", "docs/ops.md": "# Operations\n\n## Limits and deadlines\n"},
     ["README.md:1: broken link docs/ops.md#limits: no heading #limits in docs/ops.md"]),
    ("an anchor from a heading with punctuation and code",
     {"README.md": "[a](ops.md#limits-and-deadlines) [b](ops.md#redishost-the-servers-address)"
                   " [c](ops.md#requests-at-a-stop--after-sigterm) [d](ops.md#the-pool_pass)\n",
      "ops.md": "## Limits and deadlines\n### `redis.host`: the server's address!\n"
                "## Requests at a stop & after SIGTERM ##\n## *The* _pool_pass_\n"},
     []),
    ("a punctuated anchor written as the heading reads",
     {"README.md": "[a](ops.md#redis.host)\n", "ops.md": "## `redis.host`\n"},
     ["README.md:1: broken link ops.md#redis.host: no heading #redis.host in ops.md"]),
    ("repeated headings numbered from the second",
     {"README.md": "[a](s.md#sentinel) [b](s.md#sentinel-1) [c](s.md#sentinel-2)\n",
      "s.md": "# Scaling\n## Sentinel\ntext\n## Sentinel\n"},
     ["README.md:1: broken link s.md#sentinel-2: no heading #sentinel-2 in s.md"]),
    ("an anchor in the same page",
     {"README.md": "# Top\n\n[up](#top), [down](#bottom)\n\n## Bottom line\n"},
     ["README.md:3: broken link #bottom: no heading #bottom in README.md"]),
    ("what is not a relative link",
     {"README.md": "[web](https://example.org/x.md#y) [mail](mailto:a@example.org)\n"
                   "`[code](nowhere.md)` and\n```sh\n[fenced](nowhere.md)\n# not a heading\n```\n"
                   "[after the fence](#not-a-heading)\n"},
     ["README.md:7: broken link #not-a-heading: no heading #not-a-heading in README.md"]),
]


class CheckLinksTest(unittest.TestCase):
    def test_each_broken_link_is_reported_and_its_sound_form_passes(self):
        for name, files, expected in CASES:
            with self.subTest(name), tempfile.TemporaryDirectory() as top:
                for path, text in files.items():
                    os.makedirs(os.path.dirname(os.path.join(top, path)), exist_ok=True)
                    with open(os.path.join(top, path), "w", encoding="utf-8") as f:
                        f.write(text)
                out = io.StringIO()
                broken = check_links.check(sorted(files), top, out)
                lines = out.getvalue().splitlines()
                if expected:
                    self.assertEqual(lines, expected)
                else:
                    self.assertEqual(len(lines), 1, lines)
                    self.assertRegex(lines[0], r"^links: \d+ links in \d+ Markdown files resolve$")
                self.assertEqual(broken, len(expected))

    def test_the_exit_status_is_1_with_a_broken_link_and_0_without(self):
        with tempfile.TemporaryDirectory() as top:
            good = os.path.join(top, "good.md")
            bad = os.path.join(top, "bad.md")
            with open(good, "w", encoding="utf-8") as f:
                f.write("# Good\n[self](#good)\n")
            with open(bad, "w", encoding="utf-8") as f:
                f.write("[gone](gone.md)\n")
            stdout = sys.stdout
            sys.stdout = io.StringIO()
            try:
                self.assertEqual(check_links.main([good]), 0)
                self.assertEqual(check_links.main([good, bad]), 1)
                self.assertIn("bad.md:1: broken link gone.md: no file", sys.stdout.getvalue())
            finally:
                sys.stdout = stdout


if __name__ == "__main__":
    unittest.main()
