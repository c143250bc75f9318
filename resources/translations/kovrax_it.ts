<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE TS>
<TS version="2.1" language="it_IT" sourcelanguage="sl_SI">
<context>
    <name>KovraX</name>
    <message>
        <source>V redu</source>
        <translation>OK</translation>
    </message>
    <message>
        <source>Prekliči</source>
        <translation>Annulla</translation>
    </message>
    <message>
        <source>Izdano za</source>
        <translation>Rilasciato a</translation>
    </message>
    <message>
        <source>Izdajatelj</source>
        <translation>Emittente</translation>
    </message>
    <message>
        <source>Velja od</source>
        <translation>Valido dal</translation>
    </message>
    <message>
        <source>Velja do</source>
        <translation>Valido fino al</translation>
    </message>
    <message>
        <source>Prstni odtis (SHA-1)</source>
        <translation>Impronta (SHA-1)</translation>
    </message>
    <message>
        <source>Opomba</source>
        <translation>Nota</translation>
    </message>
    <message>
        <source>Izbira digitalnega potrdila</source>
        <translation>Scelta del certificato digitale</translation>
    </message>
    <message>
        <source>Izberite digitalno potrdilo, s katerim boste podpisali glasovnico:</source>
        <translation>Scegliete il certificato digitale con cui firmare la scheda elettorale:</translation>
    </message>
    <message>
        <source>Žeton:</source>
        <translation>Token:</translation>
    </message>
    <message>
        <source>Potrdilo:</source>
        <translation>Certificato:</translation>
    </message>
    <message>
        <source>Ni digitalnega potrdila, s katerim bi lahko podpisali glasovnico. Vstavite pametno kartico ali ključek v čitalnik: seznam se bo osvežil sam.</source>
        <translation>Non c'è alcun certificato digitale con cui firmare la scheda elettorale. Inserite la smart card o la chiavetta nel lettore: l'elenco si aggiornerà da solo.</translation>
    </message>
    <message>
        <source>Potrdilo še ne velja</source>
        <translation>Il certificato non è ancora valido</translation>
    </message>
    <message>
        <source>Potrdilo je poteklo</source>
        <translation>Il certificato è scaduto</translation>
    </message>
    <message>
        <source>Podpis zahteva stran %s za strežnik %s</source>
        <translation>La firma è richiesta dalla pagina %s per il server %s</translation>
    </message>
    <message>
        <source>Napačen PIN. Poskusite znova.</source>
        <translation>PIN errato. Riprovate.</translation>
    </message>
    <message>
        <source>Pozor: za vnos PIN-a je ostalo le še nekaj poskusov.</source>
        <translation>Attenzione: restano solo pochi tentativi per inserire il PIN.</translation>
    </message>
    <message>
        <source>Pozor: to je zadnji poskus. Napačen PIN bo žeton zaklenil.</source>
        <translation>Attenzione: questo è l'ultimo tentativo. Un PIN errato bloccherà il token.</translation>
    </message>
    <message>
        <source>Vnesite PIN na tipkovnici čitalnika kartic.</source>
        <translation>Inserite il PIN sulla tastiera del lettore di smart card.</translation>
    </message>
    <message>
        <source>Vnos PIN</source>
        <translation>Inserimento del PIN</translation>
    </message>
    <message>
        <source>PIN žetona "%s" je zaklenjen</source>
        <translation>Il PIN del token "%s" è bloccato</translation>
    </message>
    <message>
        <source>Obvestilo</source>
        <translation>Avviso</translation>
    </message>
    <message>
        <source>Obnovi</source>
        <translation>Ripristina</translation>
    </message>
    <message>
        <source>Pomanjšaj</source>
        <translation>Riduci a icona</translation>
    </message>
    <message>
        <source>Zapri</source>
        <translation>Chiudi</translation>
    </message>
    <message>
        <source>Pokaži dnevnik</source>
        <translation>Mostra il registro</translation>
    </message>
    <message>
        <source>Stanje KovraX</source>
        <translation>Stato di KovraX</translation>
    </message>
    <message>
        <source>Pripravljen: čakam na glasovnico</source>
        <translation>Pronto: in attesa di una scheda elettorale</translation>
    </message>
    <message>
        <source>Povezujem se s strežnikom</source>
        <translation>Connessione al server</translation>
    </message>
    <message>
        <source>Pošiljam glasovnico</source>
        <translation>Invio della scheda elettorale</translation>
    </message>
    <message>
        <source>Glasovnica je oddana in potrjena</source>
        <translation>La scheda elettorale è stata inviata e confermata</translation>
    </message>
    <message>
        <source>Napaka: podrobnosti so v dnevniku</source>
        <translation>Errore: i dettagli sono nel registro</translation>
    </message>
    <message>
        <source>Dnevnik</source>
        <translation>Registro</translation>
    </message>
    <message>
        <source>Napaka</source>
        <translation>Errore</translation>
    </message>
    <message>
        <source>Opozorilo</source>
        <translation>Attenzione</translation>
    </message>
    <message>
        <source>Uspeh</source>
        <translation>Riuscito</translation>
    </message>
    <message>
        <source>Sporočilo</source>
        <translation>Messaggio</translation>
    </message>
    <message>
        <source>Zapri KovraX</source>
        <translation>Chiudi KovraX</translation>
    </message>
    <message>
        <source>Ikone v sistemski vrstici ni, zato okno ostane odprto. KovraX zaprete z gumbom × v oknu ali s tipkama Alt+F4.</source>
        <translation>Non c'è l'icona nell'area di notifica, quindi la finestra resta aperta. Chiudete KovraX con il pulsante × nella finestra o con Alt+F4.</translation>
    </message>
    <message>
        <source>Ne morem narediti Semafor niti</source>
        <translation>Impossibile creare il thread Semafor</translation>
    </message>
