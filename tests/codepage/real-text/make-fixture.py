#!/usr/bin/env python3
"""Writes the fixture of the converters' table test: short texts of our own in French, Spanish,
German, Portuguese and Italian, each made into the forms users give the converters, the files
that no direction can convert, and cases.txt, which says what each program must do with each.

Run from this directory: python3 make-fixture.py (needs iconv). The files are committed; the
test only reads them.
"""
import os, subprocess

TEXTS = {
    "fr-ete": "L'été dernier, à la fête du village, le maître d'école a lu un poème très "
              "émouvant.\nÇa m'a rappelé les soirées d'hiver près du feu.\n",
    "fr-espaces": "Il a dit\u00a0: «\u00a0Où est la clé\u00a0?\u00a0»\nLa réponse était "
                  "évidente\u00a0!\n",
    "fr-capitales": "ÎLES DE LA MADELEINE, ÉTÉ\nCAFÉ, CRÈME ET GÂTEAU À EMPORTER\n",
    "fr-mots": "déjà\nélève\nfenêtre\nGrèce\nhôpital\nmaïs\nNoël\nsûreté\n",
    "es-nino": "El niño pequeño comió una manzana en el jardín.\n¿Dónde está la estación? "
               "¡Qué día más largo!\n",
    "de-baeume": "Die Größe der Bäume überrascht jeden Besucher.\nÄrger über Öl und "
                 "Übermut.\n",
    "pt-licoes": "A informação não está disponível em português.\nAs lições começam às nove "
                 "horas.\n",
    "it-citta": "Perché la città è così bella? Più di quanto pensi.\nL'università è lì.\n",
    "fr-windows": "L\u2019été «\u00a0chaud\u00a0» \u2014 c\u2019est ça\u2026 et voilà.\n",
}

FORMS = {
    "cp437-crlf": ("CP437", True), "cp850-lf": ("CP850", False),
    "latin1-lf": ("ISO-8859-1", False), "cp1252-crlf": ("WINDOWS-1252", True),
    "utf8": ("UTF-8", False),
}

DOS = ("cp437", "cp850")
LATIN = ("latin1", "cp1252")


def encode(text, charset, crlf=False):
    data = subprocess.run(["iconv", "-c", "-f", "UTF-8", "-t", charset + "//TRANSLIT"],
                          input=text.encode(), capture_output=True, check=True).stdout
    return data.replace(b"\n", b"\r\n") if crlf else data


def expected(form, program):
    """What the program must do: converted, left or refused, and a piece of its message."""
    code, crlf = form.split("-")[0], form.endswith("crlf")
    if code == "utf8":
        return "refused", "en UTF-8, laisse intact !"
    if program == "dos2lat":
        if code in DOS:
            return "converted", "termine."
        if crlf:
            return "refused", "seules ses fins de ligne sont MSDOS"
        return "left", "deja au format UNIX (ISO 8859-1)"
    if code in LATIN:
        return "converted", "termine."
    return "left", "code page 437"


def main():
    cases = []
    files = {}
    for name, text in TEXTS.items():
        for form, (charset, crlf) in FORMS.items():
            files["%s.%s" % (name, form)] = encode(text, charset, crlf)
            for program in ("dos2lat", "lat2dos"):
                cases.append(("%s.%s" % (name, form), program) + expected(form, program))
    # what no direction can convert, or that says nothing of its code page
    half = encode(TEXTS["fr-ete"], "CP437") + encode(TEXTS["de-baeume"], "ISO-8859-1")
    special = {
        "mixed-cp437-then-latin1": (half, "refused", "melange code page 437 et ISO 8859-1"),
        "utf8-then-a-latin1-line": (TEXTS["fr-ete"].encode() + encode("Ajouté à la fin.\n",
                                    "ISO-8859-1"), "refused", "en UTF-8 melange d'un autre code"),
        "utf8-with-mark": (b"\xef\xbb\xbf" + TEXTS["es-nino"].encode(), "refused", "en UTF-8,"),
        "utf8-without-line-end": ("café crème".encode(), "refused", "en UTF-8,"),
        "utf16-with-mark": (b"\xff\xfe" + TEXTS["fr-ete"].encode("utf-16-le"), "refused",
                            "en UTF-16, laisse intact !"),
        "utf16-without-mark": (TEXTS["fr-ete"].encode("utf-16-le"), "refused",
                               "contient un octet nul"),
        "utf16-big-endian-without-mark": (TEXTS["de-baeume"].encode("utf-16-be"), "refused",
                                          "contient un octet nul"),
        "binary": (bytes(range(256)), "refused", "contient un octet nul"),
        "no-verdict": (b"Code \x91 inconnu\r\n", "refused", "les lettres ne disent pas"),
    }
    for name, (data, outcome, seen) in special.items():
        files[name] = data
        for program in ("dos2lat", "lat2dos"):
            cases.append((name, program, outcome, seen))
    # the forms that only the line ends tell, and the reports the letters mend
    plain = {
        "ascii-crlf": (b"le chat\r\nla souris\r\n", ("converted", "termine."),
                       ("left", "deja au format MSDOS, laisse tel quel.")),
        "ascii-lf": (b"le chat\nla souris\n", ("left", "deja au format UNIX, laisse tel quel."),
                     ("converted", "termine.")),
        "es-cp437-lf-ene": (b"pu\xa4ete\n", ("converted", "termine."),
                            ("left", "deja en code page 437")),
        "es-cp437-lf-a-acute": (b"corogr\xa0fica\n", ("converted", "termine."),
                                ("left", "deja en code page 437")),
        "fr-latin1-crlf-capital": (b"\xceles de la Baie\r\n",
                                   ("refused", "seules ses fins de ligne sont MSDOS"),
                                   ("converted", "termine.")),
    }
    for name, (data, to_latin, to_ibm) in plain.items():
        files[name] = data
        cases.append((name, "dos2lat") + to_latin)
        cases.append((name, "lat2dos") + to_ibm)
    for name, data in files.items():
        with open(name, "wb") as f:
            f.write(data)
    with open("cases.txt", "w") as f:
        f.write("# file, program, what it must do (converted, left, refused), a piece of its "
                "message; written by make-fixture.py\n")
        for case in cases:
            f.write("\t".join(case) + "\n")


if __name__ == "__main__":
    main()
