#!/usr/bin/env python3
"""Derives the converter's letter weights (codepage/letter_weights.cpp) from Debian-packaged text.

Each text is taken in code pages 437 and 850 (the DOS side) and in ISO 8859-1 and Windows-1252
(the Latin side), as iconv makes them; for every byte value from 0x80 up, its weight is
4 * log2 of how much more often it occurs on the DOS side than on the Latin side, each side's
frequency taken among its upper-half bytes, each language counted alike, with a small floor so
that a byte never seen on one side is strong but bounded. 0xA0 has three weights, by what is
around it: after a letter (the table's), in French spacing, and after anything else. A tenth of each language's text is
counted once more in capitals, as headings and titles write it. 0xA0 before : ; ! ? or >> or after <<
(the no-break space of French typography) is counted apart, and 0xA0 after what is no letter.

Training texts (the held-out ones, used by bench/real-text-report.sh, are the others):
  word lists wfrench, wspanish, wngerman, witalian, wportuguese (/usr/share/dict), and
  section 1 manual pages of manpages-fr, manpages-de, manpages-es whose name begins with a-m,
  and the message catalogues (msgstr, through msgunfmt) in fr, de, es, it, pt_BR of the installed
  packages whose name begins with a-m.

Run: python3 bench/derive-text-weights.py  (prints the table to paste)
"""
import glob, gzip, math, os, sys

from debian_texts import catalogue_text, encode

DOS = ["CP437", "CP850"]
LATIN = ["ISO-8859-1", "WINDOWS-1252"]


def training_texts():
    langs = {}
    for name, lang in [("french", "fr"), ("spanish", "es"), ("ngerman", "de"),
                       ("italian", "it"), ("portuguese", "pt")]:
        path = "/usr/share/dict/" + name
        if os.path.exists(path):
            langs.setdefault(lang, []).append(open(path, "rb").read())
    for lang in ["fr", "de", "es"]:
        for path in sorted(glob.glob("/usr/share/man/%s/man1/[a-m]*.gz" % lang)):
            langs.setdefault(lang, []).append(gzip.open(path).read())
    for lang, dirname in [("fr", "fr"), ("de", "de"), ("es", "es"), ("it", "it"), ("pt", "pt_BR")]:
        for path in sorted(glob.glob("/usr/share/locale/%s/LC_MESSAGES/[a-m]*.mo" % dirname)):
            langs.setdefault(lang, []).append(catalogue_text(path))
    return langs


def is_letter(byte):
    return byte >= 0x80 or 0x41 <= byte <= 0x5A or 0x61 <= byte <= 0x7A


def a0_context(data, i):
    """0: after a letter, 1: French spacing, 2: after anything else (as codepage/text_form.cpp)."""
    before = data[i - 1] if i > 0 else 0x0A
    after = data[i + 1] if i + 1 < len(data) else 0x0A
    if before == 0xAB or after in b":;!?\xbb":
        return 1
    return 0 if is_letter(before) else 2


def side_frequencies(langs, charsets):
    """Per byte value 0x80..0xFF plus one slot for 0xA0 in French context: mean frequency."""
    total = [0.0] * 130
    for lang, texts in langs.items():
        counts = [0] * 130
        joined = b"\n".join(texts)
        # headings and titles are written in capitals: a tenth of the text once more, so
        shout = joined[: len(joined) // 10].decode("utf-8", "replace").upper().encode()
        for charset in charsets:
            data = encode(joined + b"\n" + shout, charset)
            for b in range(0x80, 0x100):
                counts[b - 0x80] += data.count(bytes([b]))
            i = data.find(b"\xa0")
            while i >= 0:
                context = a0_context(data, i)
                if context != 0:
                    counts[0x20] -= 1
                    counts[127 + context] += 1
                i = data.find(b"\xa0", i + 1)
        high = sum(counts) or 1
        for k in range(130):
            total[k] += counts[k] / high / len(langs)
    return total


def main():
    langs = training_texts()
    dos = side_frequencies(langs, DOS)
    latin = side_frequencies(langs, LATIN)
    floor = 2e-6
    weights = []
    for k in range(130):
        w = 4 * math.log2((dos[k] + floor) / (latin[k] + floor))
        weights.append(max(-40, min(40, round(w))))
    print("// 0x80 to 0xFF")
    for row in range(8):
        print("    " + ", ".join("%3d" % w for w in weights[16 * row:16 * row + 16]) + ",")
    print("// 0xA0 as a French no-break space: %d" % weights[128])
    print("// 0xA0 after what is no letter: %d" % weights[129])


if __name__ == "__main__":
    main()
