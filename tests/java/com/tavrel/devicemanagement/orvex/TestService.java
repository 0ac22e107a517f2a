// The recording stand-in for the management library, reached from Java
// through a small JNI library of the tests (kestrotestservice), which shares
// the one stand-in that libkestroapi.so calls in this process.
package com.tavrel.devicemanagement.orvex;

final class TestService {
    static {
        System.loadLibrary("kestrotestservice");
    }

    private TestService() {}

    // Closes the module's session, forgets every call, and makes later
    // requests answer with an empty text.
    static native void reset();

    // The narrow answer of later actions and configuration requests.
    static native void answerWith(byte[] answer);

    // The next `count` session opens fail with the library's `code`.
    static native void failConnects(int count, int code);

    // The request text of the last action (the first text of the last
    // configuration request), exactly as it reached the library.
    static native byte[] lastRequest();

    // Calls of the action and configuration functions since the last reset.
    static native int requestCalls();

    // Calls on a handle that was not open since the last reset.
    static native int misuses();

    // Bytes of native heap in use in this process.
    static native long heapInUse();
}
