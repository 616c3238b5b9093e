// The Linux backend of the HTTPS client: Boost.Beast over Asio and OpenSSL.
//
// Each request runs on its own strand as one coroutine. Every socket step
// races a deadline timer (the connect limit while connecting, then the total
// limit), and the awaiting task's cancellation reaches whichever step is
// pending, so a lost race closes the connection at once.
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/cancellation_state.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <optional>
#include <tuple>
#include <type_traits>
#include <vector>

#include "infra/http.hpp"
#include "infra/http_detail.hpp"
#include "infra/log.hpp"
#include "infra/redact.hpp"

namespace infra::http::detail {
namespace {

namespace asio = boost::asio;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;
using boost::system::error_code;
using Clock = std::chrono::steady_clock;
using Instant = Clock::time_point;

constexpr log::Target kLog{"tollgate::infra::http"};
constexpr std::size_t kHeaderLimit = 64 * 1024;  // identity providers send long headers
constexpr std::size_t kChunk = 16 * 1024;
constexpr std::size_t kBufferLimit = 2 * kHeaderLimit;  // read-ahead beyond the head

std::string openssl_error(std::string_view fallback) {
  const unsigned long code = ERR_peek_last_error();
  std::string text(fallback);
  if (code != 0) {
    std::array<char, 256> buf{};
    ERR_error_string_n(code, buf.data(), buf.size());
    text = buf.data();
  }
  ERR_clear_error();
  return text;
}

struct Shared {
  ClientOptions options;
  std::shared_ptr<asio::ssl::context> tls;
};

// The result of one socket step raced against the deadline.
struct Step {
  error_code ec;
  std::size_t bytes = 0;
  bool timed_out = false;
  bool abandoned = false;  // the task awaiting the request was cancelled
};

asio::awaitable<bool> abandoned() {
  auto state = co_await asio::this_coro::cancellation_state;
  co_return state.cancelled() != asio::cancellation_type::none;
}

// Runs a deferred operation (completing with an error code, and maybe a byte
// count) until it ends or the timer fires, whichever is first; the other is
// cancelled and awaited.
template <class Op>
asio::awaitable<Step> until(asio::steady_timer& timer, Op op) {
  auto result = co_await asio::experimental::make_parallel_group(std::move(op),
                                                                 timer.async_wait(asio::deferred))
                    .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  Step step;
  step.abandoned = co_await abandoned();
  step.timed_out = std::get<0>(result)[0] == 1;
  step.ec = std::get<1>(result);
  if constexpr (std::tuple_size_v<decltype(result)> == 4) step.bytes = std::get<2>(result);
  co_return step;
}

class Exchange {
 public:
  Exchange(std::shared_ptr<Shared> shared, Request request, Url url, std::size_t limit)
      : shared_(std::move(shared)),
        request_(std::move(request)),
        url_(std::move(url)),
        limit_(limit),
        start_(Clock::now()) {
    const auto& o = shared_->options;
    total_deadline_ = start_ + o.total_timeout;
    connect_deadline_ = start_ + std::min(o.connect_timeout, o.total_timeout);
    connect_limit_is_total_ = o.total_timeout <= o.connect_timeout;
  }

  bool was_abandoned() const { return abandoned_; }

  asio::awaitable<std::expected<Response, Error>> run() {
    auto ex = co_await asio::this_coro::executor;
    asio::steady_timer timer(ex);

    auto endpoints = co_await resolve();
    if (!endpoints) co_return fail(std::move(endpoints.error()));

    tcp::socket socket(ex);
    if (auto connected = co_await connect(socket, timer, *endpoints); !connected) {
      co_return fail(std::move(connected.error()));
    }

    if (!url_.tls) {
      timer.expires_at(total_deadline_);
      co_return finish(co_await exchange(socket, timer));
    }

    asio::ssl::stream<tcp::socket> stream(std::move(socket), *shared_->tls);
    if (auto ready = prepare_tls(stream.native_handle()); !ready) co_return fail(std::move(ready.error()));
    timer.expires_at(connect_deadline_);
    Step hs = co_await until(timer, stream.async_handshake(asio::ssl::stream_base::client, asio::deferred));
    if (hs.abandoned) co_return abandon();
    if (hs.timed_out) {
      co_return fail(connect_limit_error("the TLS handshake with " + url_.host + " did not finish"));
    }
    if (hs.ec) co_return fail(tls_error(stream.native_handle(), hs.ec));

    timer.expires_at(total_deadline_);
    auto result = co_await exchange(stream, timer);
    error_code ignored;
    stream.lowest_layer().close(ignored);  // no close_notify: the response is complete or abandoned
    co_return finish(std::move(result));
  }

