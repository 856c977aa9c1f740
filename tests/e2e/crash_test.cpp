// Crash safety over HTTP: client threads put, batch and delete documents
// against the real daemon while it is killed with SIGKILL and restarted on
// the same data directory, round after round. Whatever a client saw
// acknowledged must survive, no sequence number may be handed out twice (not
// even one of a write that was never acknowledged), every stored object must
// verify, and the state root the daemon reports must be the one that the
// documents it serves commit to.
//
// Each client thread owns its documents, so every document has one writer and
// a well-defined order of operations. An operation is acknowledged when its
// 200 answer arrived; one whose connection broke is in flight: it may or may
// not have been applied. A document must end as its last acknowledged
// operation left it, or as one of the in-flight operations after it.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "common/json.h"
#include "engine/fsutil.h"
#include "engine/node.h"
#include "engine/root.h"
#include "support/daemon.h"
#include "support/http_client.h"
#include "support/tempdir.h"

namespace kelm::test {
namespace {

using namespace std::chrono_literals;

constexpr int kClients = 6;
constexpr int kDocsPerClient = 6;
constexpr int kRounds = 6;
// Acknowledged operations to wait for before a kill in a round that runs.
constexpr int kAcksPerRound = 120;
constexpr const char* kDb = "crash";
std::string coll_of(int client) {
  return client % 2 == 0 ? "c0" : "c1";
}
std::string doc_id(int client, int k) {
  return fmt::format("t{}-{}", client, k);
}
std::string path(std::string_view rest) {
  return fmt::format("/v1/databases/{}{}", kDb, rest);
}

// The daemon the clients talk to: a generation number that grows with each
// start, and its port while it runs.
class Live {
 public:
  struct Target {
    uint64_t gen = 0;
    uint16_t port = 0;
  };

