// The native methods from a real virtual machine, against the recording
// stand-in for the management library. The run uses a UTF-8 locale, taken by
// the virtual machine from the environment at start-up.
package com.tavrel.devicemanagement.orvex;

import static org.junit.jupiter.api.Assertions.assertArrayEquals;
import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertSame;
import static org.junit.jupiter.api.Assertions.assertThrows;
import static org.junit.jupiter.api.Assertions.assertTrue;
import static org.junit.jupiter.params.provider.Arguments.arguments;

import java.nio.charset.StandardCharsets;
import java.util.ArrayList;
import java.util.List;
import java.util.stream.Stream;
import org.junit.jupiter.api.AfterEach;
import org.junit.jupiter.api.BeforeEach;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.params.ParameterizedTest;
import org.junit.jupiter.params.provider.Arguments;
import org.junit.jupiter.params.provider.MethodSource;

class KestroApiTest {
    interface Call {
        int run(String text, String[] answer, int actionArgument);
    }

    static final Call GET = KestroApi::KestroGet;
    static final Call SET = KestroApi::KestroSet;
    static final Call CONFIG_FIRST =
            (text, answer, argument) -> KestroApi.KestroConfigFromFile(text, "<second/>", answer, argument);
    static final Call CONFIG_SECOND =
            (text, answer, argument) -> KestroApi.KestroConfigFromFile("<first/>", text, answer, argument);

    static Stream<Arguments> calls() {
        return Stream.of(arguments("Get", GET), arguments("Set", SET),
                         arguments("ConfigFromFile", CONFIG_FIRST));
    }

    static byte[] utf8(String text) {
        return text.getBytes(StandardCharsets.UTF_8);
    }

    @BeforeEach
    void resetService() {
        TestService.reset();
    }

    @AfterEach
    void noCallOnAClosedHandle() {
        assertEquals(0, TestService.misuses());
    }

    // The first buffer holds 1023 characters and the terminator; anything
    // longer needs the single retry and must still arrive whole.
    static Stream<Arguments> answers() {
        List<Arguments> rows = new ArrayList<>();
        Object[][] answers = {
            {"empty", "", 1}, {"1023 ASCII", "a".repeat(1023), 1}, {"1024 ASCII", "a".repeat(1024), 2},
            {"5000 ASCII", "b".repeat(5000), 2}, {"2000 two-byte", "ü".repeat(2000), 2},
            {"600 surrogate pairs", "😀".repeat(600), 2},
        };
        for (Arguments call : calls().toList()) {
            for (Object[] answer : answers) {
                rows.add(arguments(call.get()[0] + ", " + answer[0], call.get()[1], answer[1], answer[2]));
            }
        }
        return rows.stream();
    }

    @ParameterizedTest(name = "{0}")
    @MethodSource("answers")
    void answerArrivesWhole(String name, Call call, String expected, int attempts) {
        TestService.answerWith(utf8(expected));
        String[] answer = {"stale"};
        assertEquals(KestroApi.RESULT_SUCCESS, call.run("<get><item/></get>", answer, 7));
        assertEquals(expected, answer[0]);
        assertEquals(attempts, TestService.requestCalls());
    }

    @ParameterizedTest(name = "{0}")
    @MethodSource("calls")
    void nonAsciiTextRoundTrips(String name, Call call) {
        String request = "<a b=\"Grüße\">Grüße 😀 Ω</a>";
        String reply = "<r>Grüße 😀</r>";
        TestService.answerWith(utf8(reply));
        String[] answer = new String[1];
        assertEquals(KestroApi.RESULT_SUCCESS, call.run(request, answer, 0));
        assertArrayEquals(utf8(request), TestService.lastRequest());
        assertEquals(reply, answer[0]);
    }

    static Stream<Arguments> refusedRequests() {
        return Stream.of(
                arguments("Get, malformed", GET, "<a><b></a>", KestroApi.RESULT_REQUEST_FAILED),
                arguments("Set, malformed", SET, "<a>", KestroApi.RESULT_REQUEST_FAILED),
                arguments("Get, null", GET, null, KestroApi.RESULT_INVALID_ARGUMENT),
                arguments("Set, null", SET, null, KestroApi.RESULT_INVALID_ARGUMENT),
                arguments("ConfigFromFile, null first", CONFIG_FIRST, null, KestroApi.RESULT_INVALID_ARGUMENT),
                arguments("ConfigFromFile, null second", CONFIG_SECOND, null, KestroApi.RESULT_INVALID_ARGUMENT),
                // A lone surrogate has no narrow form: refused, never sent cut short.
                arguments("Get, lone surrogate", GET, "<a>\ud800</a>", KestroApi.RESULT_INVALID_ARGUMENT));
    }