 private:
  std::string peer() const { return url_.host + ":" + std::to_string(url_.port); }
  std::string method_name() const { return request_.method == Method::Post ? "POST" : "GET"; }

  Error connect_limit_error(std::string what) const {
    if (connect_limit_is_total_) {
      return Error{ErrorKind::Timeout, what + " within " + describe(shared_->options.total_timeout)};
    }
    return Error{ErrorKind::Connect, what + " within " + describe(shared_->options.connect_timeout)};
  }

  // Marks the request abandoned; the error itself goes nowhere.
  std::unexpected<Error> abandon() {
    abandoned_ = true;
    return std::unexpected(Error{ErrorKind::Receive, "abandoned"});
  }

  std::unexpected<Error> fail(Error error) const {
    if (abandoned_) return std::unexpected(std::move(error));
    kLog.debug("http.failed", {{"method", method_name()},
                               {"host", url_.host},
                               {"target", redact::redact_target(url_.target)},
                               {"error", error.message}});
    return std::unexpected(std::move(error));
  }

  std::expected<Response, Error> finish(std::expected<Response, Error> result) const {
    if (!result) return fail(std::move(result.error()));
    kLog.debug("http.response", {{"method", method_name()},
                                 {"host", url_.host},
                                 {"target", redact::redact_target(url_.target)},
                                 {"status", result->status},
                                 {"bytes", result->body.size()},
                                 {"over_limit", result->over_limit}});
    return result;
  }

  // Name resolution on Asio's resolver thread. getaddrinfo cannot be
  // interrupted, so the wait for it is what gets abandoned: on the deadline
  // or a cancellation the request moves on and a late answer is dropped.
  asio::awaitable<std::expected<std::vector<tcp::endpoint>, Error>> resolve() {
    if (url_.ip_literal) {
      error_code ec;
      auto address = asio::ip::make_address(url_.host, ec);
      if (ec) co_return std::unexpected(Error{ErrorKind::InvalidUrl, "the URL's address is not valid"});
      co_return std::vector<tcp::endpoint>{tcp::endpoint(address, url_.port)};
    }

    auto ex = co_await asio::this_coro::executor;
    struct Pending {
      explicit Pending(const asio::any_io_executor& e) : wake(e) {}
      asio::steady_timer wake;
      bool done = false;
      error_code ec;
      tcp::resolver::results_type results;
    };
    auto pending = std::make_shared<Pending>(ex);
    pending->wake.expires_at(connect_deadline_);
    tcp::resolver resolver(ex);
    // No AI_ADDRCONFIG: every address the name has is a candidate.
    resolver.async_resolve(url_.host, std::to_string(url_.port), tcp::resolver::numeric_service,
                           asio::bind_executor(ex, [pending](error_code ec, tcp::resolver::results_type r) {
                             pending->done = true;
                             pending->ec = ec;
                             pending->results = std::move(r);
                             pending->wake.cancel();
                           }));
    auto [wait_ec] = co_await pending->wake.async_wait(asio::as_tuple(asio::use_awaitable));
    // A cancellation may land after the answer did: it still ends the request.
    const bool gone = co_await abandoned();
    if (gone) {
      resolver.cancel();
      co_return abandon();
    }
    if (!pending->done) {
      resolver.cancel();
      if (wait_ec) co_return abandon();
      co_return std::unexpected(connect_limit_error("the name " + url_.host + " did not resolve"));
    }
    if (pending->ec) {
      co_return std::unexpected(
          Error{ErrorKind::Resolve, "could not resolve " + url_.host + ": " + pending->ec.message()});
    }
    std::vector<tcp::endpoint> endpoints;
    for (const auto& entry : pending->results) endpoints.push_back(entry.endpoint());
    if (endpoints.empty()) {
      co_return std::unexpected(Error{ErrorKind::Resolve, "could not resolve " + url_.host + ": no addresses"});
    }
    co_return endpoints;
  }

