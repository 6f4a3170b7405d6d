// Web Push fan-out: one notification to each of 1,000 mailboxes (one
// subscription each, all on one push service over TLS on 127.0.0.1), next to
// the reference measured in the same run: the same number of payloads,
// encrypted beforehand, POSTed one after the other over one kept connection
// with the same client.
//
//   bench_push_fanout [--mailboxes N] [--rounds R] [--no-pool] [--in-flight N]
//
// The fan-out is Push::sendPush for every mailbox at once (loading
// push.json, the VAPID token, encryption on the workers, the POST through the
// guarded client with its connection pool; loopback let through the guard for
// the service only). Rounds alternate fan-out and reference; medians in ms,
// their ratio (goal: at most 3), the connections the service accepted per
// fan-out, and the load average. --no-pool runs the fan-out without kept
// connections (one TLS connection per message), for comparison.

#include "internal/base/log.hpp"
#include "internal/mail/temp_root.hpp"
#include "internal/webmail/core/server.hpp"
#include "internal/webmail/push/push.hpp"
#include "internal/webmail/push/store.hpp"
#include "internal/webmail/userfiles/userfiles.hpp"
#include "platform/crypto/crypto.hpp"
#include "platform/http/client.hpp"
#include "platform/http/testing/tls_server.hpp"
#include "platform/netguard/guard.hpp"
#include "platform/webpush/webpush.hpp"

#include <boost/asio/io_context.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

using namespace wm;
using namespace wm::webmail;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

const asio::ip::address kLoopback = asio::ip::make_address("127.0.0.1");

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

std::string loadAverage() {
  std::ifstream f("/proc/loadavg");
  std::string a, b, c;
  f >> a >> b >> c;
  return a + " " + b + " " + c;
}

// The service: 201 to every POST, the connection kept.
awaitable<bool> accept201(const http::testing::Recorded&, http::testing::TlsStream& s) {
  co_return co_await http::testing::TlsServer::send(s, http::testing::TlsServer::response(201));
}

// The guarded client's rules with the service's loopback address let through.
void letServiceThrough(http::ClientOptions& o) {
  auto allowed = [](const asio::ip::address& a) { return a == kLoopback; };
  o.dial = [allowed](std::string network, std::string address) {
    return net::detail::dialChecked(std::move(network), std::move(address), allowed, 2000ms);
  };
  o.approve = [allowed](std::string host) { return net::detail::guardHostChecked(std::move(host), allowed); };
}

template <class F>
double timed(asio::io_context& io, F start) {
  const auto t0 = Clock::now();
  start();
  io.run();
  io.restart();
  return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

}  // namespace

