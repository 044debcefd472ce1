<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE TS>
<TS version="2.1" language="de_DE" sourcelanguage="en">
    <context>
        <name>MainWindow</name>
        <message>
            <source>Quillmore 7 Client Update</source>
            <translation>Quillmore 7 Client-Aktualisierung</translation>
        </message>
        <message>
            <source>Details</source>
            <translation>Details</translation>
        </message>
        <message>
            <source>Update to Quillmore %1</source>
            <translation>Aktualisierung auf Quillmore %1</translation>
        </message>
        <message>
            <source>Stable</source>
            <translation>Stabil</translation>
        </message>
        <message>
            <source>Beta</source>
            <translation>Beta</translation>
        </message>
        <message>
            <source>Alpha</source>
            <translation>Alpha</translation>
        </message>
        <message>
            <source>You are currently on &lt;strong&gt;%1 channel&lt;/strong&gt;.</source>
            <translation>Sie sind derzeit im &lt;strong&gt;Kanal %1&lt;/strong&gt;.</translation>
        </message>
        <message>
            <source>Step one: Updating updater</source>
            <translation>Schritt eins: Das Aktualisierungsprogramm wird aktualisiert</translation>
        </message>
        <message>
            <source>Step two: Updating Quillmore client</source>
            <translation>Schritt zwei: Der Quillmore-Client wird aktualisiert</translation>
        </message>
        <message>
            <source>Confirm reboot</source>
            <translation>Neustart bestätigen</translation>
        </message>
        <message>
            <source>&lt;p&gt;A computer restart is required to proceed with the client update. If you do not reboot now, the Quillmore update will be cancelled.&lt;/p&gt;&lt;p&gt;Do you want to reboot now?&lt;/p&gt;</source>
            <translation>&lt;p&gt;Um die Aktualisierung des Clients fortzusetzen, muss der Computer neu gestartet werden. Wenn Sie jetzt nicht neu starten, wird die Quillmore-Aktualisierung abgebrochen.&lt;/p&gt;&lt;p&gt;Möchten Sie jetzt neu starten?&lt;/p&gt;</translation>
        </message>
        <message>
            <source>The second update step could not be started.</source>
            <translation>Der zweite Aktualisierungsschritt konnte nicht gestartet werden.</translation>
        </message>
        <message>
            <source>The update has finished, but the Quillmore client could not be started.</source>
            <translation>Die Aktualisierung ist abgeschlossen, aber der Quillmore-Client konnte nicht gestartet werden.</translation>
        </message>
        <message>
            <source>Update cancelled</source>
            <translation>Aktualisierung abgebrochen</translation>
        </message>
        <message>
            <source>Update</source>
            <translation>Aktualisierung</translation>
        </message>
        <message>
            <source>Update cancelled. Push &quot;Details&quot; to check reasons.</source>
            <translation>Aktualisierung abgebrochen. Die Gründe zeigt „Details“.</translation>
        </message>
        <message>
            <source>Click to open &quot;%1://%2&quot;</source>
            <translation>Klicken, um „%1://%2“ zu öffnen</translation>
        </message>
        <message>
            <source>Question</source>
            <translation>Frage</translation>
        </message>
        <message>
            <source>&lt;p&gt;Update in progress.&lt;/p&gt;&lt;p&gt;Are you sure you want to abort?&lt;/p&gt;</source>
            <translation>&lt;p&gt;Die Aktualisierung läuft.&lt;/p&gt;&lt;p&gt;Möchten Sie sie wirklich abbrechen?&lt;/p&gt;</translation>
        </message>
    </context>
    <context>
        <name>QObject</name>
        <message>
            <source>Error</source>
            <translation>Fehler</translation>
        </message>
        <message>
            <source>Invalid version nr (%1)</source>
            <translation>Ungültige Versionsnummer (%1)</translation>
        </message>
        <message>
            <source>Failed to query latest client
version from update server.</source>
            <translation>Die neueste Client-Version konnte
nicht vom Aktualisierungsserver abgefragt werden.</translation>
        </message>
        <message>
            <source>Update server returned no version</source>
            <translation>Der Aktualisierungsserver hat keine Version geliefert</translation>
        </message>
        <message>
            <source>Update server returned invalid version nr (%1)</source>
            <translation>Der Aktualisierungsserver hat eine ungültige Versionsnummer geliefert (%1)</translation>
        </message>
    </context>
    <context>
        <name>MainTaskSpecification</name>
        <message>
            <source>The new files are in place; the update is being finished</source>
            <translation>Die neuen Dateien sind installiert; die Aktualisierung wird abgeschlossen</translation>
        </message>
    </context>
    <context>
        <name>UpdateEngine</name>
        <message>
            <source>Restoring the files of an interrupted update</source>
            <translation>Die Dateien einer unterbrochenen Aktualisierung werden wiederhergestellt</translation>
        </message>
    </context>
</TS>