</context>
<context>
    <name>Terminal</name>
    <message>
        <source>Napačen PIN. Poskusite znova.</source>
        <translation>PIN errato. Riprovate.</translation>
    </message>
    <message>
        <source>Pozor: za vnos PIN-a je ostalo le še nekaj poskusov.</source>
        <translation>Attenzione: restano solo pochi tentativi per inserire il PIN.</translation>
    </message>
    <message>
        <source>Pozor: to je zadnji poskus. Napačen PIN bo žeton zaklenil.</source>
        <translation>Attenzione: questo è l'ultimo tentativo. Un PIN errato bloccherà il token.</translation>
    </message>
    <message>
        <source>Vnesite PIN na tipkovnici čitalnika kartic.</source>
        <translation>Inserite il PIN sulla tastiera del lettore di smart card.</translation>
    </message>
    <message>
        <source>PIN žetona "%s" je zaklenjen</source>
        <translation>Il PIN del token "%s" è bloccato</translation>
    </message>
    <message>
        <source>Ni digitalnega potrdila, s katerim bi lahko podpisali glasovnico. Vstavite pametno kartico ali ključek v čitalnik: seznam se bo osvežil sam.</source>
        <translation>Non c'è alcun certificato digitale con cui firmare la scheda elettorale. Inserite la smart card o la chiavetta nel lettore: l'elenco si aggiornerà da solo.</translation>
    </message>
    <message>
        <source>Potrdilo še ne velja</source>
        <translation>Il certificato non è ancora valido</translation>
    </message>
    <message>
        <source>Potrdilo je poteklo</source>
        <translation>Il certificato è scaduto</translation>
    </message>
    <message>
        <source>Podpis zahteva stran %s za strežnik %s</source>
        <translation>La firma è richiesta dalla pagina %s per il server %s</translation>
    </message>
    <message>
        <source>PIN za žeton "%s": </source>
        <translation>PIN del token "%s": </translation>
    </message>
    <message>
        <source>PIN za žeton "%s" (%s): </source>
        <translation>PIN del token "%s" (%s): </translation>
    </message>
    <message>
        <source>Izberite digitalno potrdilo za podpis glasovnice:</source>
        <translation>Scegliete il certificato digitale per firmare la scheda elettorale:</translation>
    </message>
    <message>
        <source>%s (izdajatelj: %s, velja do: %s)</source>
        <translation>%s (emittente: %s, valido fino al: %s)</translation>
    </message>
    <message>
        <source>Številka (prazno za preklic): </source>
        <translation>Numero (vuoto per annullare): </translation>
    </message>
    <message>
        <source>Ni digitalnega potrdila, ki bi ga lahko izbrali.</source>
        <translation>Non c'è alcun certificato digitale da scegliere.</translation>
    </message>
    <message>
        <source>(Enter za preklic)</source>
        <translation>(Invio per annullare)</translation>
    </message>
