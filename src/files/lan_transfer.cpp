#include "files/lan_transfer.hpp"

#include <openssl/ssl.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/json/array.hpp>
#include <array>
#include <cctype>
#include <iostream>
#include <list>
#include <map>
#include <set>

#include "async/accept.hpp"
#include "async/jobs.hpp"
#include "async/mutex.hpp"
#include "async/task_group.hpp"
#include "common/clock.hpp"
#include "common/crypto.hpp"
#include "common/encoding.hpp"
#include "common/errors.hpp"
#include "common/files.hpp"
#include "files/lan_tickets.hpp"
#include "platform/command_stand_ins.hpp"
#include "platform/descriptors.hpp"
#include "platform/interfaces.hpp"
#include "platform/system.hpp"

namespace velmora {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace bj = boost::json;
namespace fs = std::filesystem;
using tcp = asio::ip::tcp;

namespace {

using Ticket = LanTicket;

using Tls = beast::ssl_stream<beast::tcp_stream>;
using Socket = websocket::stream<Tls>;

// The ticket of a request: its Authorization header without one leading "Bearer ".
std::string ticket_of(const http::request<http::empty_body>& request) {
  auto it = request.find(http::field::authorization);
  std::string value = it == request.end() ? std::string() : std::string(it->value());
  constexpr std::string_view BEARER = "Bearer ";
  if (value.starts_with(BEARER)) value.erase(0, BEARER.size());
  return value;
}

}  // namespace

struct LanTransfer::State : std::enable_shared_from_this<LanTransfer::State> {
  State(asio::any_io_executor loop, asio::any_io_executor workers, Commands& commands, LanSettings settings)
      : loop(loop),
        workers(std::move(workers)),
        commands(commands),
        settings(std::move(settings)),
        accepting(loop),
        serving(loop),
        expiry(loop),
        watching(loop) {
    if (!this->settings.clock) this->settings.clock = monotonic_seconds;
  }

  asio::any_io_executor loop;
  asio::any_io_executor workers;
  Commands& commands;
  LanSettings settings;

  // All of it on the loop: the server's readiness, the tickets, the listeners by the address they are bound to, the accept loops, the connections'
  // tasks and their streams (to end them at close), the connections that have not shown a valid ticket
  // (in all and by source address), and the wake-up at the next ticket expiry.
  AsyncMutex start_lock;  // one start at a time
  bool is_running = false;
  int port = 0;  // of the listeners; 0 while there are none
  std::string pin;
  std::shared_ptr<asio::ssl::context> tls;
  LanTickets tickets;
  std::map<std::string, std::shared_ptr<tcp::acceptor>> listeners;
  TaskGroup accepting;
  TaskGroup serving;
  std::set<Socket*> connections;
  std::size_t unchecked = 0;
  std::map<asio::ip::address, std::size_t> unchecked_from;
  class UncheckedSlot;
  std::list<UncheckedSlot*> unchecked_order;  // oldest first
  asio::steady_timer expiry;
  TaskGroup watching;  // watch_expiry, while listening

  double now() const { return settings.clock(); }

  bool valid(const std::string& ticket) { return tickets.valid(ticket, now()); }
  std::optional<Ticket> take(const std::string& ticket) { return tickets.take(ticket); }
  std::optional<double> next_expiry() { return tickets.next_expiry(now()); }

  bool authorize(const http::request<http::empty_body>& request) {
    return request.target() == "/apk" && valid(ticket_of(request));
  }

  std::string bind_address(const std::string& offered) const {
    return settings.listen_address.empty() ? lan_listen_address(offered) : settings.listen_address;
  }

  // Loop. Listens on every offered address not yet listened on, on the listeners' common port (chosen by
  // the system for the first); an address that cannot be bound is left out. Gives the offered addresses
  // served and the port.
  std::pair<std::vector<std::string>, int> listen_on(const std::vector<std::string>& offered) {
    std::vector<std::string> served;
    for (const auto& address : offered) {
      std::string bind = bind_address(address);
      if (!listeners.contains(bind)) {
        boost::system::error_code ec;
        auto acceptor = std::make_shared<tcp::acceptor>(loop);
        tcp::endpoint endpoint(asio::ip::make_address_v4(bind, ec), static_cast<unsigned short>(listeners.empty() ? 0 : port));
        if (!ec) acceptor->open(endpoint.protocol(), ec);
        if (!ec) mark_close_on_exec(acceptor->native_handle());
        if (!ec) acceptor->bind(endpoint, ec);
        if (!ec) acceptor->listen(asio::socket_base::max_listen_connections, ec);
        if (ec) {
          std::cerr << "LAN transfer: cannot listen on " << bind << ": " << ec.message() << std::endl;
          continue;
        }
        if (listeners.empty()) port = acceptor->local_endpoint().port();
        listeners.emplace(bind, acceptor);
        accepting.spawn(accept_loop(shared_from_this(), acceptor));
      }
      served.push_back(address);
    }
    if (!listeners.empty() && watching.empty()) watching.spawn(watch_expiry(shared_from_this()));
    return {served, port};
  }

