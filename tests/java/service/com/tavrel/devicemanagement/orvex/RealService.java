// The real management library as the Java end-to-end tests need it: where
// the store is (QXAPI_STORE, set in the process's own environment) and the
// message of a result code, both through a small JNI library of the tests
// that shares libqxapi.so with libkestroapi.so.
package com.tavrel.devicemanagement.orvex;

final class RealService {
    static {
        System.loadLibrary("kestroservicetest");
    }

    private RealService() {}

    // Points later requests at the store file path.
    static native void useStore(String path);

    // The library's message for a result code.
    static native String resultMessage(int code);
}