  // Tries every address in turn; each gets an equal share of the connect
  // time that is left, so one silent address cannot use it all.
  asio::awaitable<std::expected<void, Error>> connect(tcp::socket& socket, asio::steady_timer& timer,
                                                      const std::vector<tcp::endpoint>& endpoints) {
    std::optional<error_code> last_error;
    for (std::size_t i = 0; i < endpoints.size(); ++i) {
      const auto now = Clock::now();
      if (now >= connect_deadline_) break;
      const auto remaining = static_cast<long>(endpoints.size() - i);
      timer.expires_at(now + (connect_deadline_ - now) / remaining);
      error_code ignored;
      socket.close(ignored);
      Step step = co_await until(timer, socket.async_connect(endpoints[i], asio::deferred));
      if (step.abandoned) co_return abandon();
      if (!step.timed_out && !step.ec) {
        socket.set_option(tcp::no_delay(true), ignored);
        co_return std::expected<void, Error>{};
      }
      if (!step.timed_out) last_error = step.ec;
    }
    error_code ignored;
    socket.close(ignored);
    if (last_error && Clock::now() < connect_deadline_) {
      co_return std::unexpected(
          Error{ErrorKind::Connect, "could not connect to " + peer() + ": " + last_error->message()});
    }
    co_return std::unexpected(connect_limit_error("could not connect to " + peer()));
  }

  std::expected<void, Error> prepare_tls(SSL* ssl) const {
    bool ok = true;
    if (url_.ip_literal) {
      // Certificates name addresses in IP SANs; SNI carries no addresses.
      ok = X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), url_.host.c_str()) == 1;
    } else {
      SSL_set_hostflags(ssl, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
      ok = SSL_set_tlsext_host_name(ssl, url_.host.c_str()) == 1 && SSL_set1_host(ssl, url_.host.c_str()) == 1;
    }
    if (!ok) return std::unexpected(Error{ErrorKind::Tls, "could not set up TLS for " + url_.host + ": " +
                                                              openssl_error("bad host")});
    return {};
  }

  Error tls_error(SSL* ssl, const error_code& ec) const {
    const long verify = SSL_get_verify_result(ssl);
    if (verify != X509_V_OK) {
      ERR_clear_error();
      return Error{ErrorKind::Tls, "the certificate of " + url_.host +
                                       " was not accepted: " + X509_verify_cert_error_string(verify)};
    }
    ERR_clear_error();
    return Error{ErrorKind::Tls, "the TLS handshake with " + url_.host + " failed: " + ec.message()};
  }

  template <class Stream>
  asio::awaitable<std::expected<Response, Error>> exchange(Stream& stream, asio::steady_timer& timer) {
    const std::string timeout_text = "within " + describe(shared_->options.total_timeout);

    bhttp::request<bhttp::string_body> message(
        request_.method == Method::Post ? bhttp::verb::post : bhttp::verb::get, url_.target, 11);
    message.set(bhttp::field::host, url_.host_header);
    message.set(bhttp::field::user_agent, shared_->options.user_agent);
    for (const auto& h : request_.headers) {
      if (bhttp::string_to_field(h.name) == bhttp::field::user_agent) {
        message.set(bhttp::field::user_agent, h.value);  // the caller's own agent replaces ours in place
      } else {
        message.insert(h.name, h.value);
      }
    }
    if (request_.method == Method::Post || !request_.body.empty()) {
      message.content_length(request_.body.size());
    }
    message.body() = std::move(request_.body);

    Step sent = co_await until(timer, bhttp::async_write(stream, message, asio::deferred));
    if (sent.abandoned) co_return abandon();
    if (sent.timed_out) co_return std::unexpected(Error{ErrorKind::Timeout, "no response from " + url_.host + " " + timeout_text});
    if (sent.ec) {
      co_return std::unexpected(
          Error{ErrorKind::Send, "could not send the request to " + url_.host + ": " + sent.ec.message()});
    }

    // Bounded: the parser counts headers and body bytes but not the framing
    // around chunks, so a chunk-size line or trailer that never ends would
    // otherwise be buffered whole. Legitimate framing lines are tiny.
    boost::beast::flat_buffer buffer(kBufferLimit);
    std::optional<bhttp::response_parser<bhttp::buffer_body>> parser;
    for (;;) {
      parser.emplace();
      parser->header_limit(kHeaderLimit);
      parser->body_limit(boost::none);  // counted below, so the caller gets the first bytes
      Step head = co_await until(timer, bhttp::async_read_header(stream, buffer, *parser, asio::deferred));
      if (head.abandoned) co_return abandon();
      if (head.timed_out) co_return std::unexpected(Error{ErrorKind::Timeout, "no response from " + url_.host + " " + timeout_text});
      if (head.ec) {
        const bool closed = head.ec == bhttp::error::end_of_stream || head.ec == asio::error::eof ||
                            head.ec == asio::ssl::error::stream_truncated;
        co_return std::unexpected(Error{ErrorKind::Receive, closed ? url_.host + " closed the connection without a response"
                                                                   : "no valid response from " + url_.host + ": " + head.ec.message()});
      }
      const unsigned status = parser->get().result_int();
      if (status < 100 || status >= 200 || status == 101) break;
      // An interim answer (100 Continue, 103 Early Hints); the real one follows.
    }

    Response response;
    response.status = static_cast<std::uint16_t>(parser->get().result_int());
    for (const auto& field : parser->get()) {
      response.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
    }
    if (request_.skip_failure_body && (response.status < 200 || response.status > 299)) {
      co_return response;  // judged by its status alone; the body is never awaited
    }

    std::vector<char> chunk(kChunk);
    while (!parser->is_done()) {
      parser->get().body().data = chunk.data();
      parser->get().body().size = chunk.size();
      Step read = co_await until(timer, bhttp::async_read(stream, buffer, *parser, asio::deferred));
      if (read.abandoned) co_return abandon();
      if (read.timed_out) {
        co_return std::unexpected(Error{ErrorKind::BodyCutOff, "the response body from " + url_.host +
                                                                   " did not arrive " + timeout_text,
                                        response.status});
      }
      if (read.ec && read.ec != bhttp::error::need_buffer) {
        co_return std::unexpected(Error{ErrorKind::BodyCutOff, "the response body from " + url_.host +
                                                                   " was cut off: " + read.ec.message(),
                                        response.status});
      }
      const std::size_t n = chunk.size() - parser->get().body().size;
      if (response.body.size() + n > limit_) {
        response.body.append(chunk.data(), limit_ - response.body.size());
        response.over_limit = true;
        break;
      }
      response.body.append(chunk.data(), n);
    }
    co_return response;
  }

