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
    <message>
        <source>Ne morem narediti Semafor niti</source>
        <translation>A Semafor szál nem hozható létre</translation>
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
<context>
    <name>Messages</name>
    <message>
        <source>Ciljni računalnik zavrnil povezavo, ali pa ni dosegljiv</source>
        <translation>A célszámítógép elutasította a kapcsolatot, vagy nem érhető el</translation>
    </message>
    <message>
        <source>Proxy zavrnil povezavo, ali pa ni dosegljiv</source>
        <translation>A proxy elutasította a kapcsolatot, vagy nem érhető el</translation>
    </message>
    <message>
        <source>Delovna nit prekinjena predčasno</source>
        <translation>A munkaszál idő előtt leállt</translation>
    </message>
    <message>
        <source>Javni in zasebni ključ se ne ujemata</source>
        <translation>A nyilvános és a titkos kulcs nem illik össze</translation>
    </message>
    <message>
        <source>Kriptografski podatki o uporabniku niso znani</source>
        <translation>A felhasználó kriptográfiai adatai nem ismertek</translation>
    </message>
    <message>
        <source>Napačen naslov strežnika</source>
        <translation>Hibás szervercím</translation>
    </message>
    <message>
        <source>Napaka pri branju PKCS#7 zapisa</source>
        <translation>Hiba a PKCS#7 rekord olvasásakor</translation>
    </message>
    <message>
        <source>Napaka pri dodeljevanju pomnilnika</source>
        <translation>Hiba a memória lefoglalásakor</translation>
    </message>
    <message>
        <source>Napaka pri dostopu do hrambe korenskih digitalnih potrdil</source>
        <translation>Hiba a főtanúsítványok tárolójának elérésekor</translation>
    </message>
    <message>
        <source>Napaka pri dostopu do hrambe uporabnikovih digitalnih potrdil</source>
        <translation>Hiba a felhasználó tanúsítványtárolójának elérésekor</translation>
    </message>
    <message>
        <source>Napaka pri dostopu do uporabnikovega digitalnega potrdila</source>
        <translation>Hiba a felhasználó digitális tanúsítványának elérésekor</translation>
    </message>
    <message>
        <source>Napaka pri dostopu do zasebnega ključa</source>
        <translation>Hiba a titkos kulcs elérésekor</translation>
    </message>
    <message>
        <source>Napaka pri izbiranju digitalnega potrdila</source>
        <translation>Hiba a digitális tanúsítvány kiválasztásakor</translation>
    </message>
    <message>
        <source>Napaka pri klicu funkcije %s()</source>
        <translation>Hiba a(z) %s() függvény hívásakor</translation>
    </message>
    <message>
        <source>Napaka pri podpisovanju podatkov</source>
        <translation>Hiba az adatok aláírásakor</translation>
    </message>
    <message>
        <source>Napaka pri potrjevanju različice programa</source>
        <translation>Hiba a programverzió megerősítésekor</translation>
    </message>
    <message>
        <source>Napaka pri pošiljanju različice programa</source>
        <translation>Hiba a programverzió elküldésekor</translation>
    </message>
    <message>
        <source>Napaka pri prenosu podatkov</source>
        <translation>Hiba az adatok átvitelekor</translation>
    </message>
    <message>
        <source>Napaka pri preverjanju prejetega podpisa</source>
        <translation>Hiba a kapott aláírás ellenőrzésekor</translation>
    </message>
    <message>
        <source>Napaka pri sprejemanju PKCS#7 zapisa</source>
        <translation>Hiba a PKCS#7 rekord fogadásakor</translation>
    </message>
    <message>
        <source>Napaka pri usklajevanju parametrov povezave</source>
        <translation>Hiba a kapcsolat paramétereinek egyeztetésekor</translation>
    </message>
    <message>
        <source>Napačen naslov proxy strežnika</source>
        <translation>Hibás proxyszervercím</translation>
    </message>
    <message>
        <source>Napačen odgovor strežnika</source>
        <translation>Hibás válasz a szervertől</translation>
    </message>
    <message>
        <source>Napačen port</source>
        <translation>Hibás port</translation>
    </message>
    <message>
        <source>Napačen čas (%s &lt; %s &lt; %s)</source>
        <translation>Hibás idő (%s &lt; %s &lt; %s)</translation>
    </message>
    <message>
        <source>Napačna dolžina zahtevka</source>
        <translation>Hibás kéréshossz</translation>
    </message>
    <message>
        <source>Napačna različica strežniškega programa</source>
        <translation>Hibás szerverprogram-verzió</translation>
    </message>
    <message>
        <source>Ne morem dostopati do digitalnega potrdila</source>
        <translation>A digitális tanúsítvány nem érhető el</translation>
    </message>
    <message>
        <source>Ne morem prebrati digitalnega potrdila</source>
        <translation>A digitális tanúsítvány nem olvasható</translation>
    </message>
    <message>
        <source>Ne morem prebrati HTTP zaglavja</source>
        <translation>A HTTP-fejléc nem olvasható</translation>
    </message>
    <message>
        <source>Ne morem prebrati podatkov</source>
        <translation>Az adatok nem olvashatók</translation>
    </message>
    <message>
        <source>Ne morem prebrati strežnikovega digitalnega potrdila</source>
        <translation>A szerver digitális tanúsítványa nem olvasható</translation>
    </message>
    <message>
        <source>Ne morem zagnati delovne niti</source>
        <translation>A munkaszál nem indítható el</translation>
    </message>
    <message>
        <source>Ne najdem podpisnikovega digitalnega potrdila</source>
        <translation>Az aláíró digitális tanúsítványa nem található</translation>
    </message>
    <message>
        <source>Nič še ni bilo poslano</source>
        <translation>Még semmi sem lett elküldve</translation>
    </message>
    <message>
        <source>Napaka pri podpisovanju datoteke "%s"</source>
        <translation>Hiba a(z) "%s" fájl aláírásakor</translation>
    </message>
    <message>
        <source>Podpisnik in sogovornik se ne ujemata</source>
        <translation>Az aláíró és a partner nem egyezik</translation>
    </message>
    <message>
        <source>Pri ukazu "RSG" manjka ime datoteke</source>
        <translation>Az "RSG" parancsból hiányzik a fájlnév</translation>
    </message>
    <message>
        <source>Pri ukazu "SIG" manjkajo podatki</source>
        <translation>A "SIG" parancsból hiányoznak az adatok</translation>
    </message>
    <message>
        <source>Proxy zavrnil povezavo</source>
        <translation>A proxy elutasította a kapcsolatot</translation>
    </message>
    <message>
        <source>Strežnik prekinil povezavo</source>
        <translation>A szerver megszakította a kapcsolatot</translation>
    </message>
    <message>
        <source>Uporabnik ni avtoriziran za dostop do strežnika</source>
        <translation>A felhasználó nem jogosult a szerver elérésére</translation>
    </message>
    <message>
        <source>Uporabnikovo digitalno potrdilo ni veljavno</source>
        <translation>A felhasználó digitális tanúsítványa érvénytelen</translation>
    </message>
    <message>
        <source>Kritična napaka vrste "%s"</source>
        <translation>"%s" típusú kritikus hiba</translation>
    </message>
    <message>
        <source>Port %s je že v uporabi</source>
        <translation>A(z) %s port már használatban van</translation>
    </message>
    <message>
        <source>Vsi dinamični porti so že v uporabi</source>
        <translation>Minden dinamikus port használatban van</translation>
    </message>
    <message>
        <source>SSL ni bil pravilno končan</source>
        <translation>Az SSL-kapcsolat nem zárult le szabályosan</translation>
    </message>
    <message>
        <source>Napačna oblika zahtevka</source>
        <translation>Hibás kérésformátum</translation>
    </message>
    <message>
        <source>Strežnik ni poslal zahtevanih podatkov</source>
        <translation>A szerver nem küldte el a kért adatokat</translation>
    </message>
    <message>
        <source>Napačen profil</source>
        <translation>Hibás profil</translation>
    </message>
    <message>
        <source>Strežnikovo potrdilo ni veljavno</source>
        <translation>A szerver tanúsítványa érvénytelen</translation>
    </message>
    <message>
        <source>Povratnica ni več na voljo</source>
        <translation>Az átvételi elismervény már nem érhető el</translation>
    </message>
    <message>
        <source>Napačen ukaz</source>
        <translation>Hibás parancs</translation>
    </message>
    <message>
        <source>Napačen URL</source>
        <translation>Hibás URL</translation>
    </message>
    <message>
        <source>Glasovnice ni mogoče poslati na ta strežnik</source>
        <translation>A szavazólap nem küldhető erre a szerverre</translation>
    </message>
    <message>
        <source>OkURL in ErrURL morata kazati na strežnik Kovra</source>
        <translation>Az OkURL-nek és az ErrURL-nek a Kovra szerverre kell mutatnia</translation>
    </message>
    <message>
        <source>Samo HTTPS</source>
        <translation>Csak HTTPS</translation>
    </message>
    <message>
        <source>Napačen parameter Server</source>
        <translation>Hibás Server paraméter</translation>
    </message>
    <message>
        <source>Glasovnica vsebuje rezervirano polje Kovra-Streznik ali Kovra-Profil</source>
        <translation>A szavazólap a fenntartott Kovra-Streznik vagy Kovra-Profil mezőt tartalmazza</translation>
    </message>
    <message>
        <source>Povratnica je starejša od glasovnice</source>
        <translation>Az átvételi elismervény régebbi a szavazólapnál</translation>
    </message>
    <message>
        <source>Noben overitelj iz parametra CA ni dovoljen</source>
        <translation>A CA paraméter egyik hitelesítésszolgáltatója sem engedélyezett</translation>
    </message>
    <message>
        <source>Napačen naslov za preusmeritev</source>
        <translation>Hibás átirányítási cím</translation>
    </message>
    <message>
        <source>Ne morem zagnati delovne niti: modula PKCS#11 "%s" ni mogoče naložiti (%s)</source>
        <translation>A munkaszál nem indítható el: a(z) "%s" PKCS#11-modul nem tölthető be (%s)</translation>
    </message>
    <message>
        <source>Strežnik ni odgovoril v %d s</source>
        <translation>A szerver %d s alatt nem válaszolt</translation>
    </message>
    <message>
        <source>Strežnik ni končal odgovora v %d s</source>
        <translation>A szerver %d s alatt nem fejezte be a választ</translation>
    </message>
    <message>
        <source>Zaglavje odgovora strežnika ima več kot %d vrstic</source>
        <translation>A szerver válaszának fejléce több mint %d sorból áll</translation>
    </message>
    <message>
        <source>Glasovnico lahko pošlje le stran volilne storitve</source>
        <translation>Szavazólapot csak a szavazási szolgáltatás oldala küldhet</translation>
    </message>
    <message>
        <source>Zahtevek za tuje ime gostitelja je zavrnjen</source>
        <translation>Az idegen gazdagépnévre szóló kérés elutasítva</translation>
    </message>
    <message>
        <source>Brskalnik je prekinil povezavo, glasovnica ni bila podpisana</source>
        <translation>A böngésző megszakította a kapcsolatot, a szavazólap nem lett aláírva</translation>
    </message>
    <message>
        <source>Povezava uporabnika %s je zavrnjena</source>
        <translation>A(z) %s felhasználó kapcsolata elutasítva</translation>
    </message>
    <message>
        <source>Žeton "%s" ni sprejel PIN-a</source>
        <translation>A(z) "%s" token nem fogadta el a PIN-kódot</translation>
    </message>
    <message>
        <source>Žetona "%s" ni več v čitalniku</source>
        <translation>A(z) "%s" token már nincs az olvasóban</translation>
    </message>
    <message>
        <source>Čakam na zahtevek ...</source>
        <translation>Kérésre várok ...</translation>
    </message>
    <message>
        <source>Pošiljam podatke ...</source>
        <translation>Az adatok küldése ...</translation>
    </message>
    <message>
        <source>Povezujem se na naslov %s ...</source>
        <translation>Kapcsolódás a(z) %s címhez ...</translation>
    </message>
    <message>
        <source>Uporabljam HTTPS proxy %s ...</source>
        <translation>A(z) %s HTTPS-proxy használata ...</translation>
    </message>
    <message>
        <source>Uporabljam SOCKS proxy %s ...</source>
        <translation>A(z) %s SOCKS-proxy használata ...</translation>
    </message>
    <message>
        <source>Povezan na naslov %s</source>
        <translation>Kapcsolódva a(z) %s címhez</translation>
    </message>
    <message>
        <source>Čakam na potrditev prenosa ...</source>
        <translation>Várakozás az átvitel megerősítésére ...</translation>
    </message>
    <message>
        <source>Preverjam odgovor ...</source>
        <translation>A válasz ellenőrzése ...</translation>
    </message>
    <message>
        <source>Podatki uspešno prenešeni</source>
        <translation>Az adatok átvitele sikeres</translation>
    </message>
    <message>
        <source>Sprejemam "%s" ...</source>
        <translation>"%s" fogadása ...</translation>
    </message>
    <message>
        <source>Proxy: neposredna povezava (%s)</source>
        <translation>Proxy: közvetlen kapcsolat (%s)</translation>
    </message>
    <message>
        <source>Proxy: neposredna povezava (%s: %s)</source>
        <translation>Proxy: közvetlen kapcsolat (%s: %s)</translation>
    </message>
    <message>
        <source>Proxy: HTTPS proxy %s (%s)</source>
        <translation>Proxy: HTTPS-proxy %s (%s)</translation>
    </message>
    <message>
        <source>Proxy: SOCKS proxy %s (%s)</source>
        <translation>Proxy: SOCKS-proxy %s (%s)</translation>
    </message>
    <message>
        <source>nastavitve programa</source>
        <translation>a program beállításai</translation>
    </message>
    <message>
        <source>nastavitve GNOME</source>
        <translation>GNOME-beállítások</translation>
    </message>
    <message>
        <source>nastavitve KDE</source>
        <translation>KDE-beállítások</translation>
    </message>
    <message>
        <source>spremenljivke okolja</source>
        <translation>környezeti változók</translation>
    </message>
    <message>
        <source>skript %s</source>
        <translation>szkript: %s</translation>
    </message>
    <message>
        <source>samodejno zaznani skript %s</source>
        <translation>automatikusan észlelt szkript: %s</translation>
    </message>
    <message>
        <source>samodejno zaznavanje</source>
        <translation>automatikus észlelés</translation>
    </message>
    <message>
        <source>ni nastavitev</source>
        <translation>nincs beállítás</translation>
    </message>
    <message>
        <source>skripta ni bilo mogoče najti</source>
        <translation>a szkript nem található</translation>
    </message>
    <message>
        <source>prenos skripta ni uspel</source>
        <translation>a szkript letöltése nem sikerült</translation>
    </message>
    <message>
        <source>napaka v skriptu</source>
        <translation>hiba a szkriptben</translation>
    </message>
    <message>
        <source>skript je presegel časovno omejitev</source>
        <translation>a szkript túllépte az időkorlátot</translation>
    </message>
    <message>
        <source>nastavitev ni bilo mogoče prebrati</source>
        <translation>a beállítások nem olvashatók</translation>
    </message>
    <message>
        <source>Skript: %s</source>
        <translation>Szkript: %s</translation>
    </message>
    <message>
        <source>Zahtevana zaščita povezave (%s) je prešibka: uporabljam TLS 1.2 ali novejši, raven varnosti 2</source>
        <translation>A kért kapcsolatvédelem (%s) túl gyenge: TLS 1.2-t vagy újabbat használok, 2-es biztonsági szinttel</translation>
    </message>
    <message>
        <source>Strežnik je končal povezavo brez zaključka SSL, po celem in preverjenem odgovoru</source>
        <translation>A szerver SSL-lezárás nélkül bontotta a kapcsolatot, a teljes és ellenőrzött válasz után</translation>
    </message>
    <message>
        <source>Strežnik %s: povezan na naslov %s</source>
        <translation>%s szerver: kapcsolódva a(z) %s címhez</translation>
    </message>
    <message>
        <source>Proxy %s: povezan na naslov %s</source>
        <translation>%s proxy: kapcsolódva a(z) %s címhez</translation>
    </message>
    <message>
        <source>Program teče s povišanimi pravicami, zato ne upošteva uporabnikovih nastavitev %s</source>
        <translation>A program emelt jogosultsággal fut, ezért figyelmen kívül hagyja a felhasználó beállításait: %s</translation>
    </message>
    <message>
        <source>Podpisovanje preklicano</source>
        <translation>Az aláírás megszakítva</translation>
    </message>
    <message>
        <source>Nameščam '%s' digitalno potrdilo</source>
        <translation>A(z) '%s' digitális tanúsítvány telepítése</translation>
    </message>
    <message>
        <source>%s:%d: nepravilna vrstica je prezrta</source>
        <translation>%s:%d: hibás sor, figyelmen kívül hagyva</translation>
    </message>
    <message>
        <source>%s:%d: neznana nastavitev "%s" je prezrta</source>
        <translation>%s:%d: ismeretlen beállítás ("%s"), figyelmen kívül hagyva</translation>
    </message>
</context>
</TS>