  void publish(uint16_t port) {
    std::lock_guard lk(mu_);
    ++gen_;
    port_ = port;
    cv_.notify_all();
  }
  void finish() {
    std::lock_guard lk(mu_);
    stop_ = true;
    cv_.notify_all();
  }
  // The first daemon started after generation `after`; nothing once the
  // test winds down.
  std::optional<Target> wait_newer(uint64_t after) {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return stop_ || gen_ > after; });
    if (stop_) return std::nullopt;
    return Target{gen_, port_};
  }
  bool stopped() {
    std::lock_guard lk(mu_);
    return stop_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  uint64_t gen_ = 0;
  uint16_t port_ = 0;
  bool stop_ = false;
};

// One operation on one document, as its client saw it.
struct Event {
  bool put = false;
  uint64_t v = 0;  // the put's marker, unique per client
  bool acked = false;
  uint64_t seq = 0;  // acknowledged puts: the node's number and hash
  std::string hash;
};

Event put_event(uint64_t v) {
  Event e;
  e.put = true;
  e.v = v;
  return e;
}

struct Ack {
  uint64_t seq = 0;
  std::string hash;
  uint64_t gen = 0;
};

struct ClientLog {
  std::vector<std::vector<Event>> docs = std::vector<std::vector<Event>>(kDocsPerClient);
  std::vector<Ack> acks;
  std::vector<std::string> anomalies;
};

std::string doc_json(int client, int k, uint64_t v) {
  return fmt::format(R"({{"t":{},"k":{},"v":{},"s":"{}","n":[{},0.5,null]}})", client, k, v,
                     doc_id(client, k), v);
}

const json::object& obj(const json::value& v, std::string_view key) {
  return v.as_object().at(key).as_object();
}

// Puts, deletes and batches of one client's documents until the test winds
// down, moving on to each new daemon when the old one dies.
void run_client(int client, Live& live, ClientLog& log, std::atomic<int>& acked_total) {
  std::mt19937 rng(static_cast<unsigned>(client) * 7919u + 17u);
  uint64_t next_v = 1;
  std::optional<Live::Target> target = live.wait_newer(0);
  const std::string coll = coll_of(client);
  while (target && !live.stopped()) {
    // Plan one request: its method, path, body and the events it makes.
    std::string method = "POST", target_path, body;
    std::vector<std::pair<int, Event>> planned;
    unsigned what = rng() % 20;
    int k = static_cast<int>(rng() % kDocsPerClient);
    if (what < 11) {
      uint64_t v = next_v++;
      target_path = path("/put");
      body = fmt::format(R"({{"coll":"{}","id":"{}","doc":{}}})", coll, doc_id(client, k),
                         doc_json(client, k, v));
      planned.push_back({k, put_event(v)});
    } else if (what < 15) {
      method = "DELETE";
      target_path = path(fmt::format("/rows/{}/{}", coll, doc_id(client, k)));
      planned.push_back({k, Event()});
    } else {
      // Two puts and a delete of three different documents; the delete is
      // listed between the puts, the engine runs it after both.
      int k2 = (k + 1) % kDocsPerClient, k3 = (k + 2) % kDocsPerClient;
      uint64_t v1 = next_v++, v3 = next_v++;
      target_path = path("/batch");
      body = fmt::format(R"({{"ops":[{{"op":"put","coll":"{0}","id":"{1}","doc":{2}}},)"
                         R"({{"op":"delete","coll":"{0}","id":"{3}"}},)"
                         R"({{"op":"put","coll":"{0}","id":"{4}","doc":{5}}}]}})",
                         coll, doc_id(client, k), doc_json(client, k, v1), doc_id(client, k2),
                         doc_id(client, k3), doc_json(client, k3, v3));
      planned.push_back({k, put_event(v1)});
      planned.push_back({k2, Event()});
      planned.push_back({k3, put_event(v3)});
    }

    std::unique_ptr<HttpClient> conn;
    try {
      conn = std::make_unique<HttpClient>(target->port, false, 20s);
    } catch (const std::exception&) {
      // Nothing was sent: the daemon is gone; wait for the next one.
      target = live.wait_newer(target->gen);
      continue;
    }
    // From here on the request may reach the daemon: its events are in
    // flight until an answer says otherwise.
    for (auto& [doc, e] : planned) log.docs[doc].push_back(e);
    // Each request names a document at most once, so its event is the last.
    auto event = [&](size_t i) -> Event& { return log.docs[planned[i].first].back(); };
    HttpResponse r;
    try {
      r = conn->request(method, target_path, body, body.empty() ? Headers{} : kJson);
    } catch (const std::exception&) {
      target = live.wait_newer(target->gen);
      continue;
    }
    if (r.status == 503) {
      // The start-up scan still runs; such a request writes nothing.
      for (auto& [doc, e] : planned) log.docs[doc].pop_back();
      std::this_thread::sleep_for(5ms);
      continue;
    }
    if (r.status != 200) {
      log.anomalies.push_back(fmt::format("{} {}: {} {}", method, target_path, r.status, r.body));
      continue;
    }
    json::value a;
    try {
      a = json::parse(r.body);
      if (target_path.ends_with("/put")) {
        const json::object& d = obj(a, "doc");
        event(0).seq = d.at("_seq").as_uint64();
        event(0).hash = std::string(d.at("_hash").as_string());
        event(0).acked = true;
        log.acks.push_back({event(0).seq, event(0).hash, target->gen});
      } else if (method == "DELETE") {
        a.at("ok").as_bool();
        event(0).acked = true;
      } else {
        const json::array& results = a.at("results").as_array();
        for (size_t i = 0; i < 3; ++i) {
          const json::object& res = results.at(i).as_object();
          if (res.contains("error")) {
            log.anomalies.push_back(fmt::format("batch result {}: {}", i, r.body));
            continue;
          }
          Event& e = event(i);
          if (e.put) {
            e.seq = res.at("seq").as_uint64();
            e.hash = std::string(res.at("hash").as_string());
            log.acks.push_back({e.seq, e.hash, target->gen});
          } else {
            res.at("ok").as_bool();
          }
          e.acked = true;
        }
      }
    } catch (const std::exception& ex) {
      log.anomalies.push_back(fmt::format("unreadable answer ({}): {}", ex.what(), r.body));
      continue;
    }
    acked_total.fetch_add(1, std::memory_order_relaxed);
  }
}

// Runs the clients and, however the test ends, stops and joins them.
class Clients {
 public:
  explicit Clients(Live& live) : live_(live), logs_(kClients) {
    for (int t = 0; t < kClients; ++t) {
      threads_.emplace_back([this, t] { run_client(t, live_, logs_[t], acked_); });
    }
  }
  ~Clients() { join(); }
  void join() {
    live_.finish();
    for (auto& th : threads_) {
      if (th.joinable()) th.join();
    }
  }
  int acked() const { return acked_.load(std::memory_order_relaxed); }
  const std::vector<ClientLog>& logs() const { return logs_; }

