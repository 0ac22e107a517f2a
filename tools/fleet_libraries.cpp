// The fleet's libraries, libmosquitto and libcrypto, loaded when the fleet
// first calls one of their functions rather than when the program starts.
// Linked at start they cost every run of the program, a one-setting Get
// included, more than the Get itself: libcrypto and libssl bind their
// thousands of symbols at load time. Each function the fleet calls is
// defined here under its own name (the declarations are the libraries' own
// headers, so a signature that drifts does not compile) and forwards to the
// library's; the program does not export these names, so the libraries'
// calls among themselves never reach them.
//
// A library that cannot be loaded is a failure of the call, never a crash:
// each function then gives the value that means failure in its library
// (MOSQ_ERR_NOT_SUPPORTED, a null pointer, a message), and
// FleetLibrariesProblem says why.
#include "tools/fleet_libraries.h"

#include <dlfcn.h>
#include <mosquitto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <mutex>
#include <string>

namespace {

// The sonames the package depends on (debian/control).
constexpr char kMosquitto[] = "libmosquitto.so.1";
// Neither name has a slash, so dlopen looks for them along the dynamic linker's usual search path
// rather than in the working directory.
constexpr char kCrypto[] = "libcrypto.so.3";

// The handles are never closed, so a function pointer found through them stays valid until the
// process ends. A null handle makes every forwarder for that library give its failure value.
struct Loaded {
  void* mosquitto = nullptr;
  // Null also when libmosquitto failed to load, because libcrypto is then not tried.
  void* crypto = nullptr;
  // Holds the first failure noted; empty means none so far. Once filled it is not written again,
  // which is what lets FleetLibrariesProblem hand out a pointer into it.
  std::string problem;
};

// Loads both libraries on the first call, whichever one the caller wants: a first call to
// EVP_sha256 opens libmosquitto before libcrypto. Threads that arrive during the load wait in
// call_once, so none sees half-filled handles. The outcome, failure included, stays for the life
// of the process.
Loaded& Libraries() {
  static Loaded loaded;
  static std::once_flag once;
  std::call_once(once, [] {
    // RTLD_NOW binds the library's functions here, so one that cannot be resolved fails this
    // dlopen, where it can be reported, and not some later call. RTLD_LOCAL keeps the library's
    // symbols out of the global scope; Find reaches them through the handle.
    loaded.mosquitto = dlopen(kMosquitto, RTLD_NOW | RTLD_LOCAL);
    if (loaded.mosquitto == nullptr) {
      // dlerror may return null, and a std::string must not be built from null, so the library's
      // file name stands in for the message.
      const char* why = dlerror();
      loaded.problem = why != nullptr ? why : kMosquitto;
      // A normal return counts as done for call_once, so nothing is tried again. The crypto handle
      // stays null and HMAC and EVP_sha256 fail too, with libmosquitto's message as the reason.
      return;
    }
    loaded.crypto = dlopen(kCrypto, RTLD_NOW | RTLD_LOCAL);
    if (loaded.crypto == nullptr) {
      const char* why = dlerror();
      loaded.problem = why != nullptr ? why : kCrypto;
    }
  });
  return loaded;
}

// Looks a function up in one library and gives null when either is missing. A null library needs
// no message of its own, since Libraries has already noted why it is null.
void* Find(void* library, const char* name) {
  if (library == nullptr) return nullptr;
  // The lookup goes through the handle, so it finds the library's definition and not the forwarder
  // of the same name in this program, which would call itself without end.
  void* found = dlsym(library, name);
  if (found == nullptr) {
    // A handle that is not null came from Libraries, so the loading is over and this call only
    // fetches the struct.
    Loaded& loaded = Libraries();
    // Each forwarder's static guards only its own lookup. Two different forwarders can miss at the
    // same moment on two threads, and both would then write problem.
    static std::mutex noting;
    std::lock_guard<std::mutex> hold(noting);
    // Only the first missing function is noted. If mosquitto_loop were absent, the text would be
    // "mosquitto_loop is not in the library", and a later miss would leave it unchanged.
    if (loaded.problem.empty()) loaded.problem = std::string(name) + " is not in the library";
  }
  return found;
}

}  // namespace

// Loads the libraries itself if nothing has called them yet. Null means no failure so far: a
// function is looked up at its first use, so a later call can still turn null into a message. The
// text belongs to the static struct and must not be freed.
const char* FleetLibrariesProblem() {
  Loaded& loaded = Libraries();
  return loaded.problem.empty() ? nullptr : loaded.problem.c_str();
}

