// The URL parse over any text: what it accepts has its authority read to
// the end the text gives it (so every later decision sees the host a
// transport reaches), no host name that ends in a number or holds a
// percent sign, and no IPvFuture literal; an absolute URL is accepted as a
// reference too; a password is never shown.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_check.hpp"
#include "http/client/url.hpp"
#include "http/client/url_redaction.hpp"

namespace urls = boost::urls;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const auto reference = tavrin::http::parseURLReference(text);
    const auto absolute = tavrin::http::parseURL(text);
    if (absolute) FUZZ_CHECK(reference);
    if (!reference) return 0;

    const urls::url_view& u = *reference;
    const tavrin::http::authoritySpan span = tavrin::http::findAuthority(text);
    FUZZ_CHECK(u.has_authority() == span.present);
    if (!u.has_authority()) return 0;
    FUZZ_CHECK(u.encoded_authority() == span.text);
    FUZZ_CHECK(u.host_type() != urls::host_type::ipvfuture);
    if (u.host_type() == urls::host_type::name) {
        const std::string_view host = u.encoded_host();
        FUZZ_CHECK(host.find('%') == std::string_view::npos);
        std::string_view last = host.ends_with('.') ? host.substr(0, host.size() - 1) : host;
        last = last.substr(last.rfind('.') + 1);
        FUZZ_CHECK(last.empty() || last.find_first_not_of("0123456789") != std::string_view::npos);
    }
    if (u.has_password()) {
        const std::string shown = tavrin::http::redactedURL(text);
        FUZZ_CHECK(tavrin::http::findAuthority(shown).text ==
                   std::string(u.encoded_user()) + ":xxxxx@" +
                       std::string(u.encoded_host_and_port()));
    }
    return 0;
}
