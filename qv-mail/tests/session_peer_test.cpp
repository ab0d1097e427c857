// The IMAP session against a scripted TLS peer: the answers a real server will
// not give on request (refusals, dropped connections, odd FETCH answers, a reply
// over the budget, a silent server).
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <future>
#include <thread>

#include "mail_test_support.h"
#include "qv-mail/imap.h"
#include "qv-mail/imap_net.h"
#include "qv-mail/imap_session_internal.h"

namespace qv::mail {
namespace {

using test::PeerConn;
using test::ScriptedPeer;

// The peer's certificate comes from the test CA, which has to be added as an extra root for the
// handshake to succeed. 5 seconds is the lowest time-out a session uses, as ImapSettings checks.
ImapConfig peer_config(std::uint16_t port) {
  ImapConfig cfg = new_imap_config("127.0.0.1", port, "me@example.test", "app-secret-42");
  cfg.extra_roots_pem = test::test_pki().ca_pem;
  cfg.timeout_secs = 5;
  return cfg;
}

bool any_line_contains(const std::vector<std::string>& lines, std::string_view part) {
  return std::any_of(lines.begin(), lines.end(), [&](const std::string& l) { return l.find(part) != std::string::npos; });
}

// Serves the opening, then answers every further command with `answer`, which
// gets the tag and the command line; LOGOUT is answered as a server would.
ScriptedPeer::Script serving(std::function<void(PeerConn&, const PeerConn::Command&)> answer) {
  // The callback is copied, since the script runs after this function has returned. What the
  // callback itself refers to must outlive the peer, so the tests declare such variables before
  // it.
  return [answer](PeerConn& c) {
    if (!test::serve_opening(c)) return;
    while (auto cmd = c.command()) {
      if (cmd->line == "LOGOUT") {
        c.send("* BYE bye\r\n" + cmd->tag + " OK Logout completed\r\n");
        return;
      }
      answer(c, *cmd);
    }
  };
}

// Sending EXAMINE is not enough: the session accepts the mailbox only when the reply reports it as
// read-only. A reply with no code and one saying READ-WRITE must both fail.
TEST(ImapSessionPeer, OpenRefusesAMailboxNotReportedReadOnly) {
  for (const std::string code : {"", "READ-WRITE"}) {
    ScriptedPeer peer([code](PeerConn& c) {
      if (!test::serve_opening(c, code)) return;
      if (auto cmd = c.command()) c.send(cmd->tag + " OK Logout completed\r\n");
    });
    auto session = new_imap_session(peer_config(peer.port()));
    auto r = session->open();
    ASSERT_FALSE(r) << code;
    EXPECT_EQ(r.error().kind, ImapErrorKind::NotReadOnly);
    // The failed open leaves the session unopened, so a listing is turned down locally. The three
    // lines counted below show that nothing was sent for it.
    auto list = session->list_since(0);
    ASSERT_FALSE(list);
    EXPECT_EQ(list.error().text, "还没有打开邮箱");
    // With the session destroyed first, its LOGOUT is in the log whether it was sent by the failed
    // open or on destruction.
    session.reset();
    const auto lines = peer.received();
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[1], "A2 EXAMINE \"INBOX\"");
    EXPECT_EQ(lines[2], "A3 LOGOUT");
  }
}

TEST(ImapSessionPeer, ServerRefusalsAreClassified) {
  struct Case {
    const char* name;
    bool send_id;
    std::function<void(PeerConn&)> script;
    ImapErrorKind kind;
    std::string text;
  };
  // Each script plays a server up to the point of refusal, and the step decides the kind: NO to
  // LOGIN is Auth, a refused ID or EXAMINE is Protocol, and a connection closed in place of a
  // reply is Connect. A bracketed code such as `[AUTHENTICATIONFAILED]` is left out of the
  // reported text.
  const std::vector<Case> cases = {
      {"login refused", false,
       [](PeerConn& c) {
         c.send("* OK ready\r\n");
         if (auto cmd = c.command()) c.send(cmd->tag + " NO [AUTHENTICATIONFAILED] Authentication failed.\r\n");
       },
       ImapErrorKind::Auth, "Authentication failed."},
      {"ID answered BAD", true,
       [](PeerConn& c) {
         c.send("* OK ready\r\n");
         if (auto cmd = c.command()) c.send(cmd->tag + " OK Logged in\r\n");
         if (auto cmd = c.command()) c.send(cmd->tag + " BAD Unknown command ID\r\n");
         c.command();
       },
       ImapErrorKind::Protocol, "Unknown command ID"},
      {"EXAMINE answered NO", false,
       [](PeerConn& c) {
         c.send("* OK ready\r\n");
         if (auto cmd = c.command()) c.send(cmd->tag + " OK Logged in\r\n");
         if (auto cmd = c.command()) c.send(cmd->tag + " NO Mailbox doesn't exist\r\n");
         c.command();
       },
       ImapErrorKind::Protocol, "Mailbox doesn't exist"},
      {"greeting BYE", false, [](PeerConn& c) { c.send("* BYE too many connections\r\n"); }, ImapErrorKind::Protocol,
       "服务器问候不对：* BYE too many connections"},
      {"closed after greeting", false,
       [](PeerConn& c) {
         c.send("* OK ready\r\n");
         // Reads the LOGIN and ends without a reply, so the close falls where the tagged answer
         // should be.
         c.command();
       },
       ImapErrorKind::Connect, "服务器断开了连接"},
  };
  for (const Case& k : cases) {
    ScriptedPeer peer(k.script);
    ImapConfig cfg = peer_config(peer.port());
    cfg.send_id = k.send_id;
    auto session = new_imap_session(std::move(cfg));
    auto r = session->open();
    ASSERT_FALSE(r) << k.name;
    EXPECT_EQ(r.error().kind, k.kind) << k.name << ": " << r.error().text;
    if (!k.text.empty()) {
      EXPECT_EQ(r.error().text, k.text) << k.name;
    }
    session.reset();
    if (k.send_id) {
      const auto lines = peer.received();
      EXPECT_TRUE(any_line_contains(lines, R"(ID ("name" "quarvel" "version" "1.4"))"));
      EXPECT_FALSE(any_line_contains(lines, "EXAMINE")) << "EXAMINE must not follow a refused ID";
    }
  }
}

TEST(ImapSessionPeer, TrustAndServerNames) {
  ScriptedPeer peer(serving([](PeerConn&, const PeerConn::Command&) {}));
  // Without the test CA the chain ends in an unknown root.
  ImapConfig untrusted = peer_config(peer.port());
  untrusted.extra_roots_pem.reset();
  auto r = new_imap_session(std::move(untrusted))->open();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, ImapErrorKind::Tls);
  EXPECT_NE(r.error().text.find("certificate"), std::string::npos);

