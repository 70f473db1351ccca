// A throw-away certificate authority for https tests, made with the openssl
// command when asked for: a CA, a server certificate for 127.0.0.1 signed by
// it, and a directory holding the CA under its hash name, as certificate
// directories are laid out. Not thread-safe; the files live in a fresh
// directory under /tmp, removed when the process exits.
#pragma once

#include <string>

#include "tests/support/fake_mcp_server.hpp"

namespace tavrin::testing {

struct testPKI {
    std::string caFile;   // the CA certificate, PEM
    std::string caDir;    // a directory with the CA as <hash>.0
    fakeTLS server;       // certificate and key for 127.0.0.1, signed by the CA
    std::string otherCA;  // a CA that signed nothing here
};

// Made once per process; throws when openssl fails.
const testPKI& makeTestPKI();

}  // namespace tavrin::testing
