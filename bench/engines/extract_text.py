#!/usr/bin/env python3
# Makes the plain-text corpus of the indexing benchmark from the HTML corpus:
# for each HTML file listed on stdin, writes the text of its title and body
# (without scripts and styles) to OUT_DIR/<n>.txt and prints that path.
import html.parser
import os
import sys


class TextOfPage(html.parser.HTMLParser):
    SKIPPED = {"script", "style", "head"}

    def __init__(self):
        super().__init__(convert_charrefs=True)
        self.parts = []
        self.title = []
        self.skip_depth = 0
        self.in_title = False

    def handle_starttag(self, tag, attrs):
        if tag == "title":
            self.in_title = True
        elif tag in self.SKIPPED:
            self.skip_depth += 1
        elif tag in ("p", "br", "div", "li", "tr", "h1", "h2", "h3", "td", "th"):
            self.parts.append("\n")

    def handle_endtag(self, tag):
        if tag == "title":
            self.in_title = False
        elif tag in self.SKIPPED and self.skip_depth > 0:
            self.skip_depth -= 1

    def handle_data(self, data):
        if self.in_title:
            self.title.append(data)
        elif self.skip_depth == 0:
            self.parts.append(data)

    def text(self):
        body = " ".join("".join(self.parts).split(" "))
        lines = [" ".join(line.split()) for line in body.splitlines()]
        return "".join(self.title).strip() + "\n\n" + "\n".join(l for l in lines if l) + "\n"


def main():
    out_dir = sys.argv[1]
    os.makedirs(out_dir, exist_ok=True)
    for number, line in enumerate(sys.stdin):
        path = line.rstrip("\n")
        if not path:
            continue
        with open(path, encoding="utf-8") as source:
            page = TextOfPage()
            page.feed(source.read())
            page.close()
        target = os.path.join(out_dir, "%05d.txt" % number)
        with open(target, "w", encoding="utf-8") as out:
            out.write(page.text())
        print(target)


if __name__ == "__main__":
    main()