  // A private key section beside the CA is skipped; the CA is trusted.
  ImapConfig with_key = peer_config(peer.port());
  with_key.extra_roots_pem = test::read_file(test::test_pki().dir / "ca.key") + *with_key.extra_roots_pem;
  auto session = new_imap_session(std::move(with_key));
  auto ok = session->open();
  ASSERT_TRUE(ok) << ok.error().text;
  EXPECT_EQ(ok->mailbox, "INBOX");
  EXPECT_EQ(ok->uid_validity, 77u);
  EXPECT_EQ(ok->exists, 3u);
  EXPECT_TRUE(ok->read_only);
  session->logout();

  // A name is looked up (localhost, from the hosts file) and checked against
  // the names the certificate holds.
  ImapConfig named = peer_config(peer.port());
  named.host = "localhost";
  auto by_name = new_imap_session(std::move(named));
  auto named_ok = by_name->open();
  ASSERT_TRUE(named_ok) << named_ok.error().text;
  by_name->logout();

  // Broken PEM is a TLS set-up failure.
  ImapConfig broken = peer_config(peer.port());
  broken.extra_roots_pem = "-----BEGIN CERTIFICATE-----\n!!!notbase64\n-----END CERTIFICATE-----\n";
  auto b = new_imap_session(std::move(broken))->open();
  ASSERT_FALSE(b);
  EXPECT_EQ(b.error().kind, ImapErrorKind::Tls);

