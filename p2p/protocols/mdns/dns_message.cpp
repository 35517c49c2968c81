// DNS message codec. Decoding checks every length against the packet before it
// reads, and follows compression pointers only backwards, so any input ends.
#include "p2p/protocols/mdns/dns_message.hpp"

#include <algorithm>
#include <array>
#include <map>

namespace p2p::mdns {
namespace {

// Smallest question: root name, type, class; smallest record adds TTL and length.
constexpr std::size_t min_question_size = 5;
// Root name (1 byte) plus type and class (2 each) make the 5 of a question; TTL (4) and data
// length (2) bring a record to 11.
constexpr std::size_t min_record_size = 11;
// Offsets a compression pointer can hold.
constexpr std::size_t max_pointer_offset = 0x3fff;
// A name holds at most 127 labels in its 255 bytes; a compressor needs at most
// one pointer before each and one before the end. Only a hostile packet chains
// more, and without this cap every name of a chain of pointers would walk the
// whole chain: a 9,000-byte packet costs a million steps.
constexpr std::size_t kMaxNamePointers = max_name_length / 2 + 1;

// Big-endian cursor over the packet. Each read checks the remaining bytes first and leaves the
// position unchanged when it fails. seek is not checked, so callers only seek to positions they
// have already bounded by the packet size.
class Reader {
public:
    explicit Reader(std::span<const std::uint8_t> data) : data_(data) {}

    std::size_t pos() const { return pos_; }
    std::size_t remaining() const { return data_.size() - pos_; }
    std::span<const std::uint8_t> data() const { return data_; }
    void seek(std::size_t pos) { pos_ = pos; }

