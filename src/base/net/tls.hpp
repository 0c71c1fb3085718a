#pragma once

// The one TLS client set-up that the HTTP and WebSocket clients share: the
// peer verified against the system's CA set and against the host name.
// Included by their sources only, to keep Asio's TLS out of other headers.

#include <boost/asio/ssl.hpp>

#include <openssl/ssl.h>

#include <string>
#include <string_view>

#include "base/result.hpp"

namespace velmoran::tls {

// Trusts the system's certificates, and `extra_ca_pem` (tests bring their CA).
inline Result<void> set_up_client(boost::asio::ssl::context& context, std::string_view extra_ca_pem = {}) {
  boost::system::error_code ec;
  context.set_default_verify_paths(ec);
  if (ec) return fail("load the system's certificates: " + ec.message());
  if (!extra_ca_pem.empty()) {
    context.add_certificate_authority(boost::asio::buffer(extra_ca_pem.data(), extra_ca_pem.size()), ec);
    if (ec) return fail("load the extra certificate authority: " + ec.message());
  }
  context.set_verify_mode(boost::asio::ssl::verify_peer);
  return {};
}

// Names the host to the peer and accepts only a certificate for it.
template <class Stream>
Result<void> expect_host(Stream& stream, const std::string& host) {
  if (!SSL_set_tlsext_host_name(stream.native_handle(), host.c_str())) {
    return fail("the host name " + host + " does not fit TLS");
  }
  stream.set_verify_callback(boost::asio::ssl::host_name_verification(host));
  return {};
}

}  // namespace velmoran::tls