  // Names that cannot be server names fail before any traffic.
  const int before = peer.connections();
  // A space, a leading hyphen, an empty label between two dots and an empty string each break the
  // rules for host names. The unchanged connection count after the loop shows that the peer was
  // not reached.
  for (const char* host : {"bad host", "exa mple.com", "-lead.example", "a..b", ""}) {
    ImapConfig cfg = peer_config(peer.port());
    cfg.host = host;
    auto e = new_imap_session(std::move(cfg))->open();
    ASSERT_FALSE(e);
    EXPECT_EQ(e.error().kind, ImapErrorKind::Connect);
    EXPECT_EQ(e.error().text, std::string("服务器地址写得不对：") + host);
  }
  EXPECT_EQ(peer.connections(), before);
}

TEST(ImapSessionPeer, ListingBatchesDropsEarlyMessagesAndSortsByUid) {
  // 5 March 2024 00:30 UTC.
  const std::int64_t since = 1709598600000;
  std::vector<std::string> fetch_sets;
  ScriptedPeer peer(serving([&](PeerConn& c, const PeerConn::Command& cmd) {
    if (cmd.line.starts_with("UID SEARCH")) {
      std::string uids;
      // The UIDs run 3, 6 and so on to 603: 201 of them, one more than a batch holds, so a second
      // FETCH is needed. The gaps would expose a session that took positions for UIDs.
      for (int u = 1; u <= 201; ++u) uids += " " + std::to_string(u * 3);
      c.send("* SEARCH" + uids + "\r\n" + cmd.tag + " OK done\r\n");
      return;
    }
    const std::string set = cmd.line.substr(10, cmd.line.find(' ', 10) - 10);
    fetch_sets.push_back(set);
    std::vector<std::string> parts;
    std::string line;
    std::size_t start = 0;
    while (start <= set.size()) {
      std::size_t comma = set.find(',', start);
      // The last number has no comma after it. Ending it at the end of the string puts `start` one
      // past the size, which stops the loop.
      if (comma == std::string::npos) comma = set.size();
      parts.push_back(set.substr(start, comma - start));
      start = comma + 1;
    }
    std::reverse(parts.begin(), parts.end());  // answer out of order
    std::string out;
    for (const std::string& u : parts) {
      const int uid = std::stoi(u);
      if (uid == 3) {
        // 00:10 is twenty minutes before `since`. The search works on whole days and finds this
        // message; the exact time in INTERNALDATE is what removes it.
        out += "* 1 FETCH (FLAGS (\\Seen) UID 3 INTERNALDATE \" 5-Mar-2024 00:10:00 +0000\" RFC822.SIZE 10)\r\n";
      } else if (uid == 6) {
        // 01:30 at +0100 is 00:30 UTC, exactly `since`, so the bound is inclusive. The items stand
        // in another order than for UID 3 and must be found by name, not by place.
        out += "* 2 FETCH (RFC822.SIZE 20 INTERNALDATE \"05-Mar-2024 01:30:00 +0100\" UID 6 FLAGS (\\Flagged))\r\n";
      } else if (uid == 9) {
        // Without a date the message is kept and dated `since`, and without a size it counts as 0,
        // so a gap in the answer does not hide mail.
        out += "* 3 FETCH (UID 9 FLAGS ())\r\n";  // neither date nor size
      } else if (uid == 12) {
        out += "* 4 FETCH (FLAGS (\\Seen))\r\n";  // no UID: skipped
      } else {
        // The flag is in lower case here and must count like the capitalised one above, since IMAP
        // flag names ignore case.
        out += "* 9 FETCH (UID " + u + " RFC822.SIZE 5 INTERNALDATE \"06-Mar-2024 00:00:00 +0000\" FLAGS (\\flagged))\r\n";
      }
    }
    c.send(out + cmd.tag + " OK fetched\r\n");
  }));
  auto session = new_imap_session(peer_config(peer.port()));
  ASSERT_TRUE(session->open());
  auto items = session->list_since(since);
  ASSERT_TRUE(items) << items.error().text;
  session->logout();

  ASSERT_EQ(fetch_sets.size(), 2u);
  std::string first;
  for (int u = 1; u <= 200; ++u) first += (u > 1 ? "," : "") + std::to_string(u * 3);
  EXPECT_EQ(fetch_sets[0], first);
  EXPECT_EQ(fetch_sets[1], "603");
  EXPECT_TRUE(any_line_contains(peer.received(), "UID SEARCH SINCE 04-Mar-2024"));

  // 201 found; uid 3 is earlier than `since`, uid 12 has no UID item.
  ASSERT_EQ(items->size(), 199u);
  // The peer answered each batch backwards, so this order is the session's own work.
  EXPECT_TRUE(std::is_sorted(items->begin(), items->end(), [](auto& a, auto& b) { return a.uid < b.uid; }));
  EXPECT_EQ((*items)[0].uid, 6u);
  EXPECT_EQ((*items)[0].received_ms, since);  // 01:30 +0100 is 00:30 UTC, listed
  EXPECT_EQ((*items)[0].size, 20u);
  EXPECT_TRUE((*items)[0].flagged);
  EXPECT_EQ((*items)[1].uid, 9u);
  EXPECT_EQ((*items)[1].received_ms, since);
  EXPECT_EQ((*items)[1].size, 0u);
  EXPECT_FALSE((*items)[1].flagged);
  EXPECT_EQ((*items)[2].uid, 15u);
  EXPECT_TRUE((*items)[2].flagged);
}

