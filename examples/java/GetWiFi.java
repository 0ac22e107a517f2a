// A Java program that asks the device for its WiFi settings through the
// module, built against the installed jar:
//
//   javac -cp PREFIX/share/java/kestroapi.jar -d . GetWiFi.java
//   java -cp PREFIX/share/java/kestroapi.jar:. -Djava.library.path=PREFIX/lib GetWiFi
//
// java.library.path is where System.loadLibrary("kestroapi") finds
// libkestroapi.so; the module finds libqxapi.so beside itself.
import com.tavrel.devicemanagement.orvex.KestroApi;

public final class GetWiFi {
    public static void main(String[] arguments) {
        String request = "<wap-provisioningdoc><characteristic type=\"Network\">"
                + "<characteristic-query type=\"WiFi\"/></characteristic></wap-provisioningdoc>";
        String[] answer = new String[1];
        // An answer longer than the first buffer is fetched again by the
        // module's Java bridge with the size the service reported.
        int result = KestroApi.KestroGet(request, answer, 0);
        if (result != KestroApi.RESULT_SUCCESS) {
            System.err.printf("GetWiFi: KestroGet failed with 0x%08X%n", result);
            System.exit(1);
        }
        System.out.println(answer[0]);
    }
}
