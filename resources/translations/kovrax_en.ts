<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE TS>
<TS version="2.1" language="en_GB" sourcelanguage="sl_SI">
<context>
    <name>KovraX</name>
    <message>
        <source>V redu</source>
        <translation>OK</translation>
    </message>
    <message>
        <source>Prekliči</source>
        <translation>Cancel</translation>
    </message>
    <message>
        <source>Izdano za</source>
        <translation>Issued to</translation>
    </message>
    <message>
        <source>Izdajatelj</source>
        <translation>Issuer</translation>
    </message>
    <message>
        <source>Velja od</source>
        <translation>Valid from</translation>
    </message>
    <message>
        <source>Velja do</source>
        <translation>Valid to</translation>
    </message>
    <message>
        <source>Prstni odtis (SHA-1)</source>
        <translation>Fingerprint (SHA-1)</translation>
    </message>
    <message>
        <source>Opomba</source>
        <translation>Note</translation>
    </message>
    <message>
        <source>Izbira digitalnega potrdila</source>
        <translation>Choose a digital certificate</translation>
    </message>
    <message>
        <source>Izberite digitalno potrdilo, s katerim boste podpisali glasovnico:</source>
        <translation>Choose the digital certificate to sign your ballot with:</translation>
    </message>
    <message>
        <source>Žeton:</source>
        <translation>Token:</translation>
    </message>
    <message>
        <source>Potrdilo:</source>
        <translation>Certificate:</translation>
    </message>
    <message>
        <source>Ni digitalnega potrdila, s katerim bi lahko podpisali glasovnico. Vstavite pametno kartico ali ključek v čitalnik: seznam se bo osvežil sam.</source>
        <translation>There is no digital certificate to sign the ballot with. Insert your smart card or token into the reader: the list will refresh by itself.</translation>
    </message>
    <message>
        <source>Potrdilo še ne velja</source>
        <translation>The certificate is not valid yet</translation>
    </message>
    <message>
        <source>Potrdilo je poteklo</source>
        <translation>The certificate has expired</translation>
    </message>
    <message>
        <source>Podpis zahteva stran %s za strežnik %s</source>
        <translation>The page %s asks for the signature for the server %s</translation>
    </message>
    <message>
        <source>Napačen PIN. Poskusite znova.</source>
        <translation>Wrong PIN. Try again.</translation>
    </message>
    <message>
        <source>Pozor: za vnos PIN-a je ostalo le še nekaj poskusov.</source>
        <translation>Warning: only a few tries are left to enter the PIN.</translation>
    </message>
    <message>
        <source>Pozor: to je zadnji poskus. Napačen PIN bo žeton zaklenil.</source>
        <translation>Warning: this is the last try. A wrong PIN will lock the token.</translation>
    </message>
    <message>
        <source>Vnesite PIN na tipkovnici čitalnika kartic.</source>
        <translation>Enter the PIN on the card reader's keypad.</translation>
    </message>
    <message>
        <source>Vnos PIN</source>
        <translation>PIN entry</translation>
    </message>
    <message>
        <source>PIN žetona "%s" je zaklenjen</source>
        <translation>The PIN of the token "%s" is locked</translation>
    </message>
    <message>
        <source>Obvestilo</source>
        <translation>Notice</translation>
    </message>
    <message>
        <source>Obnovi</source>
        <translation>Restore</translation>
    </message>
    <message>
        <source>Pomanjšaj</source>
        <translation>Minimize</translation>
    </message>
    <message>
        <source>Zapri</source>
        <translation>Close</translation>
    </message>
    <message>
        <source>Pokaži dnevnik</source>
        <translation>Show the log</translation>
    </message>
    <message>
        <source>Stanje KovraX</source>
        <translation>KovraX status</translation>
    </message>
    <message>
        <source>Pripravljen: čakam na glasovnico</source>
        <translation>Ready: waiting for a ballot</translation>
    </message>
    <message>
        <source>Povezujem se s strežnikom</source>
        <translation>Connecting to the server</translation>
    </message>
    <message>
        <source>Pošiljam glasovnico</source>
        <translation>Sending the ballot</translation>
    </message>
    <message>
        <source>Glasovnica je oddana in potrjena</source>
        <translation>The ballot was cast and confirmed</translation>
    </message>
    <message>
        <source>Napaka: podrobnosti so v dnevniku</source>
        <translation>Error: the details are in the log</translation>
    </message>
    <message>
        <source>Dnevnik</source>
        <translation>Log</translation>
    </message>
    <message>
        <source>Napaka</source>
        <translation>Error</translation>
    </message>
    <message>
        <source>Opozorilo</source>
        <translation>Warning</translation>
    </message>
    <message>
        <source>Uspeh</source>
        <translation>Success</translation>
    </message>
    <message>
        <source>Sporočilo</source>
        <translation>Message</translation>
    </message>
    <message>
        <source>Zapri KovraX</source>
        <translation>Close KovraX</translation>
    </message>
    <message>
        <source>Ikone v sistemski vrstici ni, zato okno ostane odprto. KovraX zaprete z gumbom × v oknu ali s tipkama Alt+F4.</source>
        <translation>There is no tray icon, so the window stays open. Close KovraX with the × button in the window or with Alt+F4.</translation>
    </message>
