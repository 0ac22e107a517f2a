// The Java class against the real settings service, end to end: a Set and a
// Get through the native methods, an answer longer than the first buffer
// arriving whole through the single retry, and every failure carrying the
// library's own code and message. Each test has a store of its own.
package com.tavrel.devicemanagement.orvex;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertFalse;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.nio.file.Files;
import java.nio.file.Path;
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