 private:
  Live& live_;
  std::vector<ClientLog> logs_;
  std::atomic<int> acked_{0};
  std::vector<std::thread> threads_;
};

json::value get_json(uint16_t port, std::string_view target) {
  HttpResponse r = http(port, "GET", target);
  if (r.status != 200) {
    throw std::runtime_error(fmt::format("GET {}: {} {}", target, r.status, r.body));
  }
  return json::parse(r.body);
}

bool wait_scan_complete(uint16_t port, std::string_view db = kDb) {
  auto limit = std::chrono::steady_clock::now() + 60s;
  while (std::chrono::steady_clock::now() < limit) {
    HttpResponse r = http(port, "GET", fmt::format("/v1/databases/{}/status", db));
    if (r.status == 200 && json::parse(r.body).at("scan_complete").as_bool()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

// A document read back: the row without its node keys.
struct ReadBack {
  std::string coll, id, hash;
  uint64_t seq = 0;
  json::value doc;
};

std::optional<ReadBack> read_doc(uint16_t port, const std::string& coll, const std::string& id) {
  json::value a = get_json(port, path(fmt::format("/rows/{}/{}", coll, id)));
  const json::value& row = a.at("row");
  if (row.is_null()) return std::nullopt;
  ReadBack out;
  out.coll = coll;
  out.id = id;
  json::object doc;
  for (const auto& [key, value] : row.as_object()) {
    if (key == "_id") {
      EXPECT_EQ(value.as_string(), id);
    } else if (key == "_coll") {
      EXPECT_EQ(value.as_string(), coll);
    } else if (key == "_hash") {
      out.hash = std::string(value.as_string());
    } else if (key == "_seq") {
      out.seq = value.as_uint64();
    } else {
      EXPECT_FALSE(key.starts_with("_")) << id << " reads back with " << key;
      doc.emplace(key, value);
    }
  }
  out.doc = std::move(doc);
  return out;
}

class HttpCrash : public ::testing::TestWithParam<bool> {};

TEST_P(HttpCrash, KilledDaemonKeepsAcknowledgedWritesAndNeverReusesNumbers) {
  TempDir tmp;
  const std::vector<std::string> args{(tmp / "data").string()};
  Env env;
  if (GetParam()) env.emplace_back("KELM_DAG_V3", "1");
  std::mt19937 rng(std::random_device{}());

  // Both collections exist before the first kill, so the set of collection
  // names the root commits to is known whatever the kills leave behind.
  auto daemon = Daemon::start(args, env);
  std::map<std::string, std::string> seed_hashes;  // collection -> hash
  std::vector<Ack> seed_acks;
  for (const std::string coll : {"c0", "c1"}) {
    HttpResponse r =
        http(daemon->port(), "POST", path("/put"),
             fmt::format(R"({{"coll":"{}","id":"seed","doc":{{"seed":true}}}})", coll), kJson);
    ASSERT_EQ(r.status, 200) << r.body;
    json::value a = json::parse(r.body);
    const json::object& d = obj(a, "doc");
    seed_hashes[coll] = std::string(d.at("_hash").as_string());
    seed_acks.push_back({d.at("_seq").as_uint64(), seed_hashes[coll], 0});
  }

  Live live;
  Clients clients(live);
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE(fmt::format("round {}", round));
    if (round > 0) daemon = Daemon::start(args, env);
    live.publish(daemon->port());
    if (round % 3 == 2) {
      // Now and then during the start-up scan and the first writes after it.
      std::this_thread::sleep_for(std::chrono::milliseconds(rng() % 200));
    } else {
      int start = clients.acked();
      auto limit = std::chrono::steady_clock::now() + 15s;
      while (clients.acked() < start + kAcksPerRound && std::chrono::steady_clock::now() < limit) {
        std::this_thread::sleep_for(5ms);
      }
      // Either before the first tick of the MANIFEST ticker, or after one
      // has flushed the id index and the MANIFEST in the middle of the writes.
      auto more = round % 3 == 0 ? rng() % 300 : 1000 + rng() % 500;
      std::this_thread::sleep_for(std::chrono::milliseconds(more));
    }
    daemon->signal(SIGKILL);
    ASSERT_EQ(daemon->wait_exit(30s), 128 + SIGKILL) << daemon->err();
  }
  clients.join();

  // What the clients saw, in one place.
  std::vector<Ack> acks = seed_acks;
  for (const ClientLog& log : clients.logs()) {
    for (const std::string& a : log.anomalies) ADD_FAILURE() << a;
    acks.insert(acks.end(), log.acks.begin(), log.acks.end());
  }
  EXPECT_GT(acks.size(), static_cast<size_t>(kAcksPerRound)) << "the clients hardly wrote";

  // Acknowledged numbers are unique, and a restarted daemon hands out only
  // numbers above every one acknowledged before.
  std::map<uint64_t, const Ack*> by_seq;
  std::map<uint64_t, std::pair<uint64_t, uint64_t>> range_of_gen;  // gen -> [min, max]
  for (const Ack& a : acks) {
    auto [it, inserted] = by_seq.emplace(a.seq, &a);
    EXPECT_TRUE(inserted) << "seq " << a.seq << " acknowledged for " << it->second->hash << " and "
                          << a.hash;
    auto [r, fresh] = range_of_gen.emplace(a.gen, std::make_pair(a.seq, a.seq));
    if (!fresh) {
      r->second.first = std::min(r->second.first, a.seq);
      r->second.second = std::max(r->second.second, a.seq);
    }
  }
  std::optional<uint64_t> max_before;
  for (const auto& [gen, range] : range_of_gen) {
    if (max_before) {
      EXPECT_GT(range.first, *max_before) << "daemon " << gen << " reused a number";
    }
    max_before = std::max(max_before.value_or(0), range.second);
  }

  // A last start on the same directory, and a clean look at what it holds.
  daemon = Daemon::start(args, env);
  const uint16_t port = daemon->port();
  ASSERT_TRUE(wait_scan_complete(port)) << daemon->err();

  json::value verify = get_json(port, path("/verify"));
  EXPECT_TRUE(verify.at("ok").as_bool()) << json::to_string(verify);
  EXPECT_TRUE(verify.at("tampered").as_array().empty()) << json::to_string(verify);

  // Every stored node has its own number, and every acknowledged write is
  // stored under the number it was acknowledged with.
  json::value log = get_json(port, path("/log?limit=100000000"));
  const json::array& entries = log.at("log").as_array();
  EXPECT_EQ(entries.size(), verify.at("objects_checked").as_uint64());
  std::map<uint64_t, std::string> stored;
  for (const json::value& e : entries) {
    uint64_t seq = e.at("seq").as_uint64();
    std::string hash(e.at("hash").as_string());
    auto [it, inserted] = stored.emplace(seq, hash);
    EXPECT_TRUE(inserted) << "seq " << seq << " stored for " << it->second << " and " << hash;
  }
  for (const Ack& a : acks) {
    auto it = stored.find(a.seq);
    EXPECT_TRUE(it != stored.end() && it->second == a.hash)
        << "acknowledged write " << a.hash << " at seq " << a.seq << " is not stored";
  }
  if (!stored.empty()) {
    EXPECT_GT(log.at("seq").as_uint64(), stored.rbegin()->first);
  }

  // Each document as its last acknowledged operation left it, or as an
  // operation in flight after that one.
  std::deque<ReadBack> live_docs;
  for (const auto& [coll, hash] : seed_hashes) {
    std::optional<ReadBack> seed = read_doc(port, coll, "seed");
    ASSERT_TRUE(seed) << coll << "/seed is gone";
    EXPECT_EQ(seed->hash, hash);
    live_docs.push_back(std::move(*seed));
  }
  for (int t = 0; t < kClients; ++t) {
    for (int k = 0; k < kDocsPerClient; ++k) {
      const std::vector<Event>& events = clients.logs()[t].docs[k];
      const std::string id = doc_id(t, k);
      std::optional<ReadBack> got = read_doc(port, coll_of(t), id);
      size_t first = 0;  // the last acknowledged event, or the start
      for (size_t i = 0; i < events.size(); ++i) {
        if (events[i].acked) first = i;
      }
      bool any_acked = !events.empty() && events[first].acked;
      if (!got) {
        bool allowed = !any_acked;
        for (size_t i = first; i < events.size(); ++i) allowed |= !events[i].put;
        EXPECT_TRUE(allowed) << id << " is gone, but its last acknowledged write was a put";
        continue;
      }
      uint64_t v = got->doc.at("v").as_uint64();
      const Event* match = nullptr;
      for (size_t i = first; i < events.size(); ++i) {
        if (events[i].put && events[i].v == v) match = &events[i];
      }
      if (!match) {
        ADD_FAILURE() << id << " reads back as version " << v
                      << ", older than its last acknowledged operation";
      } else if (match->acked) {
        EXPECT_EQ(got->hash, match->hash) << id;
        EXPECT_EQ(got->seq, match->seq) << id;
      } else if (any_acked && events[first].put) {
        EXPECT_GT(got->seq, events[first].seq) << id;
      }
      EXPECT_EQ(json::to_string(got->doc), doc_json(t, k, v)) << id;
      auto st = stored.find(got->seq);
      EXPECT_TRUE(st != stored.end() && st->second == got->hash) << id << " is not in the log";
      live_docs.push_back(std::move(*got));
    }
  }

  // The root the daemon reports is the one the documents it serves commit to.
  std::vector<root::RecordRef> records;
  for (const ReadBack& d : live_docs) records.push_back({d.coll, d.id, &d.doc, {}, {}});
  root::StateRoot expected = root::compute({"c0", "c1"}, records);
  json::value current = get_json(port, path("/root"));
  EXPECT_EQ(json::to_string(current), json::to_string(expected.to_json()));

  // A root stored now verifies against its recomputation.
  HttpResponse created = http(port, "POST", path("/root"));
  ASSERT_EQ(created.status, 200) << created.body;
  json::value record = json::parse(created.body);
  EXPECT_EQ(record.at("state_root").as_string(), expected.state_root);
  json::value checked =
      get_json(port, path(fmt::format("/roots/{}/verify", record.at("at_seq").as_uint64())));
  EXPECT_TRUE(checked.at("verified").as_bool()) << json::to_string(checked);

  // After the recovery a clean stop leaves a warm start with the same content.
  EXPECT_EQ(daemon->stop(), 0) << daemon->err();
  daemon = Daemon::start(args, env);
  ASSERT_TRUE(wait_scan_complete(daemon->port())) << daemon->err();
  EXPECT_EQ(json::to_string(get_json(daemon->port(), path("/root"))),
            json::to_string(expected.to_json()));
  EXPECT_EQ(daemon->stop(), 0) << daemon->err();
}

// A drop killed at any moment leaves the database either whole or gone after
// the restart, and no trace of a half-removed folder in the data directory.
TEST_P(HttpCrash, KilledDropLeavesDatabaseWholeOrGone) {
  constexpr int kDocs = 3000, kPerBatch = 500, kAttempts = 6;
  constexpr const char* kBig = "big";
  TempDir tmp;
  const std::filesystem::path data = tmp / "data";
  const std::vector<std::string> args{data.string()};
  Env env;
  if (GetParam()) env.emplace_back("KELM_DAG_V3", "1");
  const std::string big = fmt::format("/v1/databases/{}", kBig);

  std::unique_ptr<Daemon> daemon;
  std::string whole_root;
  size_t whole_log = 0;
  int gone = 0;
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    SCOPED_TRACE(fmt::format("attempt {}", attempt));
    daemon = Daemon::start(args, env);
    uint16_t port = daemon->port();
    if (http(port, "GET", big).status == 404) {
      for (int b = 0; b < kDocs / kPerBatch; ++b) {
        std::string body = R"({"ops":[)";
        for (int i = 0; i < kPerBatch; ++i) {
          body += fmt::format(R"({}{{"op":"put","coll":"c{}","id":"d{}","doc":{{"i":{}}}}})",
                              i == 0 ? "" : ",", i % 3, b * kPerBatch + i, i);
        }
        body += "]}";
        HttpResponse r = http(port, "POST", big + "/batch", body, kJson);
        ASSERT_EQ(r.status, 200) << r.body;
      }
      whole_root = json::to_string(get_json(port, big + "/root"));
      whole_log = get_json(port, big + "/log?limit=100000000").at("log").as_array().size();
    }
    // The drop runs while the daemon is killed a little later each time.
    std::thread dropper([port, &big] {
      try {
        HttpClient(port, false, 20s).request("DELETE", big, "", Headers{});
      } catch (const std::exception&) {
      }
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(attempt * attempt * 3));
    daemon->signal(SIGKILL);
    ASSERT_EQ(daemon->wait_exit(30s), 128 + SIGKILL) << daemon->err();
    dropper.join();

    daemon = Daemon::start(args, env);
    port = daemon->port();
    // Only databases are left in the data directory.
    for (const auto& entry : std::filesystem::directory_iterator(data)) {
      EXPECT_EQ(entry.path().filename(), kBig) << "left behind: " << entry.path();
    }
    if (http(port, "GET", big).status == 404) {
      ++gone;
    } else {
      ASSERT_TRUE(wait_scan_complete(port, kBig)) << daemon->err();
      EXPECT_EQ(json::to_string(get_json(port, big + "/root")), whole_root);
      EXPECT_EQ(get_json(port, big + "/log?limit=100000000").at("log").as_array().size(),
                whole_log);
      json::value verify = get_json(port, big + "/verify");
      EXPECT_TRUE(verify.at("ok").as_bool()) << json::to_string(verify);
    }
    EXPECT_EQ(daemon->stop(), 0) << daemon->err();
  }
  // The last attempts give the drop time to finish.
  EXPECT_GT(gone, 0);
}

// A batch refused for want of space leaves nothing behind: reads, the log
// and the scan after a kill all show the database as it was before it.
TEST_P(HttpCrash, BatchRefusedForWantOfSpaceNeverComesBack) {
  TempDir tmp;
  const std::filesystem::path small = tmp / "small";
  std::filesystem::create_directories(small);
  if (::mount("tmpfs", small.c_str(), "tmpfs", 0, "size=1m") != 0) {
    GTEST_SKIP() << "cannot mount a small tmpfs here: " << std::strerror(errno);
  }
  struct Unmount {
    std::filesystem::path at;
    ~Unmount() { ::umount2(at.c_str(), MNT_DETACH); }
  } unmount{small};
  const std::vector<std::string> args{(small / "data").string()};
  Env env;
  if (GetParam()) env.emplace_back("KELM_DAG_V3", "1");
  const std::string db = "/v1/databases/full";
  auto target = [&](uint16_t port) {
    return json::to_string(get_json(port, db + "/rows/c/target").at("row").at("v"));
  };
  auto log_size = [&](uint16_t port) {
    return get_json(port, db + "/log?limit=1000").at("log").as_array().size();
  };

  auto daemon = Daemon::start(args, env);
  ASSERT_EQ(http(daemon->port(), "POST", db + "/put", R"({"coll":"c","id":"target","doc":{"v":1}})",
                 kJson)
                .status,
            200);
  const size_t stored = log_size(daemon->port());
  const std::string batch = R"({"ops":[{"op":"put","coll":"c","id":"target","doc":{"v":2}},)"
                            R"({"op":"put","coll":"c","id":"big","doc":{"f":")" +
                            std::string(1900 * 1024, 'x') + R"("}}]})";
  HttpResponse r = http(daemon->port(), "POST", db + "/batch", batch, kJson);
  EXPECT_EQ(r.status, 500) << r.body.substr(0, 200);
  EXPECT_NE(r.body.find("No space left on device"), std::string::npos) << r.body.substr(0, 200);
  EXPECT_EQ(target(daemon->port()), "1");
  EXPECT_EQ(log_size(daemon->port()), stored);

  daemon->signal(SIGKILL);
  ASSERT_EQ(daemon->wait_exit(30s), 128 + SIGKILL);
  daemon = Daemon::start(args, env);
  ASSERT_TRUE(wait_scan_complete(daemon->port(), "full")) << daemon->err();
  EXPECT_EQ(target(daemon->port()), "1");
  EXPECT_EQ(log_size(daemon->port()), stored);
  EXPECT_EQ(daemon->stop(), 0) << daemon->err();
}

