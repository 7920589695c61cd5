"""What the text reports share: the texts of Debian's message catalogues and their recoding."""
import subprocess


def catalogue_text(path):
    """The translations of a message catalogue (msgstr, through msgunfmt), as UTF-8 text."""
    out = subprocess.run(["msgunfmt", path], capture_output=True).stdout.decode("utf-8", "replace")
    lines, keep = [], False
    for line in out.splitlines():
        if line.startswith("msgstr"):
            keep = True
            line = line.split(" ", 1)[1] if " " in line else ""
        elif line.startswith("msgid") or line.startswith("#"):
            keep = False
        if keep and line.startswith('"'):
            lines.append(line.strip('"').replace("\\n", "\n").replace('\\"', '"'))
    return "\n".join(lines).encode()


def encode(text, charset):
    """UTF-8 `text` in `charset`, iconv's look-alike where it has no such letter."""
    out = subprocess.run(["iconv", "-c", "-f", "UTF-8", "-t", charset + "//TRANSLIT"],
                         input=text, capture_output=True)
    return out.stdout
