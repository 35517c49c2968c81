// The application's real page side (web server, WebSocket handlers, event forwarder) in
// one process with a scripted node: the browser tests inject node events on stdin and
// read the commands the application sends to the node on stdout.
//
//   vorn_page_fixture [--peer-id <own base58 id>] [--port <n>]      (port 0: system's choice)
//
// stdout, one JSON object a line:
//   {"port":N}                                   once, when the server listens
//   {"injected":"<event>"} | {"error":"<why>"}   one reply to each stdin line, in order
//   {"command":"send_direct","peer":P,"request":{"from":F,"msg_type":M,"payload":TEXT,"timestamp":N}}
//   {"command":"put_record","key":HEX,"value":TEXT}   {"command":"get_record","key":HEX}
//   {"command":"publish","topic":T,"data":TEXT}        {"command":"subscribe","topic":T}
//   {"command":"dial","address":MULTIADDR}
// stdin, one node event a line (byte fields as UTF-8 text unless HEX):
//   {"event":"peer_discovered","peer_id":P}      {"event":"peer_disconnected","peer_id":P}
//   {"event":"direct_message","peer_id":P,"payload":TEXT[,"from":F,"msg_type":M,"timestamp":N]}
//   {"event":"direct_response","peer_id":P[,"accepted":B,"status":N]}
//   {"event":"gossip_message","topic":T,"data":TEXT[,"source":P]}
//   {"event":"record_found","value":TEXT[,"key":HEX]}
// Commands get no answer, as from a node that queued them. End of stdin ends the process.
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <nlohmann/json.hpp>

#include "app/events/forward_node_events.hpp"
#include "app/state/app_state.hpp"
#include "app/web_server/local_web_server.hpp"
#include "core/text.hpp"
#include "p2p/runtime/task.hpp"