// A sealed database restarted without its key, or with another one, is
// refused by name and takes no write; with its key back it is whole.
TEST_P(HttpCrash, SealedDatabaseWithoutItsKeyIsRefusedAndTakesNoWrites) {
  TempDir tmp;
  const std::vector<std::string> args{(tmp / "data").string()};
  auto with = [&](std::optional<char> key) {
    Env env;
    if (GetParam()) env.emplace_back("KELM_DAG_V3", "1");
    if (key) env.emplace_back("KELM_TMK", std::string(64, *key));
    return env;
  };
  const std::string sealed = "/v1/databases/sealed";
  auto put = [&](uint16_t port, int v) {
    return http(port, "POST", sealed + "/put",
                fmt::format(R"({{"coll":"c","id":"d{}","doc":{{"v":{}}}}})", v % 3, v), kJson);
  };

  auto daemon = Daemon::start(args, with('a'));
  uint64_t last_seq = 0;
  for (int v = 0; v < 5; ++v) {
    HttpResponse r = put(daemon->port(), v);
    ASSERT_EQ(r.status, 200) << r.body;
    last_seq = json::parse(r.body).at("doc").at("_seq").as_uint64();
  }
  const std::string root = json::to_string(get_json(daemon->port(), sealed + "/root"));
  daemon->signal(SIGKILL);
  ASSERT_EQ(daemon->wait_exit(30s), 128 + SIGKILL);

  const struct {
    std::optional<char> key;
    std::string_view says;
  } cases[] = {{std::nullopt, "the key (KELM_TMK) is missing"},
               {'b', "the key (KELM_TMK) is wrong"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.says);
    daemon = Daemon::start(args, with(c.key));
    EXPECT_NE(daemon->out().find("  [kelmd] ERROR opening \"sealed\": database \"sealed\" cannot "
                                 "be opened: its stored objects"),
              std::string::npos)
        << daemon->out();
    EXPECT_NE(daemon->out().find(c.says), std::string::npos) << daemon->out();
    // Reads, writes and drops of the name all answer why it is not open; a
    // name without a folder is still not found.
    for (const auto& [method, target] :
         {std::pair{"GET", sealed}, {"GET", sealed + "/rows/c/d0"}, {"DELETE", sealed}}) {
      HttpResponse r = http(daemon->port(), method, target);
      EXPECT_EQ(r.status, 500) << method << " " << target;
      EXPECT_NE(r.body.find(c.says), std::string::npos) << r.body;
    }
    EXPECT_EQ(http(daemon->port(), "GET", "/v1/databases/other").status, 404);
    HttpResponse r = put(daemon->port(), 100);
    EXPECT_EQ(r.status, 500) << r.body;
    EXPECT_NE(r.body.find(c.says), std::string::npos) << r.body;
    daemon->signal(SIGKILL);
    ASSERT_EQ(daemon->wait_exit(30s), 128 + SIGKILL);
  }

  daemon = Daemon::start(args, with('a'));
  const uint16_t port = daemon->port();
  ASSERT_TRUE(wait_scan_complete(port, "sealed")) << daemon->err();
  EXPECT_EQ(json::to_string(get_json(port, sealed + "/root")), root);
  json::value verify = get_json(port, sealed + "/verify");
  EXPECT_TRUE(verify.at("ok").as_bool()) << json::to_string(verify);
  HttpResponse r = put(port, 5);
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_GT(json::parse(r.body).at("doc").at("_seq").as_uint64(), last_seq);
  EXPECT_EQ(daemon->stop(), 0) << daemon->err();
}