TEST(ImapSessionPeer, ListingLimits) {
  struct Case {
    int found;
    bool ok;
    std::size_t fetches;
  };
  // 20000 is the most one listing accepts: at 200 a batch that makes 100 FETCH commands. One more
  // is refused before a FETCH is sent. An empty result sends none either, since a FETCH needs at
  // least one UID.
  for (const Case k : {Case{0, true, 0}, Case{20000, true, 100}, Case{20001, false, 0}}) {
    std::size_t fetches = 0;
    ScriptedPeer peer(serving([&](PeerConn& c, const PeerConn::Command& cmd) {
      if (cmd.line.starts_with("UID SEARCH")) {
        std::string uids;
        for (int u = 1; u <= k.found; ++u) uids += " " + std::to_string(u);
        c.send("* SEARCH" + uids + "\r\n" + cmd.tag + " OK done\r\n");
        return;
      }
      ++fetches;
      c.send(cmd.tag + " OK fetched\r\n");
    }));
    auto session = new_imap_session(peer_config(peer.port()));
    ASSERT_TRUE(session->open());
    auto items = session->list_since(1709598600000);
    session->logout();
    EXPECT_EQ(items.has_value(), k.ok) << k.found;
    EXPECT_EQ(fetches, k.fetches) << k.found;
    if (!k.ok) {
      EXPECT_EQ(items.error().kind, ImapErrorKind::Protocol);
      EXPECT_EQ(items.error().text, "览匣大小保护：服务器回复超过上限：这段时间有 20001 封，超过一次最多 20000 封");
    }
  }
}