</context>
<context>
    <name>Messages</name>
    <message>
        <source>Ciljni računalnik zavrnil povezavo, ali pa ni dosegljiv</source>
        <translation>Il computer di destinazione ha rifiutato la connessione oppure non è raggiungibile</translation>
    </message>
    <message>
        <source>Proxy zavrnil povezavo, ali pa ni dosegljiv</source>
        <translation>Il proxy ha rifiutato la connessione oppure non è raggiungibile</translation>
    </message>
    <message>
        <source>Delovna nit prekinjena predčasno</source>
        <translation>Il thread di lavoro è stato interrotto prima del tempo</translation>
    </message>
    <message>
        <source>Javni in zasebni ključ se ne ujemata</source>
        <translation>La chiave pubblica e quella privata non corrispondono</translation>
    </message>
    <message>
        <source>Kriptografski podatki o uporabniku niso znani</source>
        <translation>I dati crittografici dell'utente non sono noti</translation>
    </message>
    <message>
        <source>Napačen naslov strežnika</source>
        <translation>Indirizzo del server errato</translation>
    </message>
    <message>
        <source>Napaka pri branju PKCS#7 zapisa</source>
        <translation>Errore nella lettura del record PKCS#7</translation>
    </message>
    <message>
        <source>Napaka pri dodeljevanju pomnilnika</source>
        <translation>Errore nell'allocazione della memoria</translation>
    </message>
    <message>
        <source>Napaka pri dostopu do hrambe korenskih digitalnih potrdil</source>
        <translation>Errore nell'accesso all'archivio dei certificati digitali radice</translation>
    </message>
    <message>
        <source>Napaka pri dostopu do hrambe uporabnikovih digitalnih potrdil</source>
        <translation>Errore nell'accesso all'archivio dei certificati digitali dell'utente</translation>
    </message>
    <message>
        <source>Napaka pri dostopu do uporabnikovega digitalnega potrdila</source>
        <translation>Errore nell'accesso al certificato digitale dell'utente</translation>
    </message>
    <message>
        <source>Napaka pri dostopu do zasebnega ključa</source>
        <translation>Errore nell'accesso alla chiave privata</translation>
    </message>
    <message>
        <source>Napaka pri izbiranju digitalnega potrdila</source>
        <translation>Errore nella scelta del certificato digitale</translation>
    </message>
    <message>
        <source>Napaka pri klicu funkcije %s()</source>
        <translation>Errore nella chiamata della funzione %s()</translation>
    </message>
    <message>
        <source>Napaka pri podpisovanju podatkov</source>
        <translation>Errore nella firma dei dati</translation>
    </message>
    <message>
        <source>Napaka pri potrjevanju različice programa</source>
        <translation>Errore nella conferma della versione del programma</translation>
    </message>
    <message>
        <source>Napaka pri pošiljanju različice programa</source>
        <translation>Errore nell'invio della versione del programma</translation>
    </message>
    <message>
        <source>Napaka pri prenosu podatkov</source>
        <translation>Errore nel trasferimento dei dati</translation>
    </message>
    <message>
        <source>Napaka pri preverjanju prejetega podpisa</source>
        <translation>Errore nella verifica della firma ricevuta</translation>
    </message>
    <message>
        <source>Napaka pri sprejemanju PKCS#7 zapisa</source>
        <translation>Errore nella ricezione del record PKCS#7</translation>
    </message>
    <message>
        <source>Napaka pri usklajevanju parametrov povezave</source>
        <translation>Errore nella negoziazione dei parametri di connessione</translation>
    </message>
    <message>
        <source>Napačen naslov proxy strežnika</source>
        <translation>Indirizzo del server proxy errato</translation>
    </message>
    <message>
        <source>Napačen odgovor strežnika</source>
        <translation>Risposta del server errata</translation>
    </message>
    <message>
        <source>Napačen port</source>
        <translation>Porta errata</translation>
    </message>
    <message>
        <source>Napačen čas (%s &lt; %s &lt; %s)</source>
        <translation>Ora errata (%s &lt; %s &lt; %s)</translation>
    </message>
    <message>
        <source>Napačna dolžina zahtevka</source>
        <translation>Lunghezza della richiesta errata</translation>
    </message>
    <message>
        <source>Napačna različica strežniškega programa</source>
        <translation>Versione del programma server errata</translation>
    </message>
    <message>
        <source>Ne morem dostopati do digitalnega potrdila</source>
        <translation>Impossibile accedere al certificato digitale</translation>
    </message>
    <message>
        <source>Ne morem prebrati digitalnega potrdila</source>
        <translation>Impossibile leggere il certificato digitale</translation>
    </message>
    <message>
        <source>Ne morem prebrati HTTP zaglavja</source>
        <translation>Impossibile leggere l'intestazione HTTP</translation>
    </message>
    <message>
        <source>Ne morem prebrati podatkov</source>
        <translation>Impossibile leggere i dati</translation>
    </message>
    <message>
        <source>Ne morem prebrati strežnikovega digitalnega potrdila</source>
        <translation>Impossibile leggere il certificato digitale del server</translation>
    </message>
    <message>
        <source>Ne morem zagnati delovne niti</source>
        <translation>Impossibile avviare il thread di lavoro</translation>
    </message>
    <message>
        <source>Ne najdem podpisnikovega digitalnega potrdila</source>
        <translation>Impossibile trovare il certificato digitale del firmatario</translation>
    </message>
    <message>
        <source>Nič še ni bilo poslano</source>
        <translation>Non è ancora stato inviato nulla</translation>
    </message>
    <message>
        <source>Napaka pri podpisovanju datoteke "%s"</source>
        <translation>Errore nella firma del file "%s"</translation>
    </message>
    <message>
        <source>Podpisnik in sogovornik se ne ujemata</source>
        <translation>Il firmatario e l'interlocutore non corrispondono</translation>
    </message>
    <message>
        <source>Pri ukazu "RSG" manjka ime datoteke</source>
        <translation>Al comando "RSG" manca il nome del file</translation>
    </message>
    <message>
        <source>Pri ukazu "SIG" manjkajo podatki</source>
        <translation>Al comando "SIG" mancano i dati</translation>
    </message>
    <message>
        <source>Proxy zavrnil povezavo</source>
        <translation>Il proxy ha rifiutato la connessione</translation>
    </message>
    <message>
        <source>Strežnik prekinil povezavo</source>
        <translation>Il server ha interrotto la connessione</translation>
    </message>
    <message>
        <source>Uporabnik ni avtoriziran za dostop do strežnika</source>
        <translation>L'utente non è autorizzato ad accedere al server</translation>
    </message>
    <message>
        <source>Uporabnikovo digitalno potrdilo ni veljavno</source>
        <translation>Il certificato digitale dell'utente non è valido</translation>
    </message>
    <message>
        <source>Kritična napaka vrste "%s"</source>
        <translation>Errore critico di tipo "%s"</translation>
    </message>
    <message>
        <source>Port %s je že v uporabi</source>
        <translation>La porta %s è già in uso</translation>
    </message>
    <message>
        <source>Vsi dinamični porti so že v uporabi</source>
        <translation>Tutte le porte dinamiche sono già in uso</translation>
    </message>
    <message>
        <source>SSL ni bil pravilno končan</source>
        <translation>La sessione SSL non è stata chiusa correttamente</translation>
    </message>
    <message>
        <source>Napačna oblika zahtevka</source>
        <translation>Formato della richiesta errato</translation>
    </message>
    <message>
        <source>Strežnik ni poslal zahtevanih podatkov</source>
        <translation>Il server non ha inviato i dati richiesti</translation>
    </message>
    <message>
        <source>Napačen profil</source>
        <translation>Profilo errato</translation>
    </message>
    <message>
        <source>Strežnikovo potrdilo ni veljavno</source>
        <translation>Il certificato del server non è valido</translation>
    </message>
    <message>
        <source>Povratnica ni več na voljo</source>
        <translation>La ricevuta non è più disponibile</translation>
    </message>
    <message>
        <source>Napačen ukaz</source>
        <translation>Comando errato</translation>
    </message>
    <message>
        <source>Napačen URL</source>
        <translation>URL errato</translation>
    </message>
    <message>
        <source>Glasovnice ni mogoče poslati na ta strežnik</source>
        <translation>La scheda non può essere inviata a questo server</translation>
    </message>
    <message>
        <source>OkURL in ErrURL morata kazati na strežnik Kovra</source>
        <translation>OkURL e ErrURL devono puntare al server Kovra</translation>
    </message>
    <message>
        <source>Samo HTTPS</source>
        <translation>Solo HTTPS</translation>
    </message>
    <message>
        <source>Napačen parameter Server</source>
        <translation>Parametro Server errato</translation>
    </message>
    <message>
        <source>Glasovnica vsebuje rezervirano polje Kovra-Streznik ali Kovra-Profil</source>
        <translation>La scheda contiene il campo riservato Kovra-Streznik o Kovra-Profil</translation>
    </message>
    <message>
        <source>Povratnica je starejša od glasovnice</source>
        <translation>La ricevuta è più vecchia della scheda</translation>
    </message>
    <message>
        <source>Noben overitelj iz parametra CA ni dovoljen</source>
        <translation>Nessuna autorità di certificazione del parametro CA è consentita</translation>
    </message>
    <message>
        <source>Napačen naslov za preusmeritev</source>
        <translation>Indirizzo di reindirizzamento errato</translation>
    </message>
    <message>
        <source>Ne morem zagnati delovne niti: modula PKCS#11 "%s" ni mogoče naložiti (%s)</source>
        <translation>Impossibile avviare il thread di lavoro: il modulo PKCS#11 "%s" non può essere caricato (%s)</translation>
    </message>
    <message>
        <source>Strežnik ni odgovoril v %d s</source>
        <translation>Il server non ha risposto entro %d s</translation>
    </message>
    <message>
        <source>Strežnik ni končal odgovora v %d s</source>
        <translation>Il server non ha completato la risposta entro %d s</translation>
    </message>
    <message>
        <source>Zaglavje odgovora strežnika ima več kot %d vrstic</source>
        <translation>L'intestazione della risposta del server ha più di %d righe</translation>
    </message>
    <message>
        <source>Glasovnico lahko pošlje le stran volilne storitve</source>
        <translation>Solo una pagina del servizio di voto può inviare la scheda</translation>
    </message>
    <message>
        <source>Zahtevek za tuje ime gostitelja je zavrnjen</source>
        <translation>La richiesta per un nome host estraneo è stata rifiutata</translation>
    </message>
    <message>
        <source>Brskalnik je prekinil povezavo, glasovnica ni bila podpisana</source>
        <translation>Il browser ha interrotto la connessione, la scheda non è stata firmata</translation>
    </message>
    <message>
        <source>Povezava uporabnika %s je zavrnjena</source>
        <translation>La connessione dell'utente %s è stata rifiutata</translation>
    </message>
    <message>
        <source>Žeton "%s" ni sprejel PIN-a</source>
        <translation>Il token "%s" non ha accettato il PIN</translation>
    </message>
    <message>
        <source>Žetona "%s" ni več v čitalniku</source>
        <translation>Il token "%s" non è più nel lettore</translation>
    </message>
    <message>
        <source>Čakam na zahtevek ...</source>
        <translation>In attesa di una richiesta ...</translation>
    </message>
    <message>
        <source>Pošiljam podatke ...</source>
        <translation>Invio dei dati ...</translation>
    </message>
    <message>
        <source>Povezujem se na naslov %s ...</source>
        <translation>Connessione all'indirizzo %s ...</translation>
    </message>
    <message>
        <source>Uporabljam HTTPS proxy %s ...</source>
        <translation>Uso del proxy HTTPS %s ...</translation>
    </message>
    <message>
        <source>Uporabljam SOCKS proxy %s ...</source>
        <translation>Uso del proxy SOCKS %s ...</translation>
    </message>
    <message>
        <source>Povezan na naslov %s</source>
        <translation>Connesso all'indirizzo %s</translation>
    </message>
    <message>
        <source>Čakam na potrditev prenosa ...</source>
        <translation>In attesa della conferma del trasferimento ...</translation>
    </message>
    <message>
        <source>Preverjam odgovor ...</source>
        <translation>Verifica della risposta ...</translation>
    </message>
    <message>
        <source>Podatki uspešno prenešeni</source>
        <translation>Dati trasferiti con successo</translation>
    </message>
    <message>
        <source>Sprejemam "%s" ...</source>
        <translation>Ricezione di "%s" ...</translation>
    </message>
    <message>
        <source>Proxy: neposredna povezava (%s)</source>
        <translation>Proxy: connessione diretta (%s)</translation>
    </message>
    <message>
        <source>Proxy: neposredna povezava (%s: %s)</source>
        <translation>Proxy: connessione diretta (%s: %s)</translation>
    </message>
    <message>
        <source>Proxy: HTTPS proxy %s (%s)</source>
        <translation>Proxy: proxy HTTPS %s (%s)</translation>
    </message>
    <message>
        <source>Proxy: SOCKS proxy %s (%s)</source>
        <translation>Proxy: proxy SOCKS %s (%s)</translation>
    </message>
    <message>
        <source>nastavitve programa</source>
        <translation>impostazioni del programma</translation>
    </message>
    <message>
        <source>nastavitve GNOME</source>
        <translation>impostazioni di GNOME</translation>
    </message>
    <message>
        <source>nastavitve KDE</source>
        <translation>impostazioni di KDE</translation>
    </message>
    <message>
        <source>spremenljivke okolja</source>
        <translation>variabili d'ambiente</translation>
    </message>
    <message>
        <source>skript %s</source>
        <translation>script %s</translation>
    </message>
    <message>
        <source>samodejno zaznani skript %s</source>
        <translation>script rilevato automaticamente %s</translation>
    </message>
    <message>
        <source>samodejno zaznavanje</source>
        <translation>rilevamento automatico</translation>
    </message>
    <message>
        <source>ni nastavitev</source>
        <translation>nessuna impostazione</translation>
    </message>
    <message>
        <source>skripta ni bilo mogoče najti</source>
        <translation>impossibile trovare lo script</translation>
    </message>
    <message>
        <source>prenos skripta ni uspel</source>
        <translation>download dello script non riuscito</translation>
    </message>
    <message>
        <source>napaka v skriptu</source>
        <translation>errore nello script</translation>
    </message>
    <message>
        <source>skript je presegel časovno omejitev</source>
        <translation>lo script ha superato il limite di tempo</translation>
    </message>
    <message>
        <source>nastavitev ni bilo mogoče prebrati</source>
        <translation>impossibile leggere le impostazioni</translation>
    </message>
    <message>
        <source>Skript: %s</source>
        <translation>Script: %s</translation>
    </message>
    <message>
        <source>Zahtevana zaščita povezave (%s) je prešibka: uporabljam TLS 1.2 ali novejši, raven varnosti 2</source>
        <translation>La protezione della connessione richiesta (%s) è troppo debole: uso TLS 1.2 o successivo, livello di sicurezza 2</translation>
    </message>
    <message>
        <source>Strežnik je končal povezavo brez zaključka SSL, po celem in preverjenem odgovoru</source>
        <translation>Il server ha chiuso la connessione senza terminare SSL, dopo una risposta completa e verificata</translation>
    </message>
    <message>
        <source>Strežnik %s: povezan na naslov %s</source>
        <translation>Server %s: connesso all'indirizzo %s</translation>
    </message>
    <message>
        <source>Proxy %s: povezan na naslov %s</source>
        <translation>Proxy %s: connesso all'indirizzo %s</translation>
    </message>
    <message>
        <source>Program teče s povišanimi pravicami, zato ne upošteva uporabnikovih nastavitev %s</source>
        <translation>Il programma è in esecuzione con privilegi elevati, quindi ignora le impostazioni dell'utente %s</translation>
    </message>
    <message>
        <source>Podpisovanje preklicano</source>
        <translation>Firma annullata</translation>
    </message>
    <message>
        <source>Nameščam '%s' digitalno potrdilo</source>
        <translation>Installazione del certificato digitale '%s'</translation>
    </message>
    <message>
        <source>%s:%d: nepravilna vrstica je prezrta</source>
        <translation>%s:%d: riga non valida ignorata</translation>
    </message>
    <message>
        <source>%s:%d: neznana nastavitev "%s" je prezrta</source>
        <translation>%s:%d: impostazione sconosciuta "%s" ignorata</translation>
    </message>
</context>
</TS>