  // Loop. Stops listening once no ticket is live; connections in progress go on.
  void close_if_idle() {
    if (listeners.empty() || next_expiry()) return;
    boost::system::error_code ignored;
    for (auto& [address, acceptor] : listeners) acceptor->close(ignored);
    listeners.clear();
    port = 0;
    expiry.cancel();
  }

  // Loop. Wakes at each ticket expiry while listening and stops listening after the last.
  static asio::awaitable<void> watch_expiry(std::shared_ptr<State> self) {
    while (!self->listeners.empty()) {
      auto next = self->next_expiry();
      if (!next) {
        self->close_if_idle();
        break;
      }
      auto wait = std::chrono::duration<double>(std::max(0.0, *next - self->now()) + 0.01);
      self->expiry.expires_after(std::chrono::duration_cast<std::chrono::steady_clock::duration>(wait));
      co_await self->expiry.async_wait(asio::as_tuple(asio::use_awaitable));
    }
  }

  // A connection's place among those that have not shown a valid ticket; given back once it has, or
  // when it ends.
  class UncheckedSlot {
   public:
    UncheckedSlot(State& state, asio::ip::address from, Socket& ws) : state_(state), from_(from), ws_(ws) {
      ++state_.unchecked;
      ++state_.unchecked_from[from_];
      place_ = state_.unchecked_order.insert(state_.unchecked_order.end(), this);
    }
    ~UncheckedSlot() { release(); }
    UncheckedSlot(const UncheckedSlot&) = delete;
    UncheckedSlot& operator=(const UncheckedSlot&) = delete;
    void release() {
      if (!held_) return;
      held_ = false;
      --state_.unchecked;
      if (--state_.unchecked_from[from_] == 0) state_.unchecked_from.erase(from_);
      state_.unchecked_order.erase(place_);
    }
    // Gives the place up at once and closes the connection (its coroutine ends on the closed socket).
    void evict() {
      release();
      boost::system::error_code ignored;
      beast::get_lowest_layer(ws_).socket().close(ignored);
    }

   private:
    State& state_;
    asio::ip::address from_;
    Socket& ws_;
    std::list<UncheckedSlot*>::iterator place_;
    bool held_ = true;
  };

  static asio::awaitable<void> accept_loop(std::shared_ptr<State> self, std::shared_ptr<tcp::acceptor> acceptor) {
    for (;;) {
      std::optional<tcp::socket> accepted = co_await accept_next(*acceptor, LAN_ACCEPT_PAUSE);
      if (!accepted) break;
      tcp::socket socket = std::move(*accepted);
      mark_close_on_exec(socket.native_handle());
      boost::system::error_code rec;
      auto from = socket.remote_endpoint(rec).address();
      auto known = rec ? self->unchecked_from.end() : self->unchecked_from.find(from);
      if (rec || (known != self->unchecked_from.end() && known->second >= UNCHECKED_PER_SOURCE_LIMIT)) {
        socket.close(rec);
        continue;
      }
      if (self->unchecked >= UNCHECKED_CONNECTION_LIMIT) self->unchecked_order.front()->evict();
      self->serving.spawn(serve(self, std::move(socket), from));
    }
  }

  static asio::awaitable<void> refuse(Tls& tls) {
    http::response<http::string_body> response{http::status::unauthorized, 11};
    response.set(http::field::content_type, "text/plain");
    response.set(http::field::connection, "close");
    response.body() = std::string(TRANSFER_EXPIRED) + "\n";
    response.prepare_payload();
    auto [ec, n] = co_await http::async_write(tls, response, asio::as_tuple(asio::use_awaitable));
    if (!ec) co_await tls.async_shutdown(asio::as_tuple(asio::use_awaitable));
  }

  // One accepted TCP connection: TLS, the upgrade request and its check, then the transfer.
  static asio::awaitable<void> serve(std::shared_ptr<State> self, tcp::socket socket, asio::ip::address from) {
    Socket ws(beast::tcp_stream(std::move(socket)), *self->tls);
    UncheckedSlot slot(*self, from, ws);
    self->connections.insert(&ws);
    try {
      co_await self->serve_on(ws, slot);
    } catch (const std::exception& e) {
      std::cerr << "LAN transfer connection failed: " << e.what() << std::endl;
    }
    self->connections.erase(&ws);
  }

