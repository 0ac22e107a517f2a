// The Java face of the device request module: three native methods in
// libkestroapi.so, loaded when the class is first used. Each answer arrives in
// element 0 of the caller's array; the other elements are never touched.
package com.tavrel.devicemanagement.orvex;

public final class KestroApi {
    static {
        System.loadLibrary("kestroapi");
    }

    private KestroApi() {}

    public static final int RESULT_SUCCESS = 0;
    // A required text is null, or a text cannot be carried in the process's locale.
    public static final int RESULT_INVALID_ARGUMENT = 0xC16E002E;
    // Get/Set: the request is not well-formed XML. ConfigFromFile: no session.
    public static final int RESULT_REQUEST_FAILED = 0xC16E0031;
    // The answer did not fit even the buffer of the single retry.
    public static final int RESULT_BUFFER_TOO_SMALL = 0xC16E0026;

    // Each returns the module's result code, or the management library's own.
    // A null answer array raises NullPointerException, an empty one
    // IndexOutOfBoundsException; the result is then -1.
    public static native int KestroGet(String request, String[] answer, int actionArgument);

    public static native int KestroSet(String request, String[] answer, int actionArgument);

    public static native int KestroConfigFromFile(String configText1, String configText2,
                                                  String[] answer, int actionArgument);
}