  std::shared_ptr<Shared> shared_;
  Request request_;
  Url url_;
  std::size_t limit_;
  Instant start_;
  Instant total_deadline_;
  Instant connect_deadline_;
  bool connect_limit_is_total_ = false;
  bool abandoned_ = false;
};

// Runs one exchange. Abandonment is tracked as a flag instead of Asio's
// implicit throw at the next co_await (g++ 12 mishandles exceptions thrown
// inside co_await expressions), and turned into the runtime's unwinding once,
// here, outside any co_await.
asio::awaitable<std::expected<Response, Error>> run(std::shared_ptr<Shared> shared, Request request, Url url,
                                                    std::size_t limit) {
  co_await asio::this_coro::throw_if_cancelled(false);
  const std::string host = url.host;
  Exchange exchange(std::move(shared), std::move(request), std::move(url), limit);
  std::optional<std::expected<Response, Error>> result;
  try {
    result.emplace(co_await exchange.run());
  } catch (const std::exception& e) {
    result.emplace(std::unexpected(Error{ErrorKind::Receive, "the request to " + host + " failed: " + e.what()}));
  }
  if (exchange.was_abandoned()) throw boost::system::system_error(asio::error::operation_aborted);
  co_return std::move(*result);
}

// Carries the awaiting task's cancellation to the request's strand. Asio 1.81
// does this itself when co_spawn targets another executor, but through a
// pointer into a handler that is destroyed as soon as the request completes:
// a cancellation landing at that moment used freed memory. This one owns the
// signal it emits.
struct ForwardCancellation {
  ForwardCancellation(std::shared_ptr<asio::cancellation_signal> s, asio::any_io_executor e)
      : signal(std::move(s)), strand(std::move(e)) {}
  void operator()(asio::cancellation_type type) const {
    asio::dispatch(strand, [signal = signal, type] { signal->emit(type); });
  }
  std::shared_ptr<asio::cancellation_signal> signal;
  asio::any_io_executor strand;
};

class BeastClient final : public Client {
 public:
  explicit BeastClient(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}

