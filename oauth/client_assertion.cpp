#include "oauth/client_assertion.hpp"

#include <openssl/bio.h>
#include <openssl/ec.h>
#include <openssl/ecdsa.h>
#include <openssl/evp.h>
#include <openssl/obj_mac.h>
#include <openssl/pem.h>

#include <chrono>
#include <optional>
#include <vector>

#include "json/value.hpp"
#include "json/write.hpp"
#include "oauth/pkce.hpp"

namespace tavrin::oauth {

// EVP_PKEY behind a name of our own, so the header needs no OpenSSL.
struct signingKey::evpKey {
    EVP_PKEY* pkey;
};

namespace {

// The life of one assertion: the most the rules allow.
constexpr std::chrono::minutes assertionLife{5};

base::error keyRefused(std::string text) {
    return base::error(base::errorKind::config, std::move(text));
}

std::string jsonText(const json::object& o) {
    std::string out;
    json::write(out, o);
    return out;
}

// ES256's signature is r and s, 32 bytes each; EVP gives them in DER.
std::optional<std::string> rawECDSA(const unsigned char* der, std::size_t size) {
    ECDSA_SIG* sig = d2i_ECDSA_SIG(nullptr, &der, static_cast<long>(size));
    if (sig == nullptr) return std::nullopt;
    const BIGNUM* r = nullptr;
    const BIGNUM* s = nullptr;
    ECDSA_SIG_get0(sig, &r, &s);
    std::string out(64, '\0');
    auto* bytes = reinterpret_cast<unsigned char*>(out.data());
    const bool ok = BN_bn2binpad(r, bytes, 32) == 32 && BN_bn2binpad(s, bytes + 32, 32) == 32;
    ECDSA_SIG_free(sig);
    if (!ok) return std::nullopt;
    return out;
}

}  // namespace

base::result<std::shared_ptr<const signingKey>> signingKey::fromPEM(std::string_view pem) {
    BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
    EVP_PKEY* pkey =
        bio != nullptr ? PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr) : nullptr;
    BIO_free(bio);
    if (pkey == nullptr) return std::unexpected(keyRefused("not a PEM private key"));
    bool rsa = EVP_PKEY_base_id(pkey) == EVP_PKEY_RSA;
    bool p256 = false;
    if (EVP_PKEY_base_id(pkey) == EVP_PKEY_EC) {
        char group[64] = {};
        std::size_t len = 0;
        p256 = EVP_PKEY_get_utf8_string_param(pkey, "group", group, sizeof group, &len) == 1 &&
               std::string_view(group, len) == "prime256v1";
    }
    if (!rsa && !p256) {
        EVP_PKEY_free(pkey);
        return std::unexpected(keyRefused("want an RSA or P-256 key"));
    }
    return std::shared_ptr<const signingKey>(new signingKey(new evpKey{pkey}, rsa));
}

signingKey::~signingKey() {
    EVP_PKEY_free(key_->pkey);
    delete key_;
}

base::result<std::string> signingKey::assertion(std::string_view clientID,
                                                std::string_view audience) const {
    auto jti = randomText(16);
    if (!jti) return std::unexpected(jti.error());
    const std::int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                                 std::chrono::system_clock::now().time_since_epoch())
                                 .count();
    const json::object header{{"alg", algorithm()}, {"typ", "JWT"}};
    const json::object claims{
        {"aud", audience},
        {"exp", json::value(now + std::chrono::seconds(assertionLife).count())},
        {"iat", json::value(now)},
        {"iss", clientID},
        {"jti", *jti},
        {"sub", clientID},
    };
    const std::string signedPart = base64URL(jsonText(header)) + "." + base64URL(jsonText(claims));
    base::error failed(base::errorKind::system, "client assertion: signing failed");
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    std::size_t size = 0;
    std::vector<unsigned char> sig;
    bool ok = ctx != nullptr &&
              EVP_DigestSignInit(ctx, nullptr, EVP_sha256(), nullptr, key_->pkey) == 1 &&
              EVP_DigestSign(ctx, nullptr, &size,
                             reinterpret_cast<const unsigned char*>(signedPart.data()),
                             signedPart.size()) == 1;
    if (ok) {
        sig.resize(size);
        ok = EVP_DigestSign(ctx, sig.data(), &size,
                            reinterpret_cast<const unsigned char*>(signedPart.data()),
                            signedPart.size()) == 1;
    }
    EVP_MD_CTX_free(ctx);
    if (!ok) return std::unexpected(failed);
    std::string signature(reinterpret_cast<const char*>(sig.data()), size);
    if (!rsa_) {
        auto raw = rawECDSA(sig.data(), size);
        if (!raw) return std::unexpected(failed);
        signature = std::move(*raw);
    }
    return signedPart + "." + base64URL(signature);
}

}  // namespace tavrin::oauth