  asio::awaitable<void> serve_on(Socket& ws, UncheckedSlot& slot) {
    Tls& tls = ws.next_layer();
    // One deadline from accept to the checked ticket, however the client spreads its bytes, and a
    // shorter one within it for the TLS handshake.
    auto check_by = std::chrono::steady_clock::now() + settings.ticket_check_timeout;
    beast::get_lowest_layer(ws).expires_after(std::min(settings.tls_handshake_timeout, settings.ticket_check_timeout));
    auto [hec] = co_await tls.async_handshake(asio::ssl::stream_base::server, asio::as_tuple(asio::use_awaitable));
    if (hec) co_return;
    beast::get_lowest_layer(ws).expires_at(check_by);
    beast::flat_buffer buffer;
    http::request_parser<http::empty_body> parser;
    parser.header_limit(16384);
    auto [rec, n] = co_await http::async_read(tls, buffer, parser, asio::as_tuple(asio::use_awaitable));
    if (rec) co_return;
    http::request<http::empty_body> request = parser.release();
    if (!authorize(request)) {
      co_await refuse(tls);
      co_return;
    }
    slot.release();
    beast::get_lowest_layer(ws).expires_never();
    websocket::stream_base::timeout timeouts;
    timeouts.handshake_timeout = settings.handshake_timeout;
    timeouts.idle_timeout = settings.keepalive * 2;  // a ping after `keepalive` of silence, then as long again
    timeouts.keep_alive_pings = true;
    ws.set_option(timeouts);
    ws.read_message_max(CLIENT_MESSAGE_LIMIT);
    ws.auto_fragment(false);
    auto [aec] = co_await ws.async_accept(request, asio::as_tuple(asio::use_awaitable));
    if (aec) co_return;
    co_await handle(ws, ticket_of(request));
  }