TEST(ImapSessionPeer, FetchAnswersMissingOrOdd) {
  const std::string msg = "Subject: hi\r\n\r\nbody\r\n";
  ScriptedPeer peer(serving([&](PeerConn& c, const PeerConn::Command& cmd) {
    const std::string& l = cmd.line;
    // A session taking the first body in this reply would return the three bytes of UID 2 as
    // message 1.
    if (l.starts_with("UID FETCH 1 ")) {
      // Another UID first, then this one with items in an odd order.
      c.send("* 4 FETCH (UID 2 BODY[] {3}\r\nxyz)\r\n* 1 FETCH (BODY[] {" + std::to_string(msg.size()) + "}\r\n" +
             msg + " FLAGS (\\Seen) UID 1)\r\n" + cmd.tag + " OK done\r\n");
    } else if (l.starts_with("UID FETCH 2 ")) {
      c.send(cmd.tag + " OK nothing\r\n");  // the message is gone
    } else if (l.starts_with("UID FETCH 3 ")) {
      // NIL is a well-formed value that stands for nothing, so it is reported like a header that
      // did not come.
      c.send("* 3 FETCH (UID 3 BODY[HEADER] NIL)\r\n" + cmd.tag + " OK done\r\n");
    } else if (l.starts_with("UID FETCH 4 ")) {
      c.send("* 3 FETCH (UID 4 BODY[] \"unterminated)\r\n" + cmd.tag + " OK done\r\n");
    } else if (l.starts_with("UID FETCH 5 ")) {
      c.send(cmd.tag + " NO [SERVERBUG] Internal error\r\n");
    } else {
      c.send(cmd.tag + " BAD what\r\n");
    }
  }));
  auto session = new_imap_session(peer_config(peer.port()));
  // Before the opening a fetch is refused without touching the network; the connection count of 0
  // proves it.
  auto before = session->fetch_full(1);
  ASSERT_FALSE(before);
  EXPECT_EQ(before.error().text, "还没有打开邮箱");
  EXPECT_EQ(peer.connections(), 0);
  ASSERT_TRUE(session->open());

  auto one = session->fetch_full(1);
  ASSERT_TRUE(one) << one.error().text;
  EXPECT_EQ(*one, msg);
  struct Case {
    std::uint32_t uid;
    bool whole;
    std::string text;
  };
  // UID 2 is asked for both ways because the wording depends on what was fetched, the whole
  // message or the header. For UID 5 the server's own words are passed on without the bracketed
  // code.
  for (const Case& k : {Case{2, true, "UID 2 没取到内容"}, Case{2, false, "UID 2 没取到信头"},
                        Case{3, false, "UID 3 没取到信头"}, Case{5, true, "Internal error"}}) {
    auto r = k.whole ? session->fetch_full(k.uid) : session->fetch_header(k.uid);
    ASSERT_FALSE(r) << k.uid;
    EXPECT_EQ(r.error().kind, ImapErrorKind::Protocol);
    EXPECT_EQ(r.error().text, k.text);
  }
  auto odd = session->fetch_full(4);
  ASSERT_FALSE(odd);
  EXPECT_EQ(odd.error().kind, ImapErrorKind::Protocol);
  // A failed fetch leaves the session usable.
  EXPECT_TRUE(session->fetch_full(1));
  session->logout();
  session->logout();
  // Taken before the session opens again, since the later logout would add a second LOGOUT to the
  // list.
  const auto lines = peer.received();
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(), [](const std::string& l) { return l.ends_with(" LOGOUT"); }), 1);
  // Opening again after logout works on the same session.
  ASSERT_TRUE(session->open());
  session->logout();
}

TEST(ImapSessionPeer, LostConnectionsAreConnectionFailures) {
  // A literal announcing more than is sent, then the connection closes or resets.
  for (const bool reset : {false, true}) {
    // 5000 bytes are announced and 13 sent, so the client is still waiting for the rest when the
    // connection ends. An orderly close reaches it as the end of the data and a reset as an error,
    // but both must be reported as Connect.
    ScriptedPeer peer(serving([reset](PeerConn& c, const PeerConn::Command&) {
      c.send("* 1 FETCH (UID 1 BODY[] {5000}\r\nonly a little");
      if (reset) {
        c.reset();
      } else {
        c.close();
      }
    }));
    auto session = new_imap_session(peer_config(peer.port()));
    ASSERT_TRUE(session->open());
    auto r = session->fetch_full(1);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, ImapErrorKind::Connect) << r.error().text;
    session->logout();
  }
}

TEST(ImapSessionPeer, ReplyOverTheBudgetIsRefused) {
  ScriptedPeer peer(serving([](PeerConn& c, const PeerConn::Command& cmd) {
    // The literal alone equals the budget; the line that announces it takes the reply over.
    const std::size_t n = kReplyBudgetBytes;
    c.send("* 1 FETCH (UID 1 BODY[] {" + std::to_string(n) + "}\r\n");
    const std::string chunk(1 << 20, 'x');
    // The budget is a whole number of 1 MiB chunks, 40 by the message below, so the bytes sent
    // match the length announced.
    for (std::size_t sent = 0; sent < n; sent += chunk.size()) c.send(chunk);
    c.send(")\r\n" + cmd.tag + " OK done\r\n");
  }));
  auto session = new_imap_session(peer_config(peer.port()));
  ASSERT_TRUE(session->open());
  auto r = session->fetch_full(1);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, ImapErrorKind::Protocol);
  EXPECT_EQ(r.error().text, "览匣大小保护：服务器回复超过上限（40 MiB）");
}

