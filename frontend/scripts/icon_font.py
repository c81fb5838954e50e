#!/usr/bin/env python3
"""Builds the pages' icon font: the ligature icon font cut down to the icons the pages use.

The icons are drawn by ligatures: the text "mic" in the icon font's face becomes the microphone
glyph. The whole variable font holds some four thousand icons (1.4 MB) for the few dozen the pages
show, so the build keeps only those: every name written where an icon is chosen in the page sources
(<Icon name=…>, icon: …, icon=…, in both branches of a condition), the glyphs of its letters, its
filled variant and the ligature and variation lookups that reach them. A name there that the font has
no icon for fails the build: it would show as a word in the page.

Usage: icon_font.py SOURCE_DIR FONT_IN FONT_OUT   (prints the icon names kept, one per line, on stdout)
"""
import os
import re
import sys

from fontTools import subset
from fontTools.ttLib import TTFont

# Where an icon is chosen: the value of an Icon's name, or of an icon key or property. The value is
# a string or an expression in braces (a condition choosing between two names).
CHOICE = re.compile(r"""(?:<Icon\b[^>]*?\bname|\bicon)\s*[:=]\s*(\{[^{}]*\}|"[^"]*"|'[^']*'|[^,\n}]*)""", re.S)
NAME = re.compile(r"""["']([a-z0-9_]+)["']""")
SOURCE_EXT = (".ts", ".tsx")


def icon_names(source_dir):
    """{name: first place it is used} for every icon name chosen in the sources under source_dir."""
    names = {}
    for folder, _dirs, files in sorted(os.walk(source_dir)):
        for f in sorted(files):
            if not f.endswith(SOURCE_EXT):
                continue
            path = os.path.join(folder, f)
            with open(path, encoding="utf-8") as fh:
                text = fh.read()
            for m in CHOICE.finditer(text):
                line = text.count("\n", 0, m.start()) + 1
                for n in NAME.findall(m.group(1)):
                    names.setdefault(n, f"{os.path.relpath(path, source_dir)}:{line}")
    return names


def ligatures(font):
    """{icon name: glyph} from the font's ligature lookups."""
    cmap = font.getBestCmap()
    char_of = {g: chr(c) for c, g in cmap.items()}
    out = {}
    for lookup in font["GSUB"].table.LookupList.Lookup:
        for st in lookup.SubTable:
            if st.LookupType == 7:  # extension
                st = st.ExtSubTable
            if getattr(st, "LookupType", None) != 4:
                continue
            for first, ligs in st.ligatures.items():
                for lig in ligs:
                    chars = [char_of.get(g) for g in [first, *lig.Component]]
                    if None not in chars:
                        out.setdefault("".join(chars), lig.LigGlyph)
    return out


def build(source_dir, font_in, font_out):
    names = icon_names(source_dir)
    if not names:
        raise SystemExit(f"icon font: no icon names found under {source_dir}")
    font = TTFont(font_in)
    ligs = ligatures(font)
    missing = sorted(n for n in names if n not in ligs)
    if missing:
        raise SystemExit("icon font: no icon for " + ", ".join(f"{n!r} ({names[n]})" for n in missing))
    order = set(font.getGlyphOrder())
    glyphs = {ligs[n] for n in names}
    glyphs |= {g + ".fill" for g in list(glyphs) if g + ".fill" in order}
    text = "".join(sorted({c for n in names for c in n}))

    opts = subset.Options()
    opts.flavor = "woff2"
    opts.layout_features = ["*"]  # the ligatures (rlig) and the filled variants (rclt) are lookups
    opts.layout_closure = False  # keep only the ligatures whose icon is kept, not all the font has
    opts.notdef_outline = True
    opts.name_IDs = ["*"]
    opts.name_languages = ["*"]
    sub = subset.Subsetter(opts)
    sub.populate(glyphs=sorted(glyphs), text=text)
    sub.subset(font)
    kept = ligatures(font)
    lost = sorted(n for n in names if n not in kept)
    if lost:
        raise SystemExit("icon font: the subset lost the ligatures of " + ", ".join(lost))
    os.makedirs(os.path.dirname(os.path.abspath(font_out)), exist_ok=True)
    font.save(font_out)
    for n in sorted(names):
        print(n)


if __name__ == "__main__":
    if len(sys.argv) != 4:
        raise SystemExit(__doc__)
    build(*sys.argv[1:])