  // Reads what the client sends (pongs are handled inside; messages are dropped) until the connection
  // ends; a message over the limit ends it.
  static asio::awaitable<void> drain(Socket& ws) {
    beast::flat_buffer buffer;
    for (;;) {
      auto [ec, n] = co_await ws.async_read(buffer, asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      buffer.consume(buffer.size());
    }
  }

  // The next frame of the file, read on a worker after the identity check; none when the file changed,
  // shrank, was closed or failed to read.
  asio::awaitable<std::optional<std::string>> next_frame(const Ticket& t, std::int64_t offset) {
    auto job = [file = t.file, print = t.print, size = t.size, offset]() -> std::optional<std::string> {
      try {
        auto status = file->status();
        if (!status || fingerprint(*status) != print) return std::nullopt;
        std::size_t want = static_cast<std::size_t>(std::min<std::int64_t>(LAN_FRAME_SIZE, size - offset));
        std::string bytes(want, '\0');
        auto n = file->read_at(bytes.data(), want, offset);
        if (!n || *n == 0) return std::nullopt;
        bytes.resize(*n);
        return bytes;
      } catch (const std::exception&) {
        return std::nullopt;
      }
    };
    co_return co_await worker_work(workers, std::move(job));
  }

  static asio::awaitable<void> close_with(Socket& ws, websocket::close_code code, std::string_view reason) {
    if (!ws.is_open()) co_return;
    websocket::close_reason why(code, reason);
    co_await ws.async_close(why, asio::as_tuple(asio::use_awaitable));
  }

  asio::awaitable<void> transfer(Socket& ws, Ticket t) {
    std::int64_t offset = 0;
    ws.binary(true);
    while (offset < t.size) {
      auto frame = co_await next_frame(t, offset);
      if (!frame) {
        co_await close_with(ws, websocket::close_code::internal_error, TRANSFER_FAILED);
        co_return;
      }
      auto [ec, n] = co_await ws.async_write(asio::buffer(*frame), asio::as_tuple(asio::use_awaitable));
      if (ec) {  // lost connection: tell the client if it can still hear
        co_await close_with(ws, websocket::close_code::internal_error, TRANSFER_FAILED);
        co_return;
      }
      offset += static_cast<std::int64_t>(frame->size());
    }
    ws.text(true);
    auto [ec, n] = co_await ws.async_write(asio::buffer(std::string_view(R"({"complete": true})")),
                                           asio::as_tuple(asio::use_awaitable));
    if (ec) {
      co_await close_with(ws, websocket::close_code::internal_error, TRANSFER_FAILED);
      co_return;
    }
    co_await close_with(ws, websocket::close_code::normal, TRANSFER_COMPLETE);
  }

  asio::awaitable<void> handle(Socket& ws, std::string ticket) {
    using namespace asio::experimental::awaitable_operators;
    std::optional<Ticket> t = take(ticket);
    bool live = t && now() < t->expiry;
    close_if_idle();
    if (!live) {
      // The closing handshake reads the client's close frame itself.
      co_await close_with(ws, websocket::close_code::policy_error, TRANSFER_EXPIRED);
      co_return;
    }
    // The reader ends when the connection does (the closing handshake completes it); the transfer ends
    // on its own. Both are awaited.
    co_await (drain(ws) && transfer(ws, std::move(*t)));
  }
};

LanTransfer::LanTransfer(asio::any_io_executor loop, asio::any_io_executor workers, Commands& commands)
    : LanTransfer(std::move(loop), std::move(workers), commands, LanSettings{}) {}

LanTransfer::LanTransfer(asio::any_io_executor loop, asio::any_io_executor workers, Commands& commands,
                         LanSettings settings)
    : state_(std::make_shared<State>(std::move(loop), std::move(workers), commands, std::move(settings))) {}

LanTransfer::~LanTransfer() {
  boost::system::error_code ignored;
  for (auto& [address, acceptor] : state_->listeners) acceptor->close(ignored);
}

namespace {

// What a start prepares on a worker: the certificate's pin and the TLS context over its files.
struct Prepared {
  std::string pin;
  std::shared_ptr<asio::ssl::context> tls;
};

Prepared prepare_server(const HostPaths& paths) {
  CertificateFiles files = lan_certificate(paths);
  Prepared prepared;
  prepared.pin = certificate_pin(files.certificate);
  auto tls = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_server);
  SSL_CTX_set_min_proto_version(tls->native_handle(), TLS1_2_VERSION);
  tls->set_options(asio::ssl::context::default_workarounds | asio::ssl::context::single_dh_use);
  tls->use_certificate_chain_file(files.certificate.string());
  tls->use_private_key_file(files.key.string(), asio::ssl::context::pem);
  prepared.tls = std::move(tls);
  return prepared;
}

std::vector<std::string> list_addresses(Commands& commands) {
  std::string program = interface_listing_program();
  CommandResult r;
  try {
    r = commands.run(program, {}, std::chrono::seconds(15));
  } catch (const Failure& e) {
    // Cannot run: the download start fails with the system's text.
    throw Failure(FailureKind::io, e.what());
  }
  if (r.status != 0) {
    // A listing that failed names no address; the download still goes through the phone link.
    std::cerr << "LAN transfer: " << program << " exited with status " << r.status << std::endl;
    return {};
  }
  return private_addresses(r.out);
}

}  // namespace

asio::awaitable<void> LanTransfer::start(HostPaths paths) {
  auto state = state_;
  if (state->is_running) co_return;
  co_await state->start_lock.lock();
  AsyncMutex::Held held(state->start_lock);
  if (state->is_running) co_return;
  auto job = [paths = std::move(paths)] { return prepare_server(paths); };
  Prepared prepared = co_await worker_work(state->workers, std::move(job));
  state->pin = std::move(prepared.pin);
  state->tls = std::move(prepared.tls);
  state->is_running = true;
}

std::vector<std::string> LanTransfer::addresses_now() { return list_addresses(state_->commands); }

asio::awaitable<std::optional<bj::object>> LanTransfer::offer(std::string owner, std::shared_ptr<SharedFile> file,
                                                              struct stat status) {
  auto state = state_;
  if (!state->is_running) co_return std::nullopt;
  auto listing = [state] { return list_addresses(state->commands); };
  auto addresses = co_await worker_work(state->workers, std::move(listing));
  if (addresses.empty() || !state->is_running) co_return std::nullopt;
  std::string ticket = random_token();
  // Recorded before listening, so that a new listener never runs without a live ticket.
  state->tickets.add(ticket, Ticket{std::move(owner), std::move(file), fingerprint(status),
                                    static_cast<std::int64_t>(status.st_size), state->now() + state->settings.ticket_lifetime});
  auto [served, port] = state->listen_on(addresses);
  if (served.empty()) {
    state->tickets.erase(ticket);
    state->close_if_idle();
    co_return std::nullopt;
  }
  bj::array list;
  for (auto& a : served) list.emplace_back(a);
  co_return bj::object{{"addresses", std::move(list)},
                       {"port", port},
                       {"certificateSha256", state->pin},
                       {"ticket", ticket}};
}

void LanTransfer::revoke(const std::string& owner) {
  state_->tickets.revoke(owner, state_->now());
  state_->close_if_idle();
}

asio::awaitable<void> LanTransfer::close() {
  auto state = state_;
  state->tickets.clear();
  if (!state->is_running) co_return;
  boost::system::error_code ignored;
  state->close_if_idle();
  for (Socket* ws : state->connections) beast::get_lowest_layer(*ws).socket().close(ignored);
  // Closed acceptors and sockets end every task soon; each is awaited.
  co_await state->accepting.join();
  co_await state->serving.join();
  co_await state->watching.join();
  state->is_running = false;
  state->port = 0;
}

bool LanTransfer::running() const { return state_->is_running; }
int LanTransfer::port() const { return state_->port; }
std::string LanTransfer::pin() const { return state_->pin; }
std::size_t LanTransfer::ticket_count() const { return state_->tickets.size(); }

}  // namespace velmora