// One forwarding function: its library, return type, name, parameters, the
// arguments passed on, and what it gives when the library's is not there.
#define KESTRO_FORWARD(library, type, name, parameters, arguments, failed)      \
  type name parameters {                                                       \
    using Function = type(*) parameters;                                       \
    static Function function = reinterpret_cast<Function>(Find(Libraries().library, #name)); \
    if (function == nullptr) failed;                                           \
    return function arguments;                                                 \
  }

// The form for functions that return nothing: a missing one is skipped silently, so callers must
// learn of the failure from a call that returns something, such as mosquitto_lib_init. In both
// macros the library argument is the name of a field of Loaded, and #name turns the function's
// name into the string to look up. The static pointer is set once, under the language's own lock
// for local statics, so later calls cost one test and an indirect call; a null result is kept as
// well.
#define KESTRO_FORWARD_VOID(library, name, parameters, arguments)              \
  void name parameters {                                                       \
    using Function = void(*) parameters;                                       \
    static Function function = reinterpret_cast<Function>(Find(Libraries().library, #name)); \
    if (function != nullptr) function arguments;                               \
  }

extern "C" {

// C linkage is needed to match the declarations in the libraries' headers. Parameters and
// arguments stand in parentheses so that their commas do not split them into further macro
// arguments. With libmosquitto absent, this call finds a null handle, Find returns null, and the
// caller gets MOSQ_ERR_NOT_SUPPORTED, which FleetLink::Open turns into the text of
// FleetLibrariesProblem. The two functions below that return descriptions give fixed text instead
// of null, because callers append the result to a std::string.
KESTRO_FORWARD(mosquitto, int, mosquitto_lib_init, (void), (), return MOSQ_ERR_NOT_SUPPORTED)
KESTRO_FORWARD(mosquitto, struct mosquitto*, mosquitto_new, (const char* id, bool clean_session, void* obj),
               (id, clean_session, obj), return nullptr)
KESTRO_FORWARD_VOID(mosquitto, mosquitto_destroy, (struct mosquitto * mosq), (mosq))
KESTRO_FORWARD(mosquitto, int, mosquitto_connect_bind_v5,
               (struct mosquitto * mosq, const char* host, int port, int keepalive, const char* bind_address,
                const mosquitto_property* properties),
               (mosq, host, port, keepalive, bind_address, properties), return MOSQ_ERR_NOT_SUPPORTED)
KESTRO_FORWARD_VOID(mosquitto, mosquitto_connect_v5_callback_set,
                    (struct mosquitto * mosq,
                     void (*on_connect)(struct mosquitto*, void*, int, int, const mosquitto_property* props)),
                    (mosq, on_connect))
KESTRO_FORWARD(mosquitto, int, mosquitto_disconnect_v5,
               (struct mosquitto * mosq, int reason_code, const mosquitto_property* properties),
               (mosq, reason_code, properties), return MOSQ_ERR_NOT_SUPPORTED)
KESTRO_FORWARD_VOID(mosquitto, mosquitto_disconnect_v5_callback_set,
                    (struct mosquitto * mosq,
                     void (*on_disconnect)(struct mosquitto*, void*, int, const mosquitto_property* props)),
                    (mosq, on_disconnect))
KESTRO_FORWARD(mosquitto, int, mosquitto_int_option, (struct mosquitto * mosq, enum mosq_opt_t option, int value),
               (mosq, option, value), return MOSQ_ERR_NOT_SUPPORTED)
KESTRO_FORWARD(mosquitto, int, mosquitto_loop, (struct mosquitto * mosq, int timeout, int max_packets),
               (mosq, timeout, max_packets), return MOSQ_ERR_NOT_SUPPORTED)
KESTRO_FORWARD_VOID(mosquitto, mosquitto_message_v5_callback_set,
                    (struct mosquitto * mosq,
                     void (*on_message)(struct mosquitto*, void*, const struct mosquitto_message*,
                                        const mosquitto_property* props)),
                    (mosq, on_message))
KESTRO_FORWARD(mosquitto, int, mosquitto_property_add_binary,
               (mosquitto_property * *proplist, int identifier, const void* value, uint16_t len),
               (proplist, identifier, value, len), return MOSQ_ERR_NOT_SUPPORTED)
KESTRO_FORWARD(mosquitto, int, mosquitto_property_add_int32,
               (mosquitto_property * *proplist, int identifier, uint32_t value), (proplist, identifier, value),
               return MOSQ_ERR_NOT_SUPPORTED)
KESTRO_FORWARD(mosquitto, int, mosquitto_property_add_string,
               (mosquitto_property * *proplist, int identifier, const char* value), (proplist, identifier, value),
               return MOSQ_ERR_NOT_SUPPORTED)
KESTRO_FORWARD(mosquitto, int, mosquitto_property_add_string_pair,
               (mosquitto_property * *proplist, int identifier, const char* name, const char* value),
               (proplist, identifier, name, value), return MOSQ_ERR_NOT_SUPPORTED)
KESTRO_FORWARD_VOID(mosquitto, mosquitto_property_free_all, (mosquitto_property * *properties), (properties))
KESTRO_FORWARD(mosquitto, const mosquitto_property*, mosquitto_property_read_binary,
               (const mosquitto_property* proplist, int identifier, void** value, uint16_t* len, bool skip_first),
               (proplist, identifier, value, len, skip_first), return nullptr)
KESTRO_FORWARD(mosquitto, const mosquitto_property*, mosquitto_property_read_string,
               (const mosquitto_property* proplist, int identifier, char** value, bool skip_first),
               (proplist, identifier, value, skip_first), return nullptr)
KESTRO_FORWARD(mosquitto, const mosquitto_property*, mosquitto_property_read_string_pair,
               (const mosquitto_property* proplist, int identifier, char** name, char** value, bool skip_first),
               (proplist, identifier, name, value, skip_first), return nullptr)
KESTRO_FORWARD(mosquitto, int, mosquitto_publish_v5,
               (struct mosquitto * mosq, int* mid, const char* topic, int payloadlen, const void* payload, int qos,
                bool retain, const mosquitto_property* properties),
               (mosq, mid, topic, payloadlen, payload, qos, retain, properties), return MOSQ_ERR_NOT_SUPPORTED)
KESTRO_FORWARD_VOID(mosquitto, mosquitto_publish_v5_callback_set,
                    (struct mosquitto * mosq,
                     void (*on_publish)(struct mosquitto*, void*, int, int, const mosquitto_property* props)),
                    (mosq, on_publish))
KESTRO_FORWARD(mosquitto, const char*, mosquitto_reason_string, (int reason_code), (reason_code),
               return "reason unknown (libmosquitto not loaded)")
KESTRO_FORWARD(mosquitto, int, mosquitto_reconnect, (struct mosquitto * mosq), (mosq), return MOSQ_ERR_NOT_SUPPORTED)
KESTRO_FORWARD(mosquitto, const char*, mosquitto_strerror, (int mosq_errno), (mosq_errno),
               return "libmosquitto not loaded")
KESTRO_FORWARD(mosquitto, int, mosquitto_subscribe_v5,
               (struct mosquitto * mosq, int* mid, const char* sub, int qos, int options,
                const mosquitto_property* properties),
               (mosq, mid, sub, qos, options, properties), return MOSQ_ERR_NOT_SUPPORTED)
KESTRO_FORWARD(mosquitto, int, mosquitto_tls_opts_set,
               (struct mosquitto * mosq, int cert_reqs, const char* tls_version, const char* ciphers),
               (mosq, cert_reqs, tls_version, ciphers), return MOSQ_ERR_NOT_SUPPORTED)
KESTRO_FORWARD(mosquitto, int, mosquitto_tls_set,
               (struct mosquitto * mosq, const char* cafile, const char* capath, const char* certfile,
                const char* keyfile, int (*pw_callback)(char* buf, int size, int rwflag, void* userdata)),
               (mosq, cafile, capath, certfile, keyfile, pw_callback), return MOSQ_ERR_NOT_SUPPORTED)
KESTRO_FORWARD(mosquitto, int, mosquitto_username_pw_set,
               (struct mosquitto * mosq, const char* username, const char* password), (mosq, username, password),
               return MOSQ_ERR_NOT_SUPPORTED)
KESTRO_FORWARD(mosquitto, int, mosquitto_will_set_v5,
               (struct mosquitto * mosq, const char* topic, int payloadlen, const void* payload, int qos, bool retain,
                mosquitto_property* properties),
               (mosq, topic, payloadlen, payload, qos, retain, properties), return MOSQ_ERR_NOT_SUPPORTED)

KESTRO_FORWARD(crypto, const EVP_MD*, EVP_sha256, (void), (), return nullptr)
KESTRO_FORWARD(crypto, unsigned char*, HMAC,
               (const EVP_MD* evp_md, const void* key, int key_len, const unsigned char* data, size_t data_len,
                unsigned char* md, unsigned int* md_len),
               (evp_md, key, key_len, data, data_len, md, md_len), return nullptr)

}  // extern "C"
