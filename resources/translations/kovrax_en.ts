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
    <message>
        <source>Ne morem narediti Semafor niti</source>
        <translation>Cannot create the Semafor thread</translation>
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
<context>
    <name>Messages</name>
    <message>
        <source>Ciljni računalnik zavrnil povezavo, ali pa ni dosegljiv</source>
        <translation>The target computer refused the connection or cannot be reached</translation>
    </message>
    <message>
        <source>Proxy zavrnil povezavo, ali pa ni dosegljiv</source>
        <translation>The proxy refused the connection or cannot be reached</translation>
    </message>
    <message>
        <source>Delovna nit prekinjena predčasno</source>
        <translation>The worker thread was stopped early</translation>
    </message>
    <message>
        <source>Javni in zasebni ključ se ne ujemata</source>
        <translation>The public and the private key do not match</translation>
    </message>
    <message>
        <source>Kriptografski podatki o uporabniku niso znani</source>
        <translation>The user's cryptographic data are not known</translation>
    </message>
    <message>
        <source>Napačen naslov strežnika</source>
        <translation>Wrong server address</translation>
    </message>
    <message>
        <source>Napaka pri branju PKCS#7 zapisa</source>
        <translation>Error reading the PKCS#7 record</translation>
    </message>
    <message>
        <source>Napaka pri dodeljevanju pomnilnika</source>
        <translation>Error allocating memory</translation>
    </message>
    <message>
        <source>Napaka pri dostopu do hrambe korenskih digitalnih potrdil</source>
        <translation>Error accessing the store of root digital certificates</translation>
    </message>
    <message>
        <source>Napaka pri dostopu do hrambe uporabnikovih digitalnih potrdil</source>
        <translation>Error accessing the store of the user's digital certificates</translation>
    </message>
    <message>
        <source>Napaka pri dostopu do uporabnikovega digitalnega potrdila</source>
        <translation>Error accessing the user's digital certificate</translation>
    </message>
    <message>
        <source>Napaka pri dostopu do zasebnega ključa</source>
        <translation>Error accessing the private key</translation>
    </message>
    <message>
        <source>Napaka pri izbiranju digitalnega potrdila</source>
        <translation>Error choosing the digital certificate</translation>
    </message>
    <message>
        <source>Napaka pri klicu funkcije %s()</source>
        <translation>Error calling the function %s()</translation>
    </message>
    <message>
        <source>Napaka pri podpisovanju podatkov</source>
        <translation>Error signing the data</translation>
    </message>
    <message>
        <source>Napaka pri potrjevanju različice programa</source>
        <translation>Error confirming the program version</translation>
    </message>
    <message>
        <source>Napaka pri pošiljanju različice programa</source>
        <translation>Error sending the program version</translation>
    </message>
    <message>
        <source>Napaka pri prenosu podatkov</source>
        <translation>Error transferring the data</translation>
    </message>
    <message>
        <source>Napaka pri preverjanju prejetega podpisa</source>
        <translation>Error verifying the received signature</translation>
    </message>
    <message>
        <source>Napaka pri sprejemanju PKCS#7 zapisa</source>
        <translation>Error receiving the PKCS#7 record</translation>
    </message>
    <message>
        <source>Napaka pri usklajevanju parametrov povezave</source>
        <translation>Error negotiating the connection parameters</translation>
    </message>
    <message>
        <source>Napačen naslov proxy strežnika</source>
        <translation>Wrong proxy server address</translation>
    </message>
    <message>
        <source>Napačen odgovor strežnika</source>
        <translation>Wrong reply from the server</translation>
    </message>
    <message>
        <source>Napačen port</source>
        <translation>Wrong port</translation>
    </message>
    <message>
        <source>Napačen čas (%s &lt; %s &lt; %s)</source>
        <translation>Wrong time (%s &lt; %s &lt; %s)</translation>
    </message>
    <message>
        <source>Napačna dolžina zahtevka</source>
        <translation>Wrong request length</translation>
    </message>
    <message>
        <source>Napačna različica strežniškega programa</source>
        <translation>Wrong version of the server program</translation>
    </message>
    <message>
        <source>Ne morem dostopati do digitalnega potrdila</source>
        <translation>Cannot access the digital certificate</translation>
    </message>
    <message>
        <source>Ne morem prebrati digitalnega potrdila</source>
        <translation>Cannot read the digital certificate</translation>
    </message>
    <message>
        <source>Ne morem prebrati HTTP zaglavja</source>
        <translation>Cannot read the HTTP header</translation>
    </message>
    <message>
        <source>Ne morem prebrati podatkov</source>
        <translation>Cannot read the data</translation>
    </message>
    <message>
        <source>Ne morem prebrati strežnikovega digitalnega potrdila</source>
        <translation>Cannot read the server's digital certificate</translation>
    </message>
    <message>
        <source>Ne morem zagnati delovne niti</source>
        <translation>Cannot start the worker thread</translation>
    </message>
    <message>
        <source>Ne najdem podpisnikovega digitalnega potrdila</source>
        <translation>Cannot find the signer's digital certificate</translation>
    </message>
    <message>
        <source>Nič še ni bilo poslano</source>
        <translation>Nothing has been sent yet</translation>
    </message>
    <message>
        <source>Napaka pri podpisovanju datoteke "%s"</source>
        <translation>Error signing the file "%s"</translation>
    </message>
    <message>
        <source>Podpisnik in sogovornik se ne ujemata</source>
        <translation>The signer and the peer do not match</translation>
    </message>
    <message>
        <source>Pri ukazu "RSG" manjka ime datoteke</source>
        <translation>The command "RSG" lacks a file name</translation>
    </message>
    <message>
        <source>Pri ukazu "SIG" manjkajo podatki</source>
        <translation>The command "SIG" lacks data</translation>
    </message>
    <message>
        <source>Proxy zavrnil povezavo</source>
        <translation>The proxy refused the connection</translation>
    </message>
    <message>
        <source>Strežnik prekinil povezavo</source>
        <translation>The server broke off the connection</translation>
    </message>
    <message>
        <source>Uporabnik ni avtoriziran za dostop do strežnika</source>
        <translation>The user is not authorised to access the server</translation>
    </message>
    <message>
        <source>Uporabnikovo digitalno potrdilo ni veljavno</source>
        <translation>The user's digital certificate is not valid</translation>
    </message>
    <message>
        <source>Kritična napaka vrste "%s"</source>
        <translation>Critical error of the kind "%s"</translation>
    </message>
    <message>
        <source>Port %s je že v uporabi</source>
        <translation>Port %s is already in use</translation>
    </message>
    <message>
        <source>Vsi dinamični porti so že v uporabi</source>
        <translation>All dynamic ports are already in use</translation>
    </message>
    <message>
        <source>SSL ni bil pravilno končan</source>
        <translation>SSL was not closed properly</translation>
    </message>
    <message>
        <source>Napačna oblika zahtevka</source>
        <translation>Wrong request format</translation>
    </message>
    <message>
        <source>Strežnik ni poslal zahtevanih podatkov</source>
        <translation>The server did not send the requested data</translation>
    </message>
    <message>
        <source>Napačen profil</source>
        <translation>Wrong profile</translation>
    </message>
    <message>
        <source>Strežnikovo potrdilo ni veljavno</source>
        <translation>The server's certificate is not valid</translation>
    </message>
    <message>
        <source>Povratnica ni več na voljo</source>
        <translation>The receipt is no longer available</translation>
    </message>
    <message>
        <source>Napačen ukaz</source>
        <translation>Wrong command</translation>
    </message>
    <message>
        <source>Napačen URL</source>
        <translation>Wrong URL</translation>
    </message>
    <message>
        <source>Glasovnice ni mogoče poslati na ta strežnik</source>
        <translation>The ballot cannot be sent to this server</translation>
    </message>
    <message>
        <source>OkURL in ErrURL morata kazati na strežnik Kovra</source>
        <translation>OkURL and ErrURL must point to the Kovra server</translation>
    </message>
    <message>
        <source>Samo HTTPS</source>
        <translation>HTTPS only</translation>
    </message>
    <message>
        <source>Napačen parameter Server</source>
        <translation>Wrong Server parameter</translation>
    </message>
    <message>
        <source>Glasovnica vsebuje rezervirano polje Kovra-Streznik ali Kovra-Profil</source>
        <translation>The ballot contains the reserved field Kovra-Streznik or Kovra-Profil</translation>
    </message>
    <message>
        <source>Povratnica je starejša od glasovnice</source>
        <translation>The receipt is older than the ballot</translation>
    </message>
    <message>
        <source>Noben overitelj iz parametra CA ni dovoljen</source>
        <translation>No certification authority in the CA parameter is allowed</translation>
    </message>
    <message>
        <source>Napačen naslov za preusmeritev</source>
        <translation>Wrong address to redirect to</translation>
    </message>
    <message>
        <source>Ne morem zagnati delovne niti: modula PKCS#11 "%s" ni mogoče naložiti (%s)</source>
        <translation>Cannot start the worker thread: the PKCS#11 module "%s" cannot be loaded (%s)</translation>
    </message>
    <message>
        <source>Strežnik ni odgovoril v %d s</source>
        <translation>The server did not answer within %d s</translation>
    </message>
    <message>
        <source>Strežnik ni končal odgovora v %d s</source>
        <translation>The server did not finish its reply within %d s</translation>
    </message>
    <message>
        <source>Zaglavje odgovora strežnika ima več kot %d vrstic</source>
        <translation>The header of the server's reply has more than %d lines</translation>
    </message>
    <message>
        <source>Glasovnico lahko pošlje le stran volilne storitve</source>
        <translation>Only a page of the voting service may send a ballot</translation>
    </message>
    <message>
        <source>Zahtevek za tuje ime gostitelja je zavrnjen</source>
        <translation>A request for a foreign host name is refused</translation>
    </message>
    <message>
        <source>Brskalnik je prekinil povezavo, glasovnica ni bila podpisana</source>
        <translation>The browser broke off the connection; the ballot was not signed</translation>
    </message>
    <message>
        <source>Povezava uporabnika %s je zavrnjena</source>
        <translation>The connection of the user %s is refused</translation>
    </message>
    <message>
        <source>Žeton "%s" ni sprejel PIN-a</source>
        <translation>The token "%s" did not accept the PIN</translation>
    </message>
    <message>
        <source>Žetona "%s" ni več v čitalniku</source>
        <translation>The token "%s" is no longer in the reader</translation>
    </message>
    <message>
        <source>Čakam na zahtevek ...</source>
        <translation>Waiting for a request ...</translation>
    </message>
    <message>
        <source>Pošiljam podatke ...</source>
        <translation>Sending the data ...</translation>
    </message>
    <message>
        <source>Povezujem se na naslov %s ...</source>
        <translation>Connecting to the address %s ...</translation>
    </message>
    <message>
        <source>Uporabljam HTTPS proxy %s ...</source>
        <translation>Using the HTTPS proxy %s ...</translation>
    </message>
    <message>
        <source>Uporabljam SOCKS proxy %s ...</source>
        <translation>Using the SOCKS proxy %s ...</translation>
    </message>
    <message>
        <source>Povezan na naslov %s</source>
        <translation>Connected to the address %s</translation>
    </message>
    <message>
        <source>Čakam na potrditev prenosa ...</source>
        <translation>Waiting for the transfer to be confirmed ...</translation>
    </message>
    <message>
        <source>Preverjam odgovor ...</source>
        <translation>Checking the reply ...</translation>
    </message>
    <message>
        <source>Podatki uspešno prenešeni</source>
        <translation>The data were transferred successfully</translation>
    </message>
    <message>
        <source>Sprejemam "%s" ...</source>
        <translation>Receiving "%s" ...</translation>
    </message>
    <message>
        <source>Proxy: neposredna povezava (%s)</source>
        <translation>Proxy: direct connection (%s)</translation>
    </message>
    <message>
        <source>Proxy: neposredna povezava (%s: %s)</source>
        <translation>Proxy: direct connection (%s: %s)</translation>
    </message>
    <message>
        <source>Proxy: HTTPS proxy %s (%s)</source>
        <translation>Proxy: HTTPS proxy %s (%s)</translation>
    </message>
    <message>
        <source>Proxy: SOCKS proxy %s (%s)</source>
        <translation>Proxy: SOCKS proxy %s (%s)</translation>
    </message>
    <message>
        <source>nastavitve programa</source>
        <translation>the program's settings</translation>
    </message>
    <message>
        <source>nastavitve GNOME</source>
        <translation>GNOME settings</translation>
    </message>
    <message>
        <source>nastavitve KDE</source>
        <translation>KDE settings</translation>
    </message>
    <message>
        <source>spremenljivke okolja</source>
        <translation>environment variables</translation>
    </message>
    <message>
        <source>skript %s</source>
        <translation>script %s</translation>
    </message>
    <message>
        <source>samodejno zaznani skript %s</source>
        <translation>automatically detected script %s</translation>
    </message>
    <message>
        <source>samodejno zaznavanje</source>
        <translation>automatic detection</translation>
    </message>
    <message>
        <source>ni nastavitev</source>
        <translation>no settings</translation>
    </message>
    <message>
        <source>skripta ni bilo mogoče najti</source>
        <translation>the script could not be found</translation>
    </message>
    <message>
        <source>prenos skripta ni uspel</source>
        <translation>the script could not be downloaded</translation>
    </message>
    <message>
        <source>napaka v skriptu</source>
        <translation>error in the script</translation>
    </message>
    <message>
        <source>skript je presegel časovno omejitev</source>
        <translation>the script ran out of time</translation>
    </message>
    <message>
        <source>nastavitev ni bilo mogoče prebrati</source>
        <translation>the settings could not be read</translation>
    </message>
    <message>
        <source>Skript: %s</source>
        <translation>Script: %s</translation>
    </message>
    <message>
        <source>Zahtevana zaščita povezave (%s) je prešibka: uporabljam TLS 1.2 ali novejši, raven varnosti 2</source>
        <translation>The requested connection protection (%s) is too weak: using TLS 1.2 or newer, security level 2</translation>
    </message>
    <message>
        <source>Strežnik je končal povezavo brez zaključka SSL, po celem in preverjenem odgovoru</source>
        <translation>The server ended the connection without closing SSL, after a whole and verified reply</translation>
    </message>
    <message>
        <source>Strežnik %s: povezan na naslov %s</source>
        <translation>Server %s: connected to the address %s</translation>
    </message>
    <message>
        <source>Proxy %s: povezan na naslov %s</source>
        <translation>Proxy %s: connected to the address %s</translation>
    </message>
    <message>
        <source>Program teče s povišanimi pravicami, zato ne upošteva uporabnikovih nastavitev %s</source>
        <translation>The program runs with raised privileges, so it ignores the user's settings %s</translation>
    </message>
    <message>
        <source>Podpisovanje preklicano</source>
        <translation>Signing cancelled</translation>
    </message>
    <message>
        <source>Nameščam '%s' digitalno potrdilo</source>
        <translation>Installing the digital certificate '%s'</translation>
    </message>
    <message>
        <source>%s:%d: nepravilna vrstica je prezrta</source>
        <translation>%s:%d: malformed line ignored</translation>
    </message>
    <message>
        <source>%s:%d: neznana nastavitev "%s" je prezrta</source>
        <translation>%s:%d: unknown setting "%s" ignored</translation>
    </message>
</context>
</TS>