// One damaged byte in the active segment of a database that never had a key:
// the database still opens and takes writes, no record after the damage is
// lost, and verification reports what is gone.
TEST(DamagedSegment, OneDamagedByteCostsAtMostItsRecord) {
  struct Case {
    const char* what;
    size_t record;  // index of the damaged record
    size_t at;      // offset of the damaged byte within it (0-3: its length)
  };
  const Case cases[] = {
      {"at the start of the first record's payload", 0, 4},
      {"in the second record's length", 1, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir tmp;
    const std::vector<std::string> args{(tmp / "data").string()};
    const Env env{{"KELM_DAG_V3", "1"}};
    const std::string db = "/v1/databases/s";
    auto daemon = Daemon::start(args, env);
    for (int i = 0; i < 5; ++i) {
      HttpResponse r =
          http(daemon->port(), "POST", db + "/put",
               fmt::format(R"({{"coll":"c","id":"d{}","doc":{{"v":{}}}}})", i, i), kJson);
      ASSERT_EQ(r.status, 200) << r.body;
    }
    ASSERT_EQ(daemon->stop(), 0) << daemon->err();

    const std::filesystem::path segs = tmp / "data" / "s" / "objects" / "segments";
    std::string bytes = fsutil::read_file(segs / "seg-000000.dat");
    std::vector<std::pair<size_t, std::string>> records;  // (start, payload)
    for (size_t p = 0; p + 4 <= bytes.size();) {
      uint32_t len = 0;
      for (int i = 3; i >= 0; --i) len = (len << 8) | static_cast<unsigned char>(bytes[p + i]);
      records.emplace_back(p, bytes.substr(p + 4, len));
      p += 4 + len;
    }
    ASSERT_GT(records.size(), 5u);
    const std::string lost = store::blake2b(records[c.record].second);
    const size_t flip = records[c.record].first + c.at;
    bytes[flip] = static_cast<char>(bytes[flip] ^ 0x40);
    fsutil::write_file(segs / "seg-000000.dat", bytes);

    daemon = Daemon::start(args, env);
    const uint16_t port = daemon->port();
    ASSERT_TRUE(wait_scan_complete(port, "s")) << daemon->err();
    json::value verify = get_json(port, db + "/verify");
    EXPECT_FALSE(verify.at("ok").as_bool()) << json::to_string(verify);
    bool named = false;
    for (const json::value& h : verify.at("tampered").as_array()) named |= h.as_string() == lost;
    EXPECT_TRUE(named) << lost << " " << json::to_string(verify);
    int read_back = 0;
    for (int i = 0; i < 5; ++i) {
      HttpResponse r = http(port, "GET", fmt::format("{}/rows/c/d{}", db, i));
      if (r.status == 200 && !json::parse(r.body).at("row").is_null()) ++read_back;
    }
    EXPECT_GE(read_back, 4);
    HttpResponse w =
        http(port, "POST", db + "/put", R"({"coll":"c","id":"new","doc":{"v":9}})", kJson);
    EXPECT_EQ(w.status, 200) << w.body;
    // Nothing of the damaged file was cut off.
    EXPECT_EQ(fsutil::read_file(segs / "seg-000000.dat").substr(0, bytes.size()), bytes);
    ASSERT_EQ(daemon->stop(), 0) << daemon->err();
  }
}

INSTANTIATE_TEST_SUITE_P(Backends, HttpCrash, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "segments" : "loose"; });

}  // namespace
}  // namespace kelm::test
