/*
 * Packs integers, doubles and radio records into a flat byte string, unpacks them again, and moves
 * such strings through file descriptors as framed messages. Nothing in the bytes names or types a
 * field, so the order of calls is the format: a reader must make the same calls in the same order
 * as the writer did. One field list per record serves both directions and keeps the two in step.
 * Reading advances a cursor, and a read past the end throws, while a failed transfer is told by
 * the return value.
 */
#include "sim/world/wire.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace sim::wire {

void Writer::u32(std::uint32_t v) {
    // Low byte first by shifting, so the host's byte order doesn't matter: 0x01020304 goes out as
    // 04 03 02 01.
    for (int i = 0; i < 4; ++i) {
        u8(static_cast<std::uint8_t>(v >> (8 * i)));
    }
}

void Writer::u64(std::uint64_t v) {
    for (int i = 0; i < 8; ++i) {
        u8(static_cast<std::uint8_t>(v >> (8 * i)));
    }
}

void Writer::f64(double v) {
    std::uint64_t bits = 0;
    // Copies the bit pattern; a cast would convert the value and lose the fraction.
    std::memcpy(&bits, &v, sizeof bits);
    u64(bits);
}

void Writer::bytes(const std::vector<std::uint8_t>& v) {
    // The count goes first, so an empty vector still takes four bytes.
    u32(static_cast<std::uint32_t>(v.size()));
    out_.append(reinterpret_cast<const char*>(v.data()), v.size());
}

void Writer::text(const std::string& v) {
    u32(static_cast<std::uint32_t>(v.size()));
    out_.append(v);
}

void Reader::need(std::size_t n) const {
    // Each read checks here before it moves at_, so at_ never exceeds the size and the subtraction
    // cannot wrap. With 10 bytes and at_ at 8, asking for 4 throws because only 2 are left.
    if (data_.size() - at_ < n) {
        throw std::runtime_error("wire: message body cut short");
    }
}

std::uint8_t Reader::u8() {
    need(1);
    return static_cast<std::uint8_t>(data_[at_++]);
}

std::uint32_t Reader::u32() {
    std::uint32_t v = 0;
    for (int i = 0; i < 4; ++i) {
        v |= std::uint32_t{u8()} << (8 * i);
    }
    return v;
}

std::uint64_t Reader::u64() {
    std::uint64_t v = 0;
    for (int i = 0; i < 8; ++i) {
        // Widened before the shift: a byte alone would be promoted to int, too narrow for shifts
        // up to 56.
        v |= std::uint64_t{u8()} << (8 * i);
    }
    return v;
}

double Reader::f64() {
    const std::uint64_t bits = u64();
    double v = 0;
    std::memcpy(&v, &bits, sizeof v);
    return v;
}

std::vector<std::uint8_t> Reader::bytes() {
    const std::uint32_t n = u32();
    // The count comes from the message, so it is checked before the range is formed.
    need(n);
    std::vector<std::uint8_t> v(data_.begin() + static_cast<std::ptrdiff_t>(at_),
                                data_.begin() + static_cast<std::ptrdiff_t>(at_ + n));
    at_ += n;
    return v;
}

std::string Reader::text() {
    const std::uint32_t n = u32();
    need(n);
    std::string v = data_.substr(at_, n);
    at_ += n;
    return v;
}

