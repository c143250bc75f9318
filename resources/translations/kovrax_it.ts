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
</TS>