    Result<std::uint16_t> u16() {
        if (remaining() < 2) return fail("DNS packet truncated");
        // The high byte comes first, in network order: bytes 0x12 0x34 give 0x1234.
        std::uint16_t v = static_cast<std::uint16_t>(data_[pos_] << 8 | data_[pos_ + 1]);
        pos_ += 2;
        return v;
    }
    Result<std::uint32_t> u32() {
        if (remaining() < 4) return fail("DNS packet truncated");
        std::uint32_t v = 0;
        for (int i = 0; i < 4; ++i) v = v << 8 | data_[pos_ + i];
        pos_ += 4;
        return v;
    }

private:
    std::span<const std::uint8_t> data_;
    std::size_t pos_ = 0;
};

// Reads the name at the reader's position and leaves the reader after its
// inline part. Every pointer must point before itself: that rules out loops;
// and a name follows a bounded number of them, so each costs a bounded time.
Result<std::string> read_name(Reader& in) {
    const auto data = in.data();
    // cursor follows the name, possibly through earlier parts of the packet, while the reader
    // itself only moves past the name's inline bytes.
    std::size_t cursor = in.pos();
    // Counts the bytes of the uncompressed name, length bytes and the root byte included, which is
    // what the 255-byte limit measures.
    std::size_t wire_length = 0;
    std::size_t pointers = 0;
    // Once the first pointer is met, the reader's end position is fixed two bytes past it, and
    // later labels and pointers are read elsewhere.
    bool jumped = false;
    // Spelled out here first, so the name costs one allocation at most.
    std::array<char, max_name_length> text;
    std::size_t text_length = 0;
    for (;;) {
        if (cursor >= data.size()) return fail("DNS name runs past the end of the packet");
        const std::uint8_t length = data[cursor];
        // Top bits 11 mark a pointer whose 14-bit offset is the low six bits of this byte followed
        // by the whole next byte: 0xC0 0x0C points at offset 12.
        if ((length & 0xc0) == 0xc0) {
            if (cursor + 1 >= data.size()) return fail("DNS name pointer truncated");
            const std::size_t target = static_cast<std::size_t>(length & 0x3f) << 8 | data[cursor + 1];
            // Each jump must land strictly earlier than the last, so the walk can never come back
            // to a pointer it has passed; a pointer to itself would otherwise loop forever.
            if (target >= cursor) return fail("DNS name pointer does not point backwards");
            // kMaxNamePointers is 255 / 2 + 1 = 128.
            if (++pointers > kMaxNamePointers) return fail("DNS name follows too many pointers");
            // Only the first pointer ends the inline part; the name itself goes on at the target.
            if (!jumped) in.seek(cursor + 2);
            jumped = true;
            cursor = target;
            continue;
        }
        // The bit patterns 01 and 10 are not plain labels, so the name is refused rather than
        // guessed at.
        if ((length & 0xc0) != 0) return fail("DNS label of a reserved type");
        wire_length += 1 + length;
        if (wire_length > max_name_length) return fail("DNS name longer than 255 bytes");
        // A zero length byte is the root and ends the name. Its byte was counted just above, so a
        // name of exactly 255 wire bytes still passes.
        if (length == 0) {
            if (!jumped) in.seek(cursor + 1);
            return std::string(text.data(), text_length);
        }
        if (cursor + 1 + length > data.size()) return fail("DNS label runs past the end of the packet");
        const auto label = data.subspan(cursor + 1, length);
        if (std::find(label.begin(), label.end(), '.') != label.end()) return fail("DNS label holds a '.'");
        // Dots and labels together stay within the 255 bytes counted above.
        if (text_length > 0) text[text_length++] = '.';
        std::copy(label.begin(), label.end(), text.begin() + text_length);
        text_length += length;
        cursor += 1 + length;
    }
}

// Type and class are both read before either is checked, so a question cut off after its type
// fails as a single truncation.
Result<DnsQuestion> read_question(Reader& in) {
    DnsQuestion q;
    auto name = read_name(in);
    if (!name) return name.error();
    q.name = std::move(*name);
    auto type = in.u16();
    auto klass = in.u16();
    if (!type || !klass) return fail("DNS question truncated");
    q.type = *type;
    q.klass = *klass;
    return q;
}

// Splits the data into length-prefixed strings: bytes 03 'a' 'b' 'c' 00 give "abc" and "". Empty
// data gives no strings, and a length byte that runs past the data fails the whole record.
Result<TxtData> read_txt(std::span<const std::uint8_t> rdata) {
    TxtData txt;
    std::size_t pos = 0;
    while (pos < rdata.size()) {
        const std::size_t length = rdata[pos];
        if (pos + 1 + length > rdata.size()) return fail("DNS TXT string runs past its record");
        txt.strings.emplace_back(rdata.begin() + pos + 1, rdata.begin() + pos + 1 + length);
        pos += 1 + length;
    }
    return txt;
}

// Reads the name, the fixed fields and then the data. Whatever the type, the reader ends at the
// declared end of the data, so the next record starts at that boundary.
Result<DnsRecord> read_record(Reader& in) {
    DnsRecord r;
    auto name = read_name(in);
    if (!name) return name.error();
    r.name = std::move(*name);
    auto type = in.u16();
    auto klass = in.u16();
    auto ttl = in.u32();
    auto length = in.u16();
    if (!type || !klass || !ttl || !length) return fail("DNS record truncated");
    r.type = *type;
    r.klass = *klass;
    r.ttl = *ttl;
    // Checked before subspan, so rdata never reaches past the packet.
    if (*length > in.remaining()) return fail("DNS record data runs past the end of the packet");
    const std::size_t start = in.pos();
    const std::size_t end = start + *length;
    const auto rdata = in.data().subspan(start, *length);
    if (r.type == dns_type::ptr) {
        // The target may be compressed against anything earlier in the packet,
        // but its inline part must fill the record data exactly.
        auto target = read_name(in);
        if (!target) return target.error().context("DNS PTR record");
        if (in.pos() != end) return fail("DNS PTR record length does not match its name");
        r.data = PtrData{std::move(*target)};
    } else if (r.type == dns_type::txt) {
        auto txt = read_txt(rdata);
        if (!txt) return txt.error();
        r.data = std::move(*txt);
    } else {
        r.data = RawData{std::vector<std::uint8_t>(rdata.begin(), rdata.end())};
    }
    // For PTR this changes nothing, because pos already equals end; for TXT and raw data it skips
    // the bytes read through rdata.
    in.seek(end);
    return r;
}

// Appends count records to out and stops at the first failure. The reserve is bounded because
// decode_dns_message has already checked the counts against the packet size.
Result<void> read_records(Reader& in, std::size_t count, std::vector<DnsRecord>& out) {
    out.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
        auto r = read_record(in);
        if (!r) return r.error();
        out.push_back(std::move(*r));
    }
    return {};
}

// Folds ASCII only: every byte outside 'A' to 'Z', UTF-8 bytes included, passes unchanged.
char lowercase_char(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

std::string lowercase(std::string_view s) {
    std::string out(s);
    for (auto& c : out) c = lowercase_char(c);
    return out;
}

// Builds the packet in one byte vector and remembers where each name suffix was written, so that
// later names can point back to it.
class Writer {
public:
    std::vector<std::uint8_t>& bytes() { return out_; }

    void u16(std::uint16_t v) {
        out_.push_back(static_cast<std::uint8_t>(v >> 8));
        out_.push_back(static_cast<std::uint8_t>(v));
    }
    void u32(std::uint32_t v) {
        u16(static_cast<std::uint16_t>(v >> 16));
        u16(static_cast<std::uint16_t>(v));
    }

    // Splits the dotted text into labels and checks each one and the total length. It then writes
    // labels until the rest of the name is a suffix already in the packet, which it replaces with
    // a pointer. For example, "a.local" written after "b.local" becomes label "a" followed by a
    // pointer to where "local" began.
    Result<void> name(std::string_view text) {
        std::vector<std::string_view> labels;
        // Starts at 1 for the root byte.
        std::size_t wire_length = 1;
        while (!text.empty()) {
            const auto dot = text.find('.');
            const auto label = text.substr(0, dot);
            if (label.empty()) return fail("DNS name with an empty label");
            if (label.size() > max_label_length) return fail("DNS label longer than 63 bytes");
            wire_length += 1 + label.size();
            labels.push_back(label);
            text = dot == std::string_view::npos ? std::string_view() : text.substr(dot + 1);
        }
        // Every check comes before the first write, so a refused name leaves the output unchanged.
        if (wire_length > max_name_length) return fail("DNS name longer than 255 bytes");
        for (std::size_t i = 0; i < labels.size(); ++i) {
            std::string suffix;
            for (std::size_t j = i; j < labels.size(); ++j) {
                if (j > i) suffix.push_back('.');
                suffix.append(labels[j]);
            }
            // Keys are lower case, so "LOCAL" can compress against an earlier "local"; names
            // compare without regard to case.
            suffix = lowercase(suffix);
            if (auto found = suffixes_.find(suffix); found != suffixes_.end()) {
                // 0xc000 sets the pointer bits. Stored offsets are at most 0x3fff, so the offset
                // never spills into those bits.
                u16(static_cast<std::uint16_t>(0xc000 | found->second));
                return {};
            }
            // A suffix past offset 0x3fff cannot be reached by a pointer, so it is written but not
            // remembered.
            if (out_.size() <= max_pointer_offset) suffixes_.emplace(std::move(suffix), out_.size());
            out_.push_back(static_cast<std::uint8_t>(labels[i].size()));
            out_.insert(out_.end(), labels[i].begin(), labels[i].end());
        }
        // Reached only when no suffix matched; otherwise the pointer ends the name.
        out_.push_back(0);
        return {};
    }

    // Writes a zero placeholder for the data length and patches it with the real size once the
    // data, including a compressed PTR target, has been written.
    Result<void> record(const DnsRecord& r) {
        if (auto n = name(r.name); !n) return n;
        u16(r.type);
        u16(r.klass);
        u32(r.ttl);
        const std::size_t length_at = out_.size();
        u16(0);
        if (const auto* ptr = std::get_if<PtrData>(&r.data)) {
            // The target is compressed against any earlier name, this record's own name included.
            if (auto n = name(ptr->name); !n) return n;
        } else if (const auto* txt = std::get_if<TxtData>(&r.data)) {
            // An empty TXT record still holds one empty string (RFC 6763 6.1).
            if (txt->strings.empty()) out_.push_back(0);
            for (const auto& s : txt->strings) {
                if (s.size() > 255) return fail("DNS TXT string longer than 255 bytes");
                out_.push_back(static_cast<std::uint8_t>(s.size()));
                out_.insert(out_.end(), s.begin(), s.end());
            }
        } else {
            const auto& raw = std::get<RawData>(r.data).bytes;
            out_.insert(out_.end(), raw.begin(), raw.end());
        }
        // The 2 leaves out the placeholder itself.
        const std::size_t length = out_.size() - length_at - 2;
        if (length > 0xffff) return fail("DNS record data longer than 65,535 bytes");
        out_[length_at] = static_cast<std::uint8_t>(length >> 8);
        out_[length_at + 1] = static_cast<std::uint8_t>(length);
        return {};
    }

private:
    std::vector<std::uint8_t> out_;
    std::map<std::string, std::size_t> suffixes_;  // lower-case suffix -> its offset
};

}  // namespace

// Reads the 12-byte header, applies two cheap bounds, and then reads the four sections in order;
// any failure discards the whole message.
Result<DnsMessage> decode_dns_message(std::span<const std::uint8_t> packet, std::size_t max_entries) {
    Reader in(packet);
    DnsMessage m;
    auto id = in.u16();
    auto flags = in.u16();
    auto qd = in.u16();
    auto an = in.u16();
    auto ns = in.u16();
    auto ar = in.u16();
    if (!id || !flags || !qd || !an || !ns || !ar) return fail("DNS header truncated");
    m.id = *id;
    m.flags = *flags;
    // The counts are added as size_t, so four counts of 65,535 cannot wrap.
    if (std::size_t{*qd} + *an + *ns + *ar > max_entries) return fail("DNS packet with too many entries");
    // Refuse counts that cannot fit before allocating anything for them.
    const std::size_t least = *qd * min_question_size + (std::size_t{*an} + *ns + *ar) * min_record_size;
    if (least > in.remaining()) return fail("DNS counts exceed the packet");
    m.questions.reserve(*qd);
    for (std::size_t i = 0; i < *qd; ++i) {
        auto q = read_question(in);
        if (!q) return q.error();
        m.questions.push_back(std::move(*q));
    }
    if (auto r = read_records(in, *an, m.answers); !r) return r.error();
    if (auto r = read_records(in, *ns, m.authorities); !r) return r.error();
    if (auto r = read_records(in, *ar, m.additionals); !r) return r.error();
    return m;
}

Result<std::vector<std::uint8_t>> encode_dns_message(const DnsMessage& m) {
    // Checked before anything is written, because the header holds each count in 16 bits.
    for (std::size_t count : {m.questions.size(), m.answers.size(), m.authorities.size(), m.additionals.size()}) {
        if (count > 0xffff) return fail("DNS section with more than 65,535 entries");
    }
    Writer out;
    out.u16(m.id);
    out.u16(m.flags);
    out.u16(static_cast<std::uint16_t>(m.questions.size()));
    out.u16(static_cast<std::uint16_t>(m.answers.size()));
    out.u16(static_cast<std::uint16_t>(m.authorities.size()));
    out.u16(static_cast<std::uint16_t>(m.additionals.size()));
    for (const auto& q : m.questions) {
        if (auto n = out.name(q.name); !n) return n.error();
        out.u16(q.type);
        out.u16(q.klass);
    }
    for (const auto* section : {&m.answers, &m.authorities, &m.additionals}) {
        for (const auto& r : *section) {
            if (auto w = out.record(r); !w) return w.error();
        }
    }
    return std::move(out.bytes());
}

// Compares lengths first, then each byte with ASCII case folded, so "Local" equals "local".
bool dns_name_equal(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return lowercase_char(x) == lowercase_char(y);
           });
}

std::string dns_name_key(std::string_view name) { return lowercase(name); }

}  // namespace p2p::mdns