int main(int argc, char** argv) {
  int mailboxes = 1000;
  int rounds = 7;
  bool pool = true;
  int inFlight = 0;  // deliveries in flight at once (0: the default)
  for (int i = 1; i < argc; ++i) {
    if (!std::strcmp(argv[i], "--mailboxes") && i + 1 < argc) mailboxes = std::atoi(argv[++i]);
    else if (!std::strcmp(argv[i], "--rounds") && i + 1 < argc) rounds = std::atoi(argv[++i]);
    else if (!std::strcmp(argv[i], "--no-pool")) pool = false;
    else if (!std::strcmp(argv[i], "--in-flight") && i + 1 < argc) inFlight = std::atoi(argv[++i]);
    else {
      std::fprintf(stderr, "usage: %s [--mailboxes N] [--rounds R] [--no-pool] [--in-flight N]\n", argv[0]);
      return 2;
    }
  }

  mail::testing::TempRoot root("bench-push");
  http::testing::SelfSignedTlsServer service(root.root + "/push-cert.pem", "push", "IP:127.0.0.1", accept201);
  Server srv(root.cfg, root.store);
  asio::io_context io;  // outlives the pools' kept connections (declared after it)

  // Mailboxes, each with one subscription of its own device.
  auto device = webpush::generateKeyPair().value();
  const std::string auth(16, '\x05');
  std::vector<std::string> addresses;
  for (int i = 0; i < mailboxes; ++i) {
    std::string address = "user" + std::to_string(i) + "@example.test";
    if (auto r = srv.mail.Save(root.mailbox(address)); !r) {
      std::fprintf(stderr, "mailbox: %s\n", r.error().text.c_str());
      return 1;
    }
    PushSub sub{service.url("/push/" + std::to_string(i)),
                {crypto::base64UrlEncode(device.publicKey), crypto::base64UrlEncode(auth)}};
    if (auto r = writeUserFile(srv.mail, address, "push.json", encodeSubs({sub})); !r) {
      std::fprintf(stderr, "push.json: %s\n", r.error().text.c_str());
      return 1;
    }
    addresses.push_back(std::move(address));
  }

  PushOptions po;
  po.client.extraCAFile = service.certFile;
  letServiceThrough(po.client);
  if (!pool) po.client.pool.reset();
  if (inFlight > 0) {
    po.maxDeliveries = static_cast<std::size_t>(inFlight);
    http::PoolOptions keep;
    keep.perOrigin = po.maxDeliveries;  // as many kept as may be in flight
    if (pool) po.client.pool = std::make_shared<http::ConnectionPool>(keep);
  }
  auto vapid = webpush::generateKeyPair().value();
  Push push(srv, vapid, po);

  // The reference: the same number of messages, encrypted and signed
  // beforehand, POSTed in turn over one kept connection.
  http::ClientOptions ro;
  ro.extraCAFile = service.certFile;
  ro.timeout = 10s;
  ro.maxBody = 4096;
  ro.followRedirects = false;
  ro.pool = std::make_shared<http::ConnectionPool>();
  letServiceThrough(ro);
  const std::string payload = pushPayload("Ann Example", "Quarterly report and the numbers for March");
  auto token = webpush::vapidToken(service.origin(), 2'000'000'000, "mailto:postmaster@example.test", vapid);
  std::vector<http::ClientRequest> prepared;
  for (int i = 0; i < mailboxes; ++i) {
    http::ClientRequest req;
    req.method = "POST";
    req.url = service.url("/push/" + std::to_string(i));
    req.headers = {{"TTL", "86400"},
                   {"Content-Encoding", "aes128gcm"},
                   {"Content-Type", "application/octet-stream"},
                   {"Authorization", webpush::vapidAuthorization(*token, vapid.publicKey)}};
    req.body = webpush::encrypt(payload, device.publicKey, auth).value();
    prepared.push_back(std::move(req));
  }

  log::setSinkForTest([](std::string_view line) { std::fprintf(stderr, "%.*s\n", int(line.size()), line.data()); });
  std::vector<double> fan, ref;
  std::vector<int> accepts;
  int failures = 0;
  for (int round = 0; round <= rounds; ++round) {
    const std::size_t before = service.count();
    const int acceptedBefore = service.accepted();
    double f = timed(io, [&] {
      for (const auto& a : addresses) asio::co_spawn(io, push.sendPush(a, "Ann Example", "Quarterly report"), logUnhandled);
    });
    if (service.count() - before != static_cast<std::size_t>(mailboxes)) ++failures;
    const int fanAccepts = service.accepted() - acceptedBefore;

    const std::size_t before2 = service.count();
    double r = timed(io, [&] {
      asio::co_spawn(
          io,
          [&]() -> awaitable<void> {
            for (const auto& req : prepared) {
              auto res = co_await http::fetch(req, ro);
              if (!res || res->status != 201) ++failures;
            }
          },
          logUnhandled);
    });
    if (service.count() - before2 != static_cast<std::size_t>(mailboxes)) ++failures;
    if (round == 0) continue;  // warm-up
    fan.push_back(f);
    ref.push_back(r);
    accepts.push_back(fanAccepts);
  }
  log::setSinkForTest({});

  const double fm = median(fan), rm = median(ref);
  std::printf("push fan-out to %d mailboxes (%s), %d rounds, load %s\n", mailboxes,
              pool ? "kept connections" : "a connection per message", rounds, loadAverage().c_str());
  std::printf("  fan-out (sendPush for every mailbox)    %9.1f ms   connections accepted per fan-out: %d..%d\n", fm,
              *std::min_element(accepts.begin(), accepts.end()), *std::max_element(accepts.begin(), accepts.end()));
  std::printf("  reference (pre-encrypted POSTs, 1 conn) %9.1f ms\n", rm);
  std::printf("  fan-out / reference                     %9.2f   (goal: at most 3)\n", fm / rm);
  if (failures) std::printf("  FAILURES: %d (missing or failed deliveries)\n", failures);
  return failures ? 1 : 0;
}