</context>
<context>
    <name>Terminal</name>
    <message>
        <source>Napačen PIN. Poskusite znova.</source>
        <translation>Wrong PIN. Try again.</translation>
    </message>
    <message>
        <source>Pozor: za vnos PIN-a je ostalo le še nekaj poskusov.</source>
        <translation>Warning: only a few tries are left to enter the PIN.</translation>
    </message>
    <message>
        <source>Pozor: to je zadnji poskus. Napačen PIN bo žeton zaklenil.</source>
        <translation>Warning: this is the last try. A wrong PIN will lock the token.</translation>
    </message>
    <message>
        <source>Vnesite PIN na tipkovnici čitalnika kartic.</source>
        <translation>Enter the PIN on the card reader's keypad.</translation>
    </message>
    <message>
        <source>PIN žetona "%s" je zaklenjen</source>
        <translation>The PIN of the token "%s" is locked</translation>
    </message>
    <message>
        <source>Ni digitalnega potrdila, s katerim bi lahko podpisali glasovnico. Vstavite pametno kartico ali ključek v čitalnik: seznam se bo osvežil sam.</source>
        <translation>There is no digital certificate to sign the ballot with. Insert your smart card or token into the reader: the list will refresh by itself.</translation>
    </message>
    <message>
        <source>Potrdilo še ne velja</source>
        <translation>The certificate is not valid yet</translation>
    </message>
    <message>
        <source>Potrdilo je poteklo</source>
        <translation>The certificate has expired</translation>
    </message>
    <message>
        <source>Podpis zahteva stran %s za strežnik %s</source>
        <translation>The page %s asks for the signature for the server %s</translation>
    </message>
    <message>
        <source>PIN za žeton "%s": </source>
        <translation>PIN for the token "%s": </translation>
    </message>
    <message>
        <source>PIN za žeton "%s" (%s): </source>
        <translation>PIN for the token "%s" (%s): </translation>
    </message>
    <message>
        <source>Izberite digitalno potrdilo za podpis glasovnice:</source>
        <translation>Choose the digital certificate to sign the ballot with:</translation>
    </message>
    <message>
        <source>%s (izdajatelj: %s, velja do: %s)</source>
        <translation>%s (issuer: %s, valid to: %s)</translation>
    </message>
    <message>
        <source>Številka (prazno za preklic): </source>
        <translation>Number (empty to cancel): </translation>
    </message>
    <message>
        <source>Ni digitalnega potrdila, ki bi ga lahko izbrali.</source>
        <translation>There is no digital certificate to choose.</translation>
    </message>
    <message>
        <source>(Enter za preklic)</source>
        <translation>(Enter to cancel)</translation>
    </message>
</context>
</TS>
