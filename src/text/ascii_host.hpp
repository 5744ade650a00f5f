#pragma once
// Host names as they go into DNS, TLS and the Host header: a name with non-ASCII letters in its
// ASCII (IDNA) form, each such label as "xn--" and its Punycode.

#include <string>
#include <string_view>

namespace corvane::text {

// `host` with every label holding a non-ASCII letter in its "xn--" form, that label's ASCII
// letters lowercased; a host that is all ASCII comes back unchanged. Bytes that are not UTF-8
// are not refused here: the resolver or the certificate check will not match them.
std::string asciiHost(std::string_view host);

}  // namespace corvane::text