    @ParameterizedTest(name = "{0}")
    @MethodSource("refusedRequests")
    void refusedRequestStoresEmptyAnswer(String name, Call call, String text, int result) {
        TestService.answerWith(utf8("<never/>"));
        String[] answer = {"stale"};
        assertEquals(result, call.run(text, answer, 0));
        assertEquals("", answer[0]);
        assertEquals(0, TestService.requestCalls());
    }

    // Get and Set pass the library's code on, ConfigFromFile reports its own;
    // nothing is sent, answer[0] is empty, and the next call opens the session.
    static Stream<Arguments> connectFailures() {
        int code = 0x8000FFFF;
        return Stream.of(arguments("Get", GET, code), arguments("Set", SET, code),
                         arguments("ConfigFromFile", CONFIG_FIRST, KestroApi.RESULT_REQUEST_FAILED));
    }

    @ParameterizedTest(name = "{0}")
    @MethodSource("connectFailures")
    void failedConnectIsReportedAndRetried(String name, Call call, int result) {
        TestService.answerWith(utf8("<ok/>"));
        TestService.failConnects(1, 0x8000FFFF);
        String[] answer = {"stale"};
        assertEquals(result, call.run("<a/>", answer, 0));
        assertEquals("", answer[0]);
        assertEquals(0, TestService.requestCalls());
        assertEquals(KestroApi.RESULT_SUCCESS, call.run("<a/>", answer, 0));
        assertEquals("<ok/>", answer[0]);
        assertEquals(1, TestService.requestCalls());
    }

    @ParameterizedTest(name = "{0}")
    @MethodSource("calls")
    void unusableAnswerArrayRaises(String name, Call call) {
        NullPointerException missing =
                assertThrows(NullPointerException.class, () -> call.run("<a/>", null, 0));
        assertEquals("array null", missing.getMessage());
        IndexOutOfBoundsException empty =
                assertThrows(IndexOutOfBoundsException.class, () -> call.run("<a/>", new String[0], 0));
        assertEquals("Array must contain at least 1 element", empty.getMessage());
        assertEquals(0, TestService.requestCalls());
    }

    @ParameterizedTest(name = "{0}")
    @MethodSource("calls")
    void elementsBeyondTheFirstAreUntouched(String name, Call call) {
        TestService.answerWith(utf8("x".repeat(3000)));
        String second = new String("second");
        String[] answer = {"first", second, null};
        assertEquals(KestroApi.RESULT_SUCCESS, call.run("<a/>", answer, 0));
        assertEquals("x".repeat(3000), answer[0]);
        assertSame(second, answer[1]);
        assertEquals(null, answer[2]);
    }

    // Every path through the bridge, many times over: a leak of any buffer or
    // string copy would grow the native heap by far more than the bound.
    @Test
    void manyCallsLeakNothing() {
        String request = "<a>" + "r".repeat(4000) + "</a>";
        byte[] reply = utf8("z".repeat(5000));
        Runnable round = () -> {
            // The stand-in records every call; starting it afresh keeps its
            // record from growing with the loop.
            TestService.reset();
            TestService.answerWith(reply);
            String[] answer = new String[1];
            KestroApi.KestroGet(request, answer, 0);
            KestroApi.KestroSet("<a>", answer, 0);
            KestroApi.KestroConfigFromFile(request, request, answer, 0);
            KestroApi.KestroGet(null, answer, 0);
            KestroApi.KestroGet("<a>\ud800</a>", answer, 0);
            try {
                KestroApi.KestroGet(request, new String[0], 0);
            } catch (IndexOutOfBoundsException expected) {
            }
        };
        // The virtual machine's own native heap moves by megabytes while it
        // compiles; a leak grows every window, so the quietest one tells.
        for (int i = 0; i < 300; ++i) round.run();
        int rounds = 1000;
        long quietest = Long.MAX_VALUE;
        for (int window = 0; window < 3; ++window) {
            long before = TestService.heapInUse();
            for (int i = 0; i < rounds; ++i) round.run();
            quietest = Math.min(quietest, TestService.heapInUse() - before);
        }
        assertTrue(quietest < 4L << 20, "native heap grew by at least " + quietest + " bytes in every window of " + rounds + " rounds");
    }
}