namespace {

using namespace vorn;
namespace asio = boost::asio;
using nlohmann::json;

// Guards stdout, which is written both from the io threads (print_commands) and from the main
// thread's replies.
std::mutex out_mutex;

// The line is serialised outside the lock. Each line is flushed at once so the test reading the
// pipe sees it without waiting for a buffer to fill.
void print_line(const json& line) {
    const std::string text = line.dump();
    std::lock_guard lock(out_mutex);
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

// Lower-case, two digits per byte, high nibble first: 0x3f becomes "3f".
std::string hex(const Bytes& bytes) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    for (std::uint8_t b : bytes) {
        out += digits[b >> 4];
        out += digits[b & 15];
    }
    return out;
}

// Accepts either letter case. An odd length or any non-hex character yields nullopt, and empty
// text yields empty Bytes.
std::optional<Bytes> from_hex(const std::string& text) {
    auto nibble = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    if (text.size() % 2) return std::nullopt;
    Bytes out;
    for (std::size_t i = 0; i < text.size(); i += 2) {
        const int hi = nibble(text[i]);
        const int lo = nibble(text[i + 1]);
        if (hi < 0 || lo < 0) return std::nullopt;
        out.push_back(static_cast<std::uint8_t>(hi * 16 + lo));
    }
    return out;
}

// Takes the text's bytes as they are, with no decoding or validation.
Bytes bytes_of(const std::string& text) { return Bytes(text.begin(), text.end()); }

// Byte fields are printed through utf8_lossy, except record keys, which are printed as hex so any
// bytes round-trip.
json describe(const NodeCommand& command) {
    json line;
    if (auto* c = std::get_if<SendDirect>(&command)) {
        json request;
        request["from"] = utf8_lossy(c->request.from);
        request["msg_type"] = utf8_lossy(c->request.msg_type);
        request["payload"] = utf8_lossy(c->request.payload);
        request["timestamp"] = c->request.timestamp;
        line["command"] = "send_direct";
        line["peer"] = c->peer.to_base58();
        line["request"] = std::move(request);
    } else if (auto* c = std::get_if<PutRecord>(&command)) {
        line["command"] = "put_record";
        line["key"] = hex(c->key);
        line["value"] = utf8_lossy(c->value);
    } else if (auto* c = std::get_if<GetRecord>(&command)) {
        line["command"] = "get_record";
        line["key"] = hex(c->key);
    } else if (auto* c = std::get_if<Publish>(&command)) {
        line["command"] = "publish";
        line["topic"] = utf8_lossy(c->topic);
        line["data"] = utf8_lossy(c->data);
    } else if (auto* c = std::get_if<Subscribe>(&command)) {
        line["command"] = "subscribe";
        line["topic"] = utf8_lossy(c->topic);
    } else if (auto* c = std::get_if<Dial>(&command)) {
        line["command"] = "dial";
        line["address"] = c->address.to_string();
    }
    return line;
}

// Runs until receive() yields no command. Each command becomes one stdout line, in the order
// received.
asio::awaitable<void> print_commands(p2p::rt::Receiver<NodeCommand> commands) {
    for (;;) {
        std::optional<NodeCommand> command = co_await commands.receive();
        if (!command) co_return;
        print_line(describe(*command));
    }
}

// The event a line names, or the reason it names none.
struct Parsed {
    // Set exactly when error is empty.
    std::optional<NodeEvent> event;
    std::string error;
};

Parsed fail(std::string why) { return Parsed{std::nullopt, std::move(why)}; }

// Missing, non-string and undecodable values all yield nullopt, so callers cannot tell these cases
// apart.
std::optional<p2p::PeerId> peer_field(const json& line, const char* key) {
    if (!line.contains(key) || !line[key].is_string()) return std::nullopt;
    auto peer = p2p::PeerId::from_base58(line[key].get<std::string>());
    if (!peer) return std::nullopt;
    return *peer;
}

// The fallback is also used when the field has the wrong type; for example, "from": 5 falls back
// like an absent field.
std::string text_field(const json& line, const char* key, std::string fallback = "") {
    if (line.contains(key) && line[key].is_string()) return line[key].get<std::string>();
    return fallback;
}

Parsed parse_event(const std::string& text) {
    // Parsing with exceptions disabled turns invalid JSON into a discarded value instead of a
    // throw.
    json line = json::parse(text, nullptr, false);
    if (line.is_discarded() || !line.is_object()) return fail("not a JSON object");
    // A missing or non-string "event" becomes "", which ends in the unknown-event error below.
    const std::string kind = text_field(line, "event");
    if (kind == "peer_discovered" || kind == "peer_disconnected" || kind == "direct_message" ||
        kind == "direct_response") {
        auto peer = peer_field(line, "peer_id");
        if (!peer) return fail("\"peer_id\" is not a peer id");
        if (kind == "peer_discovered") return Parsed{NodeEvent(PeerDiscovered{*peer}), ""};
        if (kind == "peer_disconnected") return Parsed{NodeEvent(PeerDisconnected{*peer}), ""};
        if (kind == "direct_response") {
            DmResponse response;
            response.accepted = line.value("accepted", true);
            response.status = line.value("status", 200);
            return Parsed{NodeEvent(DirectResponse{*peer, std::move(response)}), ""};
        }
        DmRequest request;
        // Defaults: the sender is the peer itself, the payload is empty, the timestamp is 0 and
        // msg_type is "dm".
        request.from = text_field(line, "from", peer->to_base58());
        request.payload = bytes_of(text_field(line, "payload"));
        request.timestamp = line.value("timestamp", std::int64_t{0});
        request.msg_type = text_field(line, "msg_type", "dm");
        return Parsed{NodeEvent(DirectMessage{*peer, std::move(request)}), ""};
    }
    if (kind == "gossip_message") {
        GossipMessage message;
        // An absent or undecodable "source" simply leaves the source empty; it is not an error.
        message.source = peer_field(line, "source");
        message.topic = text_field(line, "topic");
        message.data = bytes_of(text_field(line, "data"));
        return Parsed{NodeEvent(std::move(message)), ""};
    }
    if (kind == "record_found") {
        // A missing key reads as "", which decodes to an empty key. Only malformed hex is refused.
        auto key = from_hex(text_field(line, "key"));
        if (!key) return fail("\"key\" is not hex");
        RecordFound found;
        found.key = std::move(*key);
        found.value = bytes_of(text_field(line, "value"));
        return Parsed{NodeEvent(std::move(found)), ""};
    }
    return fail("unknown event \"" + kind + "\"");
}

struct Options {
    std::string peer_id;
    std::uint16_t port = 0;
};

std::optional<Options> read_options(int argc, char** argv) {
    Options options;
    // Without --peer-id, each run gets a fresh random id.
    options.peer_id = p2p::PeerId::random().to_base58();
    // Flags are taken in pairs. The i + 1 < argc bound skips a trailing flag that has no value,
    // and the argc check below refuses it.
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string flag = argv[i];
        if (flag == "--peer-id")
            options.peer_id = argv[i + 1];
        else if (flag == "--port")
            options.port = static_cast<std::uint16_t>(std::atoi(argv[i + 1]));
        else
            return std::nullopt;
    }
    // An even argc means an odd count of arguments; for example, a lone "--port" gives argc 2 and
    // prints the usage text.
    if (argc % 2 == 0) return std::nullopt;
    return options;
}

}  // namespace