  rt::Task<std::expected<Response, Error>> send(Request request, std::size_t body_limit) override {
    auto url = parse_url(request.url);
    if (!url) co_return std::unexpected(std::move(url.error()));
    if (auto ok = check_headers(request); !ok) co_return std::unexpected(std::move(ok.error()));
    auto ex = co_await asio::this_coro::executor;
    // Its own strand: the resolver's answer and the socket steps never run at once.
    asio::any_io_executor strand = asio::make_strand(ex);
    auto signal = std::make_shared<asio::cancellation_signal>();
    asio::cancellation_state cancellation = co_await asio::this_coro::cancellation_state;
    if (cancellation.slot().is_connected()) {
      cancellation.slot().template emplace<ForwardCancellation>(signal, strand);
    }
    auto [failure, result] = co_await asio::co_spawn(
        strand, run(shared_, std::move(request), std::move(*url), body_limit),
        asio::bind_cancellation_slot(signal->slot(), asio::as_tuple(asio::use_awaitable)));
    if (failure) std::rethrow_exception(failure);  // abandoned: unwind the cancelled caller
    co_return std::move(result);
  }

 private:
  std::shared_ptr<Shared> shared_;
};

std::size_t certificate_count(X509_STORE* store) {
  std::size_t n = 0;
  STACK_OF(X509_OBJECT)* objects = X509_STORE_get0_objects(store);
  for (int i = 0; i < sk_X509_OBJECT_num(objects); ++i) {
    if (X509_OBJECT_get_type(sk_X509_OBJECT_value(objects, i)) == X509_LU_X509) ++n;
  }
  return n;
}

}  // namespace

std::expected<std::size_t, std::string> load_trust(X509_STORE* store) {
  ERR_clear_error();
  std::error_code fs_ec;
  const char* system_file = X509_get_default_cert_file();
  if (std::filesystem::is_regular_file(system_file, fs_ec)) {
    if (X509_STORE_load_file(store, system_file) != 1) {
      return std::unexpected(std::string("could not load the system trust store ") + system_file + ": " +
                             openssl_error("unreadable"));
    }
  }
  const char* system_dir = X509_get_default_cert_dir();
  if (std::filesystem::is_directory(system_dir, fs_ec)) {
    if (X509_STORE_load_path(store, system_dir) != 1) {
      return std::unexpected(std::string("could not use the system certificate directory ") + system_dir +
                             ": " + openssl_error("unreadable"));
    }
  }
  const char* extra = std::getenv(X509_get_default_cert_file_env());  // SSL_CERT_FILE
  if (extra != nullptr && *extra != '\0') {
    if (X509_STORE_load_file(store, extra) != 1) {
      return std::unexpected(std::string("could not load SSL_CERT_FILE ") + extra + ": " +
                             openssl_error("unreadable"));
    }
  }
  ERR_clear_error();
  return certificate_count(store);
}

namespace {

std::expected<std::shared_ptr<asio::ssl::context>, std::string> new_tls_context() {
  auto tls = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_client);
  SSL_CTX* ctx = tls->native_handle();
  if (SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION) != 1) {
    return std::unexpected("could not set up TLS: " + openssl_error("no TLS 1.2"));
  }
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  auto trust = load_trust(SSL_CTX_get_cert_store(ctx));
  if (!trust) return std::unexpected(trust.error());
  return tls;
}

// Parsing the system bundle takes OpenSSL 3 over 100 ms, and callers build a
// client per request; so every client shares one context while SSL_CERT_FILE
// stays the same. An SSL_CTX is safe to share between threads once set up.
std::expected<std::shared_ptr<asio::ssl::context>, std::string> shared_tls_context() {
  struct Cache {
    std::mutex mutex;
    std::optional<std::string> extra_file;  // SSL_CERT_FILE it was built with
    std::shared_ptr<asio::ssl::context> tls;
  };
  static auto* cache = new Cache;  // never destroyed: clients may outlive static destruction
  const char* env = std::getenv(X509_get_default_cert_file_env());
  const std::optional<std::string> extra =
      env != nullptr && *env != '\0' ? std::optional<std::string>(env) : std::nullopt;
  std::lock_guard lock(cache->mutex);
  if (cache->tls && cache->extra_file == extra) return cache->tls;
  auto tls = new_tls_context();
  if (!tls) return tls;
  cache->extra_file = extra;
  cache->tls = *tls;
  return tls;
}

}  // namespace

std::expected<std::shared_ptr<Client>, std::string> make_beast_client(ClientOptions options) {
  try {
    auto tls = shared_tls_context();
    if (!tls) return std::unexpected(tls.error());
    auto shared = std::make_shared<Shared>();
    shared->options = std::move(options);
    shared->tls = std::move(*tls);
    return std::shared_ptr<Client>(std::make_shared<BeastClient>(std::move(shared)));
  } catch (const std::exception& e) {
    return std::unexpected(std::string("could not set up TLS: ") + e.what());
  }
}

}  // namespace infra::http::detail
