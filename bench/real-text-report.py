#!/usr/bin/env python3
"""How dos2lat and lat2dos decide on real text: a sample of Debian-packaged texts, each made into
every form a user may give them, each file given to both converters as a user gives it.

Texts held out from the weights (see bench/derive-text-weights.py): manual pages of manpages-fr,
-de, -es outside section 1 a-m, all of manpages-it and manpages-pt, and the message catalogues
(msgstr only, through msgunfmt) of the installed packages n-z in fr, de, es, it, pt_BR. With
--training, the texts the weights were derived from instead.

Forms: CP437, CP850, ISO-8859-1, WINDOWS-1252 each with CR LF and LF; UTF-8 with and without BOM;
UTF-16LE with and without BOM. Only texts with a letter beyond ASCII are kept, and the manual
pages that list every character of a character set (iso_8859-1(7) and the like) only with
--with-tables.

For each converter, the forms it is made for (dos2lat: 437/850 either line end; lat2dos:
8859-1/1252 either line end) must be converted, and the files already converted (dos2lat:
8859-1/1252 with LF; lat2dos: 437/850 either line end) left as they are with status 0: anything
else is a wrong decision. Every other form must be left untouched (refused or left): a file
changed there is a silent damage if the status is 0.

Usage: bench/real-text-report.py BUILD_DIR [--training] [--per-source N] [--keep DIR]
"""
import argparse, concurrent.futures, glob, gzip, os, random, shutil, subprocess, sys, tempfile

from debian_texts import catalogue_text, encode

FORMS = [
    ("cp437-crlf", "CP437", True), ("cp437-lf", "CP437", False),
    ("cp850-crlf", "CP850", True), ("cp850-lf", "CP850", False),
    ("latin1-crlf", "ISO-8859-1", True), ("latin1-lf", "ISO-8859-1", False),
    ("cp1252-crlf", "WINDOWS-1252", True), ("cp1252-lf", "WINDOWS-1252", False),
    ("utf8", "UTF-8", False), ("utf8-bom", "UTF-8", False),
    ("utf16-bom", "UTF-16LE", False), ("utf16", "UTF-16LE", False),
]
DOS = {"cp437-crlf", "cp437-lf", "cp850-crlf", "cp850-lf"}
LATIN = {"latin1-crlf", "latin1-lf", "cp1252-crlf", "cp1252-lf"}
# what each converter must do with a form: convert, leave (status 0, untouched), or untouched
EXPECT = {
    "dos2lat": {**{f: "convert" for f in DOS}, "latin1-lf": "leave", "cp1252-lf": "leave"},
    "lat2dos": {**{f: "convert" for f in LATIN}, **{f: "leave" for f in DOS}},
}


def man_text(path):
    return gzip.open(path).read() if path.endswith(".gz") else open(path, "rb").read()


# The pages of section 7 that list every character of a character set: no text of a language.
TABLES = ("iso_8859", "iso-8859", "latin", "koi8", "cp125", "armscii", "ascii", "utf-8", "utf8",
          "charsets", "unicode", "iso_646", "georgian", "tis-620")


def is_character_table(path):
    base = os.path.basename(path)
    return "/man7/" in path and base.startswith(TABLES)


def sources(training, per_source, rng, with_tables):
    texts = []
    def take(kind, paths, reader):
        paths = sorted(paths)
        rng.shuffle(paths)
        got = 0
        for p in paths:
            if got == per_source:
                break
            try:
                data = reader(p)
                text = data.decode("utf-8")
            except (UnicodeDecodeError, OSError):
                continue
            if all(ord(c) < 128 for c in text):
                continue
            texts.append((kind, os.path.basename(p), data[:48 * 1024]))
            got += 1
    if training:
        for name in ["french", "spanish", "ngerman", "italian", "portuguese"]:
            words = open("/usr/share/dict/" + name, "rb").read().split(b"\n")
            chunks = [b"\n".join(words[i:i + 300]) + b"\n" for i in range(0, len(words), 300)]
            rng.shuffle(chunks)
            for k, c in enumerate(chunks[:per_source]):
                texts.append(("words-" + name, "%s.%d" % (name, k), c))
        for lang in ["fr", "de", "es"]:
            take("man-" + lang, glob.glob("/usr/share/man/%s/man1/[a-m]*" % lang), man_text)
        for lang in ["fr", "de", "es", "it", "pt_BR"]:
            take("po-" + lang, glob.glob("/usr/share/locale/%s/LC_MESSAGES/[a-m]*.mo" % lang),
                 catalogue_text)
        return texts
    for lang in ["fr", "de", "es"]:
        paths = [p for p in glob.glob("/usr/share/man/%s/man*/*" % lang)
                 if with_tables or not is_character_table(p)
                 if not (os.path.basename(os.path.dirname(p)) == "man1"
                         and os.path.basename(p)[0] in "abcdefghijklm")]
        take("man-" + lang, paths, man_text)
    for lang in ["it", "pt", "pt_BR"]:
        take("man-" + lang, [p for p in glob.glob("/usr/share/man/%s/man*/*" % lang)
                             if with_tables or not is_character_table(p)], man_text)
    for lang in ["fr", "de", "es", "it", "pt_BR"]:
        take("po-" + lang, glob.glob("/usr/share/locale/%s/LC_MESSAGES/[n-z]*.mo" % lang),
             catalogue_text)
    return texts


