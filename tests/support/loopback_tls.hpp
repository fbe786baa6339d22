#pragma once

// What a TLS peer on loopback needs: a certificate for 127.0.0.1 that nothing but its own file
// vouches for, and the bundle the client trusts when it names no CA file.

#include "support/child_run.hpp"

#include <curl/curl.h>
#include <unistd.h>

#include <filesystem>
#include <string>

namespace ovra::test {

struct LoopbackCertificate {
    std::filesystem::path cert;  // also the CA file that trusts it
    std::filesystem::path key;
    std::string error;  // openssl's complaint when it could not be made

    // Made in `dir`, which must exist.
    static LoopbackCertificate make(const std::filesystem::path& dir) {
        LoopbackCertificate c{dir / "cert.pem", dir / "key.pem", {}};
        auto made =
            run_child({"/usr/bin/openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                       "-nodes", "-days", "2", "-subj", "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1",
                       "-keyout", c.key.string(), "-out", c.cert.string()});
        if (made.exit_code() != 0) c.error = made.err.empty() ? "openssl failed" : made.err;
        return c;
    }
};

// The libcurl this runs on reads this bundle when no CA file is named; empty when it has none.
inline std::string system_ca_bundle() {
    CURL* handle = curl_easy_init();
    char* bundle = nullptr;
    if (handle) curl_easy_getinfo(handle, CURLINFO_CAINFO, &bundle);
    std::string path = bundle ? bundle : "";
    if (handle) curl_easy_cleanup(handle);
    return path;
}

}  // namespace ovra::test