TEST(ImapSessionPeer, SilentServerTimesOut) {
  // The script waits for a line, but an IMAP client waits for the greeting before it speaks, so
  // neither side moves until the time-out.
  ScriptedPeer peer([](PeerConn& c) { c.line(); });  // never greets
  ImapConfig cfg = peer_config(peer.port());
  cfg.timeout_secs = 1;  // counts as 5
  const auto t0 = std::chrono::steady_clock::now();
  auto r = new_imap_session(std::move(cfg))->open();
  const auto waited = std::chrono::steady_clock::now() - t0;
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, ImapErrorKind::Timeout);
  // The lower bound proves that the setting of 1 was raised: it is 5 seconds less half a second of
  // slack.
  EXPECT_GE(waited, std::chrono::milliseconds(4500));
}

// A closing program ends a session waiting on a silent server at once, long
// before the 30 s time-out, wherever the server went quiet.
TEST(ImapSessionPeer, StopEndsEveryWaitOnASilentServer) {
  struct Case {
    const char* name;
    bool tls;                 // whether the peer answers the TLS handshake
    bool opened;              // whether the peer serves the opening first
    const char* quiet_after;  // the line after which the peer stays silent; "" for none
  };
  const Case cases[] = {
      {"accepts and never speaks", false, false, ""},
      {"never greets", true, false, ""},
      {"silent on a listing", true, true, "UID SEARCH"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    ScriptedPeer peer(
        [&k](PeerConn& c) {
          if (k.opened && !test::serve_opening(c)) return;
          while (c.line()) {
          }  // until the client goes away
        },
        k.tls);
    // Atomic because the session polls it on the worker thread while the test thread sets it.
    std::atomic<bool> stop{false};
    ImapConfig cfg = peer_config(peer.port());
    cfg.timeout_secs = 30;
    cfg.stop_requested = [&stop] { return stop.load(); };
    auto session = new_imap_session(std::move(cfg));
    std::promise<ImapError> failed;
    auto done = failed.get_future();
    std::thread worker([&] {
      auto r = session->open();
      if (r && k.opened) {
        auto listed = session->list_since(0);
        failed.set_value(listed ? ImapError{} : listed.error());
      } else {
        failed.set_value(r ? ImapError{} : r.error());
      }
    });
    // Stop only once the session waits where the case says.
    for (int i = 0; i < 500; ++i) {
      // An empty `quiet_after` has a zero first character, so those cases wait for the connection
      // alone.
      const bool waiting = *k.quiet_after ? any_line_contains(peer.received(), k.quiet_after) : peer.connections() > 0;
      if (waiting) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    stop = true;
    // Three seconds are far below the 30 of the time-out, so a wait that ends in time was ended by
    // the stop.
    const bool ended = done.wait_for(std::chrono::seconds(3)) == std::future_status::ready;
    // The join comes before the assertion: a failing ASSERT returns at once, and destroying a
    // thread that can still be joined ends the program.
    worker.join();
    ASSERT_TRUE(ended);
    EXPECT_EQ(done.get().kind, ImapErrorKind::Timeout);
    session.reset();
  }
}

TEST(ImapConnect, FirstRefusingAddressIsPassedOver) {
  const int ls = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0, left by the zeroed struct, lets the system pick a free one. getsockname then reads it
  // back, so that `a` can be used as an address to connect to.
  ASSERT_EQ(::bind(ls, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  // No accept is needed for the connection below: the kernel completes it and keeps it in the
  // backlog.
  ASSERT_EQ(::listen(ls, 4), 0);
  socklen_t len = sizeof a;
  ::getsockname(ls, reinterpret_cast<sockaddr*>(&a), &len);
  // A port on which nothing listens: bind one and close it.
  const int tmp = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in closed = a;
  // The listener still holds its port, so the system picks a different one here.
  closed.sin_port = 0;
  ::bind(tmp, reinterpret_cast<sockaddr*>(&closed), sizeof closed);
  ::getsockname(tmp, reinterpret_cast<sockaddr*>(&closed), &len);
  ::close(tmp);

  auto as_address = [](const sockaddr_in& s) {
    SocketAddress out;
    std::memcpy(&out.addr, &s, sizeof s);
    out.len = sizeof s;
    return out;
  };
  // The dead address comes first, so success means that a refusal led on to the next address.
  auto fd = connect_any({as_address(closed), as_address(a)}, std::chrono::milliseconds(2000));
  ASSERT_TRUE(fd);
  ::close(*fd);
  auto refused = connect_any({as_address(closed)}, std::chrono::milliseconds(2000));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, ConnectFailure::Kind::Failed);
  EXPECT_NE(refused.error().text.find("refused"), std::string::npos);
  // An empty list has a kind of its own: nothing was tried, so nothing failed to connect.
  auto none = connect_any({}, std::chrono::milliseconds(2000));
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().kind, ConnectFailure::Kind::NoAddress);
  ::close(ls);
}

TEST(ImapErrors, ClassificationOfFailures) {
  struct Case {
    WireError error;
    ImapErrorKind kind;
  };
  auto io = [](IoKind k, std::string t) { return WireError{WireError::Kind::Io, IoError{k, std::move(t)}, {}}; };
  // The text can outweigh the kind of I/O error: PermissionDenied is Tls when the text speaks of a
  // certificate, capitalised or not, and Protocol when it holds only the read-only guard's words.
  // The size guard's refusal is Protocol as well, while a reset or an early end of data is
  // Connect.
  const std::vector<Case> cases = {
      {io(IoKind::WouldBlock, "Resource temporarily unavailable"), ImapErrorKind::Timeout},
      {io(IoKind::TimedOut, "timed out"), ImapErrorKind::Timeout},
      {io(IoKind::Other, "certificate verify failed: unable to get local issuer certificate"), ImapErrorKind::Tls},
      {io(IoKind::Other, "invalid peer certificate: UnknownIssuer"), ImapErrorKind::Tls},
      {io(IoKind::PermissionDenied, "Certificate 览匣只读保护：拒绝 SELECT"), ImapErrorKind::Tls},
      {io(IoKind::PermissionDenied, "览匣只读保护：拒绝 SELECT"), ImapErrorKind::Protocol},
      {io(IoKind::InvalidData, "览匣大小保护：服务器回复超过上限（40 MiB）"), ImapErrorKind::Protocol},
      {io(IoKind::ConnectionReset, "Connection reset by peer"), ImapErrorKind::Connect},
      {io(IoKind::UnexpectedEof, "服务器断开了连接"), ImapErrorKind::Connect},
      {WireError{WireError::Kind::No, {}, "no"}, ImapErrorKind::Protocol},
      {WireError{WireError::Kind::Bad, {}, "bad"}, ImapErrorKind::Protocol},
      {WireError{WireError::Kind::Other, {}, "unreadable"}, ImapErrorKind::Protocol},
  };
  for (const Case& c : cases) {
    const ImapError e = classify_imap_error(c.error);
    EXPECT_EQ(e.kind, c.kind) << c.error.io.text << c.error.text;
  }
}

TEST(ImapSettings, ConfigAndDates) {
  ImapConfig cfg = new_imap_config("  imap.example.com \t", 993, " me@example.com ", " pass word ");
  EXPECT_EQ(cfg.host, "imap.example.com");
  EXPECT_EQ(cfg.user, "me@example.com");
  // Host and user are trimmed, but the password is kept to the byte, since a space may belong to
  // it.
  EXPECT_EQ(cfg.app_password, " pass word ");
  EXPECT_EQ(cfg.timeout_secs, 30u);
  EXPECT_FALSE(cfg.send_id);
  EXPECT_FALSE(cfg.extra_roots_pem);
  // Pairs of the value set and the value used: anything under 5 seconds counts as 5, zero
  // included.
  for (auto [set, used] : {std::pair{0, 5}, {1, 5}, {5, 5}, {6, 6}}) {
    cfg.timeout_secs = static_cast<std::uint64_t>(set);
    EXPECT_EQ(effective_timeout_secs(cfg), static_cast<std::uint64_t>(used));
  }
  // A search date has neither time nor zone, so the day before is asked for: 00:30 UTC on the 5th
  // is still 19:30 on the 4th at -0500. The listing then drops what is too early by its exact
  // time.
  EXPECT_EQ(imap_search_date(1709598600000, 0), "04-Mar-2024");
  EXPECT_EQ(imap_search_date(86400000LL * 2, 0), "02-Jan-1970");
  // A time the calendar cannot write counts as now.
  EXPECT_EQ(imap_search_date(INT64_MAX, 1709598600), "04-Mar-2024");
  EXPECT_EQ(imap_search_date(INT64_MIN, 1709598600), "04-Mar-2024");
}

}  // namespace
}  // namespace qv::mail
