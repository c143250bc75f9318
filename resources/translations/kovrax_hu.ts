<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE TS>
<TS version="2.1" language="hu_HU" sourcelanguage="sl_SI">
<context>
    <name>KovraX</name>
    <message>
        <source>V redu</source>
        <translation>OK</translation>
    </message>
    <message>
        <source>Prekliči</source>
        <translation>Mégse</translation>
    </message>
    <message>
        <source>Izdano za</source>
        <translation>Tulajdonos</translation>
    </message>
    <message>
        <source>Izdajatelj</source>
        <translation>Kibocsátó</translation>
    </message>
    <message>
        <source>Velja od</source>
        <translation>Érvényesség kezdete</translation>
    </message>
    <message>
        <source>Velja do</source>
        <translation>Érvényesség vége</translation>
    </message>
    <message>
        <source>Prstni odtis (SHA-1)</source>
        <translation>Ujjlenyomat (SHA-1)</translation>
    </message>
    <message>
        <source>Opomba</source>
        <translation>Megjegyzés</translation>
    </message>
    <message>
        <source>Izbira digitalnega potrdila</source>
        <translation>Digitális tanúsítvány kiválasztása</translation>
    </message>
    <message>
        <source>Izberite digitalno potrdilo, s katerim boste podpisali glasovnico:</source>
        <translation>Válassza ki a digitális tanúsítványt, amellyel aláírja a szavazólapot:</translation>
    </message>
    <message>
        <source>Žeton:</source>
        <translation>Token:</translation>
    </message>
    <message>
        <source>Potrdilo:</source>
        <translation>Tanúsítvány:</translation>
    </message>
    <message>
        <source>Ni digitalnega potrdila, s katerim bi lahko podpisali glasovnico. Vstavite pametno kartico ali ključek v čitalnik: seznam se bo osvežil sam.</source>
        <translation>Nincs digitális tanúsítvány, amellyel a szavazólapot alá lehetne írni. Helyezze az intelligens kártyát vagy a tokent az olvasóba: a lista magától frissül.</translation>
    </message>
    <message>
        <source>Potrdilo še ne velja</source>
        <translation>A tanúsítvány még nem érvényes</translation>
    </message>
    <message>
        <source>Potrdilo je poteklo</source>
        <translation>A tanúsítvány lejárt</translation>
    </message>
    <message>
        <source>Podpis zahteva stran %s za strežnik %s</source>
        <translation>Az aláírást a(z) %s oldal kéri a(z) %s szerver számára</translation>
    </message>
    <message>
        <source>Napačen PIN. Poskusite znova.</source>
        <translation>Hibás PIN. Próbálja újra.</translation>
    </message>
    <message>
        <source>Pozor: za vnos PIN-a je ostalo le še nekaj poskusov.</source>
        <translation>Figyelem: már csak néhány próbálkozás maradt a PIN megadására.</translation>
    </message>
    <message>
        <source>Pozor: to je zadnji poskus. Napačen PIN bo žeton zaklenil.</source>
        <translation>Figyelem: ez az utolsó próbálkozás. Hibás PIN esetén a token zárolódik.</translation>
    </message>
    <message>
        <source>Vnesite PIN na tipkovnici čitalnika kartic.</source>
        <translation>Adja meg a PIN-t a kártyaolvasó billentyűzetén.</translation>
    </message>
    <message>
        <source>Vnos PIN</source>
        <translation>PIN megadása</translation>
    </message>
    <message>
        <source>PIN žetona "%s" je zaklenjen</source>
        <translation>A(z) "%s" token PIN-je zárolva van</translation>
    </message>
    <message>
        <source>Obvestilo</source>
        <translation>Értesítés</translation>
    </message>
    <message>
        <source>Obnovi</source>
        <translation>Visszaállítás</translation>
    </message>
    <message>
        <source>Pomanjšaj</source>
        <translation>Kis méret</translation>
    </message>
    <message>
        <source>Zapri</source>
        <translation>Bezárás</translation>
    </message>
    <message>
        <source>Pokaži dnevnik</source>
        <translation>Napló megjelenítése</translation>
    </message>
    <message>
        <source>Stanje KovraX</source>
        <translation>KovraX állapota</translation>
    </message>
    <message>
        <source>Pripravljen: čakam na glasovnico</source>
        <translation>Kész: szavazólapra vár</translation>
    </message>
    <message>
        <source>Povezujem se s strežnikom</source>
        <translation>Kapcsolódás a szerverhez</translation>
    </message>
    <message>
        <source>Pošiljam glasovnico</source>
        <translation>A szavazólap küldése</translation>
    </message>
    <message>
        <source>Glasovnica je oddana in potrjena</source>
        <translation>A szavazólap leadva és megerősítve</translation>
    </message>
    <message>
        <source>Napaka: podrobnosti so v dnevniku</source>
        <translation>Hiba: a részletek a naplóban vannak</translation>
    </message>
    <message>
        <source>Dnevnik</source>
        <translation>Napló</translation>
    </message>
    <message>
        <source>Napaka</source>
        <translation>Hiba</translation>
    </message>
    <message>
        <source>Opozorilo</source>
        <translation>Figyelmeztetés</translation>
    </message>
    <message>
        <source>Uspeh</source>
        <translation>Sikeres</translation>
    </message>
    <message>
        <source>Sporočilo</source>
        <translation>Üzenet</translation>
    </message>
    <message>
        <source>Zapri KovraX</source>
        <translation>KovraX bezárása</translation>
    </message>
    <message>
        <source>Ikone v sistemski vrstici ni, zato okno ostane odprto. KovraX zaprete z gumbom × v oknu ali s tipkama Alt+F4.</source>
        <translation>Nincs ikon a tálcán, ezért az ablak nyitva marad. A KovraX az ablak × gombjával vagy az Alt+F4 billentyűkkel zárható be.</translation>
    </message>
