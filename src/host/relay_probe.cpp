#include "host/relay_probe.hpp"

#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <ctime>

#include "common/crypto.hpp"
#include "common/encoding.hpp"
#include "common/errors.hpp"
#include "host/bounded_call.hpp"
#include "platform/descriptors.hpp"

namespace velmora {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

// Certificates closer than this to their end are worth a warning.
inline constexpr int CERTIFICATE_WARNING_DAYS = 14;

namespace {

DoctorCheck step(std::string id, std::string title) {
  DoctorCheck c;
  c.id = std::move(id);
  c.title = std::move(title);
  return c;
}

std::string milliseconds(Clock::duration d) {
  return std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(d).count()) + " ms";
}

// Days from now to the certificate's end (negative once it has ended), and its end as a UTC date.
std::pair<int, std::string> certificate_end(X509* certificate) {
  const ASN1_TIME* end = X509_get0_notAfter(certificate);
  int days = 0, seconds = 0;
  ASN1_TIME_diff(&days, &seconds, nullptr, end);
  std::tm tm{};
  char text[32] = "";
  if (ASN1_TIME_to_tm(end, &tm) == 1) std::strftime(text, sizeof text, "%Y-%m-%d", &tm);
  return {days, text};
}

const char* ADVICE_NETWORK = "检查网络连接、防火墙和代理设置，或确认连接服务在运行";

}  // namespace