namespace {

// One list of fields per record, for both directions: `io` is a Writer (the fields are
// written) or a Reader (they are read into the record).
void field(Writer& w, const std::uint8_t& v) {
    w.u8(v);
}
void field(Writer& w, const std::uint16_t& v) {
    // Takes four bytes on the wire; the reading overload must also take four, then narrows.
    w.u32(v);
}
void field(Writer& w, const std::uint32_t& v) {
    w.u32(v);
}
void field(Writer& w, const std::uint64_t& v) {
    w.u64(v);
}
void field(Writer& w, const int& v) {
    w.i32(v);
}
void field(Writer& w, const bool& v) {
    w.boolean(v);
}
void field(Writer& w, const Modulation& v) {
    w.u8(static_cast<std::uint8_t>(v));
}
void field(Writer& w, const std::vector<std::uint8_t>& v) {
    w.bytes(v);
}
void field(Reader& r, std::uint8_t& v) {
    v = r.u8();
}
void field(Reader& r, std::uint16_t& v) {
    v = static_cast<std::uint16_t>(r.u32());
}
void field(Reader& r, std::uint32_t& v) {
    v = r.u32();
}
void field(Reader& r, std::uint64_t& v) {
    v = r.u64();
}
void field(Reader& r, int& v) {
    v = r.i32();
}
void field(Reader& r, bool& v) {
    v = r.boolean();
}
void field(Reader& r, Modulation& v) {
    v = static_cast<Modulation>(r.u8());
}
void field(Reader& r, std::vector<std::uint8_t>& v) {
    v = r.bytes();
}

// When writing, S is deduced as a const record and when reading as a mutable one, and the type of
// io picks the field overload. Adding or moving a line changes both directions together.
template <typename IO, typename S>
void lora_fields(IO& io, S& s) {
    field(io, s.spreading_factor);
    field(io, s.bandwidth_hz);
    field(io, s.coding_rate);
    field(io, s.implicit_header);
    field(io, s.crc_on);
    field(io, s.preamble_symbols);
    field(io, s.sync_word);
    field(io, s.iq_inverted);
    field(io, s.low_data_rate_optimize);
}

template <typename IO, typename S>
void fsk_fields(IO& io, S& s) {
    field(io, s.bitrate);
    field(io, s.fdev_hz);
    field(io, s.sync_word);
    field(io, s.variable_length);
    field(io, s.crc_on);
    field(io, s.preamble_bytes);
}

template <typename IO, typename T>
void transmission_fields(IO& io, T& tx) {
    field(io, tx.id);
    field(io, tx.source);
    field(io, tx.modulation);
    field(io, tx.frequency_hz);
    field(io, tx.power_dbm);
    // Both settings blocks are sent whatever the modulation, so the layout doesn't depend on it.
    lora_fields(io, tx.lora);
    fsk_fields(io, tx.fsk);
    field(io, tx.payload);
    field(io, tx.corrupt_crc);
    field(io, tx.payload_pending);
    field(io, tx.start);
    field(io, tx.end);
}

template <typename IO, typename L>
void listen_fields(IO& io, L& l) {
    field(io, l.modulation);
    field(io, l.frequency_hz);
    lora_fields(io, l.lora);
    fsk_fields(io, l.fsk);
    field(io, l.payload_length);
    field(io, l.fsk_rx_bandwidth_hz);
    field(io, l.fsk_afc_bandwidth_hz);
}

}  // namespace

void put(Writer& w, const LoRaSettings& s) {
    lora_fields(w, s);
}

LoRaSettings get_lora(Reader& r) {
    LoRaSettings s;
    lora_fields(r, s);
    return s;
}

void put(Writer& w, const Transmission& tx) {
    transmission_fields(w, tx);
}

Transmission get_transmission(Reader& r) {
    Transmission tx;
    transmission_fields(r, tx);
    return tx;
}

void put(Writer& w, const std::optional<ListenSettings>& listen) {
    // A presence byte leads; nullopt is that single zero byte.
    w.boolean(listen.has_value());
    if (listen) {
        listen_fields(w, *listen);
    }
}

std::optional<ListenSettings> get_listen(Reader& r) {
    if (!r.boolean()) {
        return std::nullopt;
    }
    ListenSettings l;
    listen_fields(r, l);
    return l;
}

namespace {

// A write may take only part: if 4 of 10 bytes go, p moves on by 4 and 6 remain. An interrupted
// call is retried.
bool write_all(int fd, const char* p, std::size_t size) {
    while (size > 0) {
        const ssize_t n = ::write(fd, p, size);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return false;
        }
        p += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

bool read_all(int fd, char* p, std::size_t size) {
    while (size > 0) {
        const ssize_t n = ::read(fd, p, size);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        // Zero means end of stream, so a message cut off midway fails too.
        if (n <= 0) {
            return false;
        }
        p += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

}  // namespace

bool send(int fd, std::uint8_t type, std::string_view body) {
    // One write per message: whole messages, and one system call rather than two.
    Writer message;
    message.u8(type);
    message.u32(static_cast<std::uint32_t>(body.size()));
    std::string bytes = message.data();
    bytes.append(body);
    return write_all(fd, bytes.data(), bytes.size());
}

std::optional<Message> receive(int fd) {
    char head[5];
    if (!read_all(fd, head, sizeof head)) {
        return std::nullopt;
    }
    // Reader keeps a reference to its string, so the header needs a named one that outlives r.
    const std::string h(head, sizeof head);
    Reader r(h);
    Message m;
    m.type = r.u8();
    const std::uint32_t size = r.u32();
    m.body.resize(size);
    if (size > 0 && !read_all(fd, m.body.data(), size)) {
        return std::nullopt;
    }
    return m;
}

}  // namespace sim::wire