</context>
<context>
    <name>Terminal</name>
    <message>
        <source>Napačen PIN. Poskusite znova.</source>
        <translation>Hibás PIN. Próbálja újra.</translation>
    </message>
    <message>
        <source>Pozor: za vnos PIN-a je ostalo le še nekaj poskusov.</source>
        <translation>Figyelem: már csak néhány próbálkozás maradt a PIN megadására.</translation>
    </message>
    <message>
        <source>Pozor: to je zadnji poskus. Napačen PIN bo žeton zaklenil.</source>
        <translation>Figyelem: ez az utolsó próbálkozás. Hibás PIN esetén a token zárolódik.</translation>
    </message>
    <message>
        <source>Vnesite PIN na tipkovnici čitalnika kartic.</source>
        <translation>Adja meg a PIN-t a kártyaolvasó billentyűzetén.</translation>
    </message>
    <message>
        <source>PIN žetona "%s" je zaklenjen</source>
        <translation>A(z) "%s" token PIN-je zárolva van</translation>
    </message>
    <message>
        <source>Ni digitalnega potrdila, s katerim bi lahko podpisali glasovnico. Vstavite pametno kartico ali ključek v čitalnik: seznam se bo osvežil sam.</source>
        <translation>Nincs digitális tanúsítvány, amellyel a szavazólapot alá lehetne írni. Helyezze az intelligens kártyát vagy a tokent az olvasóba: a lista magától frissül.</translation>
    </message>
    <message>
        <source>Potrdilo še ne velja</source>
        <translation>A tanúsítvány még nem érvényes</translation>
    </message>
    <message>
        <source>Potrdilo je poteklo</source>
        <translation>A tanúsítvány lejárt</translation>
    </message>
    <message>
        <source>Podpis zahteva stran %s za strežnik %s</source>
        <translation>Az aláírást a(z) %s oldal kéri a(z) %s szerver számára</translation>
    </message>
    <message>
        <source>PIN za žeton "%s": </source>
        <translation>A(z) "%s" token PIN-je: </translation>
    </message>
    <message>
        <source>PIN za žeton "%s" (%s): </source>
        <translation>A(z) "%s" token PIN-je (%s): </translation>
    </message>
    <message>
        <source>Izberite digitalno potrdilo za podpis glasovnice:</source>
        <translation>Válassza ki a szavazólap aláírásához a digitális tanúsítványt:</translation>
    </message>
    <message>
        <source>%s (izdajatelj: %s, velja do: %s)</source>
        <translation>%s (kibocsátó: %s, érvényesség vége: %s)</translation>
    </message>
    <message>
        <source>Številka (prazno za preklic): </source>
        <translation>Sorszám (üresen a megszakításhoz): </translation>
    </message>
    <message>
        <source>Ni digitalnega potrdila, ki bi ga lahko izbrali.</source>
        <translation>Nincs választható digitális tanúsítvány.</translation>
    </message>
    <message>
        <source>(Enter za preklic)</source>
        <translation>(Enter a megszakításhoz)</translation>
    </message>
</context>
</TS>
