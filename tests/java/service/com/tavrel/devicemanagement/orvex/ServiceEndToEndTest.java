// The Java class against the real settings service, end to end: a Set and a
// Get through the native methods, an answer longer than the first buffer
// arriving whole through the single retry, and every failure carrying the
// library's own code and message, and calls from several threads at once.
// Each test has a store of its own.
package com.tavrel.devicemanagement.orvex;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertFalse;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.nio.file.Files;
import java.nio.file.Path;
import java.util.ArrayList;
import java.util.Collections;
import java.util.List;
import org.junit.jupiter.api.BeforeEach;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.api.io.TempDir;

class ServiceEndToEndTest {
    static final int PART_FAILED = 0xC1710001;
    static final int NOT_FOUND = 0xC1710020;

    @TempDir
    Path folder;

    Path store;

    @BeforeEach
    void freshStore() {
        store = folder.resolve("settings.xml");
        RealService.useStore(store.toString());
    }

    static String doc(String body) {
        return "<wap-provisioningdoc>" + body + "</wap-provisioningdoc>";
    }

    @Test
    void setThenGetRoundTripsThroughTheStoreFile() throws Exception {
        String[] answer = new String[1];
        String set = doc("<characteristic type=\"Shell\"><parm name=\"LockMessage\" value=\"Ask IT &amp; wait\"/>"
                         + "</characteristic>");
        assertEquals(0, KestroApi.KestroSet(set, answer, 0), answer[0]);
        assertEquals(set, answer[0]);
        assertTrue(Files.readString(store).contains("value=\"Ask IT &amp; wait\""));

        assertEquals(0, KestroApi.KestroGet(
                doc("<characteristic type=\"Shell\"><parm-query name=\"LockMessage\"/></characteristic>"), answer, 0));
        assertEquals(doc("<characteristic type=\"Shell\"><parm name=\"LockMessage\" value=\"Ask IT &amp; wait\""
                         + " datatype=\"string\"/></characteristic>"), answer[0]);
    }

    @Test
    void answerLongerThanTheFirstBufferArrivesWholeThroughTheRetry() {
        String[] answer = new String[1];
        // Three groups of the factory defaults answer well over 1024 characters.
        String request = doc("<characteristic-query type=\"Network\"/><characteristic-query type=\"Applications\"/>"
                             + "<characteristic-query type=\"Clock\"/>");
        assertEquals(0, KestroApi.KestroGet(request, answer, 0));
        assertTrue(answer[0].length() > 1024, "answer of " + answer[0].length() + " characters");
        assertTrue(answer[0].startsWith("<wap-provisioningdoc><characteristic type=\"Network\">"));
        assertTrue(answer[0].endsWith("</characteristic></wap-provisioningdoc>"));
        assertFalse(answer[0].contains("-query"));
    }

    @Test
    void threadsOfTheMachineEachFindTheirOwnLastSet() throws Exception {
        // Native calls from several Java threads at once share the module's
        // one session and the one store; each thread keeps to a setting of its own.
        final int threads = 6;
        final int rounds = 25;
        List<String> faults = Collections.synchronizedList(new ArrayList<>());
        List<Thread> running = new ArrayList<>();
        for (int t = 0; t < threads; t++) {
            final String name = "Thread" + t;
            Thread thread = new Thread(() -> {
                String[] answer = new String[1];
                for (int value = 1; value <= rounds; value++) {
                    String parm = "<parm name=\"" + name + "\" value=\"" + value + "\"";
                    int result = KestroApi.KestroSet(
                            doc("<characteristic type=\"Java\">" + parm + " datatype=\"integer\"/></characteristic>"),
                            answer, 0);
                    if (result != 0) {
                        faults.add(name + " Set " + result + ": " + answer[0]);
                        return;
                    }
                    result = KestroApi.KestroGet(
                            doc("<characteristic type=\"Java\"><parm-query name=\"" + name + "\"/></characteristic>"),
                            answer, 0);
                    if (result != 0 || !answer[0].contains(parm)) {
                        faults.add(name + " Get " + result + ": " + answer[0]);
                        return;
                    }
                }
            });
            running.add(thread);
            thread.start();
        }
        for (Thread thread : running) thread.join();
        assertEquals(List.of(), faults);
    }

    @Test
    void failuresCarryTheLibrarysCodeAndMessage() {
        String[] answer = new String[1];
        int result = KestroApi.KestroGet(
                doc("<characteristic type=\"Display\"><parm-query name=\"NoSuchSetting\"/></characteristic>"), answer, 0);
        assertEquals(PART_FAILED, result);
        String message = RealService.resultMessage(NOT_FOUND);
        assertTrue(answer[0].contains("<parm-error name=\"NoSuchSetting\" code=\"0xC1710020\" desc=\"" + message),
                   answer[0]);
        assertEquals("Unknown result code", RealService.resultMessage(0x12345678));
        assertFalse(Files.exists(store));
    }
}