int main(int argc, char** argv) {
    auto options = read_options(argc, argv);
    if (!options) {
        std::fprintf(stderr, "usage: %s [--peer-id <id>] [--port <n>]\n", argv[0]);
        return 2;
    }
    asio::io_context io;
    // Keeps io.run() from returning while there is no queued work, so the pool threads stay alive
    // for the whole stdin loop.
    auto keep_running = asio::make_work_guard(io);
    auto events = p2p::rt::channel<NodeEvent>(kNodeChannelCapacity);
    auto commands = p2p::rt::channel<NodeCommand>(kNodeChannelCapacity);
    // The application's commands go into commands.first. print_commands drains the other end and
    // prints them.
    SharedAppState state = make_app_state(options->peer_id, commands.first);
    auto acceptor = bind_local_web(io.get_executor(), options->port);
    if (!acceptor) {
        std::fprintf(stderr, "cannot listen on 127.0.0.1:%u: %s\n", static_cast<unsigned>(options->port),
                     acceptor.error().describe().c_str());
        return 1;
    }
    // The real port is read after binding, which matters when port 0 let the system choose.
    const std::uint16_t port = acceptor->local_endpoint().port();
    p2p::rt::spawn_detached(io, serve_connections(std::move(*acceptor), chat_routes(state)), "vorn_test");
    p2p::rt::spawn_detached(io, forward_node_events(std::move(events.second), state), "vorn_test");
    p2p::rt::spawn_detached(io, print_commands(std::move(commands.second)), "vorn_test");
    std::vector<std::thread> pool;
    for (int i = 0; i < 3; ++i) pool.emplace_back([&io] { io.run(); });
    // Printed only after the server task is spawned and the threads run, so a test may connect as
    // soon as it reads this line.
    print_line(json{{"port", port}});

    p2p::rt::Sender<NodeEvent> event_tx = std::move(events.first);
    std::string text;
    while (std::getline(std::cin, text)) {
        if (text.empty()) continue;
        Parsed parsed = parse_event(text);
        if (!parsed.event) {
            print_line(json{{"error", parsed.error}});
            continue;
        }
        // parse_event succeeded, so "event" is known to be a string here.
        const std::string kind = json::parse(text)["event"].get<std::string>();
        // Handed over as the node's loop does it: waiting while the channel is full.
        bool sent = asio::co_spawn(io, event_tx.send(std::move(*parsed.event)), asio::use_future).get();
        if (sent)
            print_line(json{{"injected", kind}});
        else
            print_line(json{{"error", "the event channel is closed"}});
    }
    // Tasks are never stopped: the process simply ends with its input.
    std::fflush(stdout);
    // The pool threads are still joinable and io never stops, so returning from main would destroy
    // joinable std::thread objects and call std::terminate. _Exit may not flush stdio, hence the
    // flush above.
    std::_Exit(0);
}