def make_form(data, charset, crlf, form):
    text = data.replace(b"\r\n", b"\n")
    if charset == "UTF-8":
        out = text
    else:
        out = encode(text, charset)
    if crlf:
        out = out.replace(b"\n", b"\r\n")
    if form == "utf8-bom":
        out = b"\xef\xbb\xbf" + out
    if form == "utf16-bom":
        out = b"\xff\xfe" + out
    return out


def run_one(program, path):
    before = open(path, "rb").read()
    result = subprocess.run([program, path], capture_output=True)
    after = open(path, "rb").read()
    message = result.stdout.decode("latin-1").strip().split("...", 1)[-1]
    return result.returncode, before != after, message


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("build")
    parser.add_argument("--training", action="store_true")
    parser.add_argument("--per-source", type=int, default=50)
    parser.add_argument("--keep")
    parser.add_argument("--with-tables", action="store_true",
                        help="keep the manual pages that are tables of a character set")
    parser.add_argument("--show", type=int, default=3, help="wrong files shown per form")
    args = parser.parse_args()
    programs = {name: os.path.join(os.path.abspath(args.build), "codepage", name)
                for name in ["dos2lat", "lat2dos"]}
    rng = random.Random(36)
    texts = sources(args.training, args.per_source, rng, args.with_tables)
    work = args.keep or tempfile.mkdtemp(prefix="real-text-")
    jobs = []
    ascii_of = {}
    for index, (kind, name, data) in enumerate(texts):
        for form, charset, crlf in FORMS:
            content = make_form(data, charset, crlf, form)
            for program in programs:
                d = os.path.join(work, program, form)
                os.makedirs(d, exist_ok=True)
                path = os.path.join(d, "%04d-%s-%s" % (index, kind, name.replace("/", "_")))
                open(path, "wb").write(content)
                if args.keep:
                    os.makedirs(os.path.join(work, "orig", form), exist_ok=True)
                    open(os.path.join(work, "orig", form, os.path.basename(path)), "wb").write(content)
                jobs.append((program, form, kind, path))
                ascii_of[path] = content or b"\0"
    with concurrent.futures.ThreadPoolExecutor(8) as pool:
        results = list(pool.map(lambda j: run_one(programs[j[0]], j[3]), jobs))
    print("%d texts (%s), %d files, %d runs" % (len(texts), "training" if args.training
                                                else "held out", len(jobs) // 2, len(jobs)))
    for program in programs:
        print("\n%s" % program)
        print("  %-12s %6s %6s %8s %9s" % ("form", "files", "wrong", "damaged", "refused"))
        made_for = wrong_made_for = other = damaged_other = 0
        for form, _, _ in FORMS:
            rows = [(j, r) for j, r in zip(jobs, results) if j[0] == program and j[1] == form]
            wrong, damaged, refused, shown = 0, 0, 0, []
            for (_, _, kind, path), (status, changed, message) in rows:
                want = EXPECT[program].get(form, "untouched")
                if form not in ("utf16", "utf16-bom") and max(ascii_of[path]) < 0x80:
                    # all its letters made into ASCII: only the line ends can tell, as they do
                    crlf = form.endswith("crlf")
                    want = "convert" if crlf == (program == "dos2lat") else "leave"
                refused += status != 0 and not changed
                if want == "convert":
                    ok = status == 0 and changed
                elif want == "leave":
                    ok = status == 0 and not changed
                else:
                    ok = not changed
                    damaged += changed and status == 0
                if not ok:
                    wrong += 1
                    if len(shown) < args.show:
                        shown.append("%s: %s" % (os.path.basename(path),
                                                 message.replace(path, "")[:90]))
            want = EXPECT[program].get(form, "untouched")
            if want == "untouched":
                other += len(rows)
                damaged_other += damaged
            else:
                made_for += len(rows)
                wrong_made_for += wrong
            print("  %-12s %6d %6d %8s %9d  (%s)" % (form, len(rows), wrong,
                                                   damaged if want == "untouched" else "-",
                                                   refused, want))
            for line in shown:
                print("      " + line)
        print("  made for / already converted: %d of %d wrong (%.2f %%)" % (
            wrong_made_for, made_for, 100.0 * wrong_made_for / max(made_for, 1)))
        print("  other forms: %d of %d damaged in silence (%.2f %%)" % (
            damaged_other, other, 100.0 * damaged_other / max(other, 1)))
    if not args.keep:
        shutil.rmtree(work)


if __name__ == "__main__":
    main()
