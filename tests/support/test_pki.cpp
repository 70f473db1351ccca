/*
 * Builds the test certificates by running openssl through the shell in a new directory under /tmp.
 * The two CAs come first, then the server's request, its signing with the first CA's key, and the
 * hashed directory. A failing step throws and stops the rest, and the result is kept for later
 * calls.
 */
#include "tests/support/test_pki.hpp"

#include <cstdlib>
#include <stdexcept>

namespace tavrin::testing {

namespace {

void run(const std::string& command) {
    if (std::system((command + " >/dev/null 2>&1").c_str()) != 0) {
        throw std::runtime_error("test PKI: failed: " + command);
    }
}

std::string madeIn;

void removeFiles() {
    run("rm -rf " + madeIn);
}

testPKI make() {
    char pattern[] = "/tmp/tavrin-pki-XXXXXX";
    if (::mkdtemp(pattern) == nullptr) throw std::runtime_error("test PKI: mkdtemp");
    const std::string dir = pattern;
    // Recorded and registered before the first openssl command, so a step that throws still leaves
    // its directory to be removed at exit.
    madeIn = dir;
    std::atexit(removeFiles);
    const std::string key = "-newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes";
    run("cd " + dir + " && openssl req -x509 " + key +
        " -keyout ca.key -out ca.pem -days 2 -subj /CN=tavrin-test-ca");
    run("cd " + dir + " && openssl req -x509 " + key +
        " -keyout other.key -out other.pem -days 2 -subj /CN=tavrin-other-ca");
    run("cd " + dir + " && openssl req " + key +
        " -keyout server.key -out server.csr -subj /CN=127.0.0.1");
    // The request names the address only in its subject, so signing adds it as a subjectAltName,
    // which is where TLS clients look for an IP address.
    run("cd " + dir +
        " && printf 'subjectAltName=IP:127.0.0.1\\n' > san.ext && openssl x509 -req -in "
        "server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 2 -extfile san.ext -out "
        "server.pem");
    run("cd " + dir + " && mkdir hashed && cp ca.pem hashed/ && openssl rehash hashed");
    return testPKI{dir + "/ca.pem",
                   dir + "/hashed",
                   {dir + "/server.pem", dir + "/server.key"},
                   dir + "/other.pem"};
}

}  // namespace

const testPKI& makeTestPKI() {
    static const testPKI pki = make();
    return pki;
}

}  // namespace tavrin::testing
