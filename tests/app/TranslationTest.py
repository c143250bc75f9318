#!/usr/bin/env python3
"""The dialogs in the voter's language: the probe prints the texts of the chooser and the PIN
dialog as the agent builds them, under one locale after another. Slovenian is the source and the
default (also for a locale the window does not speak); English, Italian and Hungarian follow the
locale; Qt's own texts come from Qt's translations; log lines are shown in the voter's language;
the page's texts stay Slovenian.

  TranslationTest.py --probe BIN
Exit status 0 when every locale passed, 1 otherwise (a missing Qt catalogue names its package).
"""
import argparse
import os
import subprocess
import sys

PAGE = "page: Napaka pri podpisovanju podatkov"
CASES = [
    ("sl_SI.UTF-8", ["Vnos PIN", "Prekliči", "V redu", "Izbira digitalnega potrdila",
                     "Podpis zahteva stran https://volitve.example za strežnik volitve.example",
                     "Pozor: to je zadnji poskus. Napačen PIN bo žeton zaklenil.", "qt: S&kopiraj",
                     "log: Podpisovanje preklicano", "log: Povezujem se na naslov volitve.example:443 ..."]),
    ("de_DE.UTF-8", ["Vnos PIN", "Prekliči", "qt: S&kopiraj", "log: Podpisovanje preklicano"]),
    ("en_US.UTF-8", ["PIN entry", "Cancel", "OK", "Choose a digital certificate", "Token:", "Certificate:",
                     "The page https://volitve.example asks for the signature for the server volitve.example",
                     "Warning: this is the last try. A wrong PIN will lock the token.", "qt: &Copy",
                     "log: Signing cancelled", "log: Connecting to the address volitve.example:443 ..."]),
    ("it_IT.UTF-8", ["Inserimento del PIN", "Annulla", "Scelta del certificato digitale", "Certificato:",
                     "La firma è richiesta dalla pagina https://volitve.example per il server volitve.example",
                     "Attenzione: questo è l'ultimo tentativo. Un PIN errato bloccherà il token.", "qt: &Copia",
                     "log: Firma annullata", "log: Connessione all'indirizzo volitve.example:443 ..."]),
    ("hu_HU.UTF-8", ["PIN megadása", "Mégse", "Digitális tanúsítvány kiválasztása", "Tanúsítvány:",
                     "Az aláírást a(z) https://volitve.example oldal kéri a(z) volitve.example szerver számára",
                     "qt: &Másolás", "log: Az aláírás megszakítva",
                     "log: Kapcsolódás a(z) volitve.example:443 címhez ..."]),
]


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--probe", required=True)
    args = ap.parse_args()
    if not os.path.isdir("/usr/share/qt6/translations") or \
            not os.path.exists("/usr/share/qt6/translations/qtbase_it.qm"):
        print("FAIL: Qt's own translations are missing: install the Debian package qt6-translations-l10n")
        return 1
    failures = []
    for lang, expected in CASES:
        env = {k: v for k, v in os.environ.items() if not k.startswith("LC_") and k not in ("LANGUAGE", "LANG")}
        env.update({"LANG": lang, "QT_QPA_PLATFORM": "offscreen", "XDG_CONFIG_HOME": "/nonexistent/kovrax"})
        r = subprocess.run([args.probe, "texts"], env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                           timeout=60)
        lines = r.stdout.decode("utf-8", "replace").splitlines()
        if r.returncode != 0:
            failures.append("%s: the probe ended with %d: %s" % (lang, r.returncode, r.stderr.decode()[-300:]))
            continue
        for text in expected + [PAGE]:
            if text not in lines:
                failures.append("%s: %r not among %r" % (lang, text, lines))
    for f in failures:
        print("FAIL:", f)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