std::vector<DoctorCheck> probe_relay(const RelayAddress& address, const std::string& target, Clock::duration bound,
                                     Clock::time_point deadline) {
  std::vector<DoctorCheck> checks;
  auto step_bound = [&] { return std::max(Clock::duration::zero(), std::min(bound, deadline - Clock::now())); };
  auto skip_rest = [&](std::size_t from) {
    const std::pair<const char*, const char*> rest[] = {{"relay.resolve", "连接服务域名解析"},
                                                         {"relay.tcp", "连接服务 TCP 连接"},
                                                         {"relay.tls", "连接服务 TLS 握手"},
                                                         {"relay.upgrade", "连接服务 WebSocket 升级"}};
    for (std::size_t i = from; i < 4; ++i) {
      auto c = step(rest[i].first, rest[i].second);
      c.status = CheckStatus::skip;
      c.found = "前一步未通过，未检查";
      checks.push_back(std::move(c));
    }
  };

  // Name resolution: getaddrinfo cannot be cancelled, so it runs on a thread of its own.
  auto resolve = step("relay.resolve", "连接服务域名解析");
  tcp::resolver::results_type endpoints;
  try {
    auto lookup = [host = address.host, port = address.port] {
      asio::io_context io;
      tcp::resolver resolver(io);
      return resolver.resolve(host, port);
    };
    auto got = call_within(step_bound(), std::move(lookup));
    if (!got) {
      resolve.status = CheckStatus::fail;
      resolve.found = address.host + " 未在限定时间内解析";
      resolve.advice = "检查 DNS 设置或网络连接";
    } else {
      endpoints = std::move(*got);
      std::string list;
      for (const auto& e : endpoints) {
        auto text = e.endpoint().address().to_string();
        if (list.find(text) != std::string::npos) continue;
        list += (list.empty() ? "" : ", ") + text;
      }
      resolve.found = address.host + " → " + list;
    }
  } catch (const std::exception& e) {
    resolve.status = CheckStatus::fail;
    resolve.found = address.host + " 无法解析：" + e.what();
    resolve.advice = "检查 DNS 设置或网络连接";
  }
  checks.push_back(resolve);
  if (resolve.status == CheckStatus::fail) {
    skip_rest(1);
    return checks;
  }

  asio::io_context io;
  asio::ssl::context tls(asio::ssl::context::tls_client);
  tls.set_default_verify_paths();
  tls.set_verify_mode(asio::ssl::verify_peer);
  SSL_CTX_set_min_proto_version(tls.native_handle(), TLS1_2_VERSION);
  beast::ssl_stream<beast::tcp_stream> stream(io, tls);
  auto& tcp_stream = beast::get_lowest_layer(stream);

  // TCP connect, timed.
  auto connect = step("relay.tcp", "连接服务 TCP 连接");
  boost::system::error_code ec;
  auto started = Clock::now();
  tcp_stream.expires_after(step_bound());
  tcp_stream.async_connect(endpoints, [&](const boost::system::error_code& e, const tcp::endpoint&) { ec = e; });
  io.run();
  if (!ec) mark_close_on_exec(tcp_stream.socket().native_handle());
  if (ec == beast::error::timeout) {
    connect.status = CheckStatus::fail;
    connect.found = address.authority + " 未在限定时间内接受连接";
    connect.advice = ADVICE_NETWORK;
  } else if (ec) {
    connect.status = CheckStatus::fail;
    connect.found = address.authority + " 无法连接：" + ec.message();
    connect.advice = ADVICE_NETWORK;
  } else {
    connect.found = address.authority + " 连接用时 " + milliseconds(Clock::now() - started);
  }
  checks.push_back(connect);
  if (connect.status == CheckStatus::fail) {
    skip_rest(2);
    return checks;
  }

  // TLS handshake: the chain as the system's trust store sees it, and the certificate's end.
  auto handshake = step("relay.tls", "连接服务 TLS 握手");
  SSL* ssl = stream.native_handle();
  if (address.host_is_ip) {
    X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), address.host.c_str());
  } else {
    SSL_set_tlsext_host_name(ssl, address.host.c_str());
    SSL_set1_host(ssl, address.host.c_str());
  }
  io.restart();
  started = Clock::now();
  tcp_stream.expires_after(step_bound());
  stream.async_handshake(asio::ssl::stream_base::client, [&](const boost::system::error_code& e) { ec = e; });
  io.run();
  if (ec == beast::error::timeout) {
    handshake.status = CheckStatus::fail;
    handshake.found = "握手未在限定时间内完成";
    handshake.advice = ADVICE_NETWORK;
  } else if (ec) {
    handshake.status = CheckStatus::fail;
    long verify = SSL_get_verify_result(ssl);
    if (verify != X509_V_OK) {
      handshake.found = std::string("证书未通过验证：") + X509_verify_cert_error_string(verify);
      handshake.advice = "检查系统时间；若经代理或公司网络上网，确认其证书颁发机构已被系统信任";
    } else {
      handshake.found = "握手失败：" + ec.message();
      handshake.advice = ADVICE_NETWORK;
    }
  } else {
    STACK_OF(X509)* chain = SSL_get_peer_cert_chain(ssl);
    X509* leaf = SSL_get1_peer_certificate(ssl);
    auto [days, end] = leaf ? certificate_end(leaf) : std::pair<int, std::string>{0, ""};
    if (leaf) X509_free(leaf);
    handshake.found = std::string(SSL_get_version(ssl)) + "，证书链可信（" +
                      std::to_string(chain ? sk_X509_num(chain) : 0) + " 张），有效期至 " + end + "（剩余 " +
                      std::to_string(days) + " 天），用时 " + milliseconds(Clock::now() - started);
    if (days < CERTIFICATE_WARNING_DAYS) {
      handshake.status = CheckStatus::warn;
      handshake.advice = "连接服务的证书即将到期，请联系连接服务的运营方";
    }
  }
  checks.push_back(handshake);
  if (handshake.status == CheckStatus::fail) {
    skip_rest(3);
    return checks;
  }

  // The upgrade, without a credential: any HTTP answer shows that the relay serves WebSocket here.
  auto upgrade = step("relay.upgrade", "连接服务 WebSocket 升级");
  http::request<http::empty_body> request{http::verb::get, target, 11};
  request.set(http::field::host, address.authority);
  request.set(http::field::upgrade, "websocket");
  request.set(http::field::connection, "Upgrade");
  std::uint8_t nonce[16];
  random_bytes(nonce);
  request.set(http::field::sec_websocket_key, base64_encode(std::string_view(reinterpret_cast<char*>(nonce), sizeof nonce)));
  request.set(http::field::sec_websocket_version, "13");
  request.set(http::field::user_agent, "velmora-doctor");
  beast::flat_buffer buffer;
  http::response_parser<http::empty_body> parser;
  parser.skip(true);  // the header is all we want
  io.restart();
  started = Clock::now();
  tcp_stream.expires_after(step_bound());
  http::async_write(stream, request, [&](const boost::system::error_code& e, std::size_t) {
    ec = e;
    if (e) return;
    http::async_read_header(stream, buffer, parser, [&](const boost::system::error_code& r, std::size_t) { ec = r; });
  });
  io.run();
  if (ec == beast::error::timeout) {
    upgrade.status = CheckStatus::fail;
    upgrade.found = "连接服务未在限定时间内回应升级请求";
    upgrade.advice = "检查代理或防火墙是否拦截 WebSocket，或连接服务地址是否正确";
  } else if (ec) {
    upgrade.status = CheckStatus::fail;
    upgrade.found = "升级请求失败：" + ec.message();
    upgrade.advice = ADVICE_NETWORK;
  } else {
    unsigned code = parser.get().result_int();
    upgrade.found = "连接服务回应 HTTP " + std::to_string(code) + "，用时 " + milliseconds(Clock::now() - started);
    if (code == 101 || code == 401 || code == 403) {
      upgrade.found += code == 101 ? "（已升级）" : "（检查请求不带凭据，属正常）";
    } else {
      upgrade.status = CheckStatus::warn;
      upgrade.advice = "该地址可能不是连接服务，请确认 relay.json 中的 origin";
    }
  }
  checks.push_back(upgrade);
  boost::system::error_code ignored;
  tcp_stream.socket().close(ignored);
  return checks;
}

}  // namespace velmora
